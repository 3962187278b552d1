#pragma once
// The launch defaults of the released audio paths, and the optional timing log of speaker capture
// reads ("--speaker-capture-evidence"), written in batches to the log directly
// ("--speaker-synchronous-evidence") or through the bounded speaker evidence export queue.
//
// 1. DuplexReleaseDefaults::registerIn is called once at launch, before the runtime reads any switch.
// 2. SpeakerCaptureEvidence is a value owned by the speaker sender's pump; publish() may be called from
//    any thread. The speaker evidence export (Shared/Diagnostics) runs its log steps in order on a queue of
//    its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Diagnostics/SpeakerEvidenceExport.h"

namespace jorvale {

struct DuplexReleaseDefaults {
    static void registerIn(platform::UserDefaults& defaults);
};

// Whether the process was started with the argument (read once from /proc/self/cmdline).
bool processHasArgument(const std::string& argument);


struct SpeakerCaptureEvidence {
    struct Row {
        std::uint64_t mediaFrame = 0;
        std::uint64_t deviceFrame = 0;
        std::uint64_t frames = 0;
        std::uint64_t readyTicks = 0;
        bool operator==(const Row&) const = default;
    };

    static bool enabled();
    static const platform::Log& log();

    std::vector<Row> rows;
    std::uint64_t batch = 0;

    // Formats the rows of the batch, e.g. "1,2,3,4;5,6,7,8".
    static std::string formatRows(const std::vector<Row>& rows);
    // Hands the collected rows out as one batch: at once when `synchronous`, else through `exporter`.
    void publish(std::uint64_t epoch, bool synchronous, SpeakerEvidenceExport& exporter, const platform::Log& log);
    void publish(std::uint64_t epoch) { publish(epoch, SpeakerEvidenceExport::synchronous(), SpeakerEvidenceExport::shared(), log()); }
};

} // namespace jorvale
