#pragma once
// The traceable playout state of a speaker receiver. A plain value; the receiver that uses it defines the
// transitions between its phases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

struct SpeakerReceiveMachine {
    enum class Phase { idle, waitingForReady, buffering, playing, recovering, stopping };
    static std::string_view name(Phase phase);

    Phase phase = Phase::idle;
    std::optional<std::uint64_t> epoch;
    std::uint64_t frames = 0;
    std::uint64_t packets = 0;
    std::uint64_t timelineEnd = 0;
    bool deadlineRecovery = false;
    bool extendedRecovery = false;
    std::int64_t maximumPacketFrames = 0;

    std::string traceState() const { return std::string(name(phase)); }
    std::string traceSnapshot() const { return traceState(); }
    // {"frames", "packets"} in decimal.
    StateTraceFields traceFields() const;

    bool operator==(const SpeakerReceiveMachine&) const = default;
};

} // namespace jorvale
