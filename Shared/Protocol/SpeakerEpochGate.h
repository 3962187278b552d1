#pragma once
// The one speaker stream a session admits: speaker controls, packets and progress are taken only for this
// epoch. A pure value held by the session and traced on machine "speaker.epoch".

#include <cstdint>
#include <optional>
#include <string>

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

struct SpeakerEpochGate {
    std::optional<std::uint64_t> epoch;

    // True only when an epoch is given, one is held and the two are equal.
    bool accepts(std::optional<std::uint64_t> candidate) const { return candidate && epoch && *candidate == *epoch; }

    // "inactive", or "active." and the epoch.
    std::string traceState() const { return epoch ? "active." + std::to_string(*epoch) : std::string("inactive"); }
    std::string traceSnapshot() const { return traceState(); }
    StateTraceFields traceFields() const {
        return {{"activeEpoch", epoch ? std::to_string(*epoch) : std::string("none")}};
    }

    bool operator==(const SpeakerEpochGate&) const = default;
};

} // namespace jorvale
