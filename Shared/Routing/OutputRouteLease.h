#pragma once
// The output route lease: switches the default output to the virtual speaker and guarantees that the
// previous output comes back, also after the helper or the application died in between.
//
// 1. Order of safety: the journal naming the output to return to is written before the switch; a later
//    recover() (at the end of the session or at the start of the next run) restores from it and deletes
//    it once the default output is no longer the virtual speaker.
// 2. One owner on one thread; activate() and recover() block for up to the confirmation window plus the
//    audio-system calls. The window's deadline is read from the injected monotonic clock; inside it the
//    default output is read again at the latest every 25 ms, sooner when the observation reports a change.
// 3. A journal that cannot be read or decoded is moved aside ("lease.json.unreadable") and traced; the
//    restore then goes on as if it named no original output (the best hardware output wins), so one
//    damaged file does not make every later run fail.
// 4. Every step is traced under "route.lease" with the run's route context.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/StateTraceOutcome.h"
#include "Shared/Routing/OutputRouteBackend.h"
#include "Shared/Routing/OutputRouteRecord.h"
#include "Shared/Routing/RouteError.h"
#include "Shared/Routing/SpeakerRouteTarget.h"

namespace jorvale {

class OutputRouteLease {
public:
    static constexpr Duration kRecheckInterval = Duration::milliseconds(25);
    static constexpr std::string_view kUnreadableSuffix = ".unreadable";
    // A journal record is far smaller; a longer file is damaged.
    static constexpr std::size_t kJournalLimit = 65'536;

    // `clock` must outlive the lease; it defaults to the system's monotonic clock.
    OutputRouteLease(std::unique_ptr<OutputRouteBackend> backend, std::filesystem::path journal,
                     Duration confirmationTimeout, SpeakerRouteTarget target,
                     const platform::Clock* clock = nullptr);

    // Switches the default output to the target and confirms it. On success the journal exists and the
    // target is the default output. Throws RouteError, the backend's errors or FileIOError.
    void activate();
    // Restores the output a journal names, if there is one. On success no journal exists.
    void recover();

    // The UID to restore to, or none: only while `current` is the record's target; the recorded original
    // when a device still has it (and it is not the target); else the best hardware output.
    static std::optional<std::string> restorationUID(const OutputRouteRecord& record, const std::string& current,
                                                     const std::vector<OutputRouteDevice>& devices);
    // Hardware devices other than `excluded`, built-in first, then by UID: the first one.
    static std::optional<std::string> bestHardwareOutput(const std::vector<OutputRouteDevice>& devices,
                                                         const std::string& excluded);

    OutputRouteBackend& backend() { return *backend_; }
    const std::string& targetUID() const { return targetUID_; }
    const std::filesystem::path& journal() const { return journal_; }

private:
    void trace(std::string_view event, std::string_view from, std::string_view to, StateTraceOutcome outcome,
               std::string reason = {});
    // The journal's record; none when there is no journal. An unreadable one is moved aside and answered
    // with a record that names no original output.
    std::optional<OutputRouteRecord> loadJournal();
    void removeJournal();
    void recoverJournal();

    std::unique_ptr<OutputRouteBackend> backend_;
    std::filesystem::path journal_;
    std::string targetUID_;
    Duration confirmationTimeout_;
    const platform::Clock* clock_;
};

} // namespace jorvale
