#pragma once
// The one speaker epoch a session admits, traced on machine "speaker.epoch" by the session's trace helper,
// which runs these operations on the gate in place.
//
// An epoch that was open once and then closed stays retired for the rest of the session: open() refuses it,
// so datagrams sealed under that epoch's keys can never be admitted again by a second stream of the same
// number. The retired record is not part of the trace view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

struct SpeakerEpochGate {
    // Retired epochs remembered; the oldest is forgotten beyond this (a session runs a handful of epochs).
    static constexpr std::size_t kRetiredMemory = 64;

    std::optional<std::uint64_t> epoch;

    // True only when an epoch is given, the gate holds one, and they are equal.
    bool accepts(std::optional<std::uint64_t> candidate) const;
    // "begin": holds `candidate` when it is non-zero, the gate is closed and the epoch was never retired.
    bool open(std::uint64_t candidate);
    // "end": closes the gate when it holds exactly `candidate`; an absent candidate is refused.
    bool retire(std::optional<std::uint64_t> candidate);
    // "reset": closes the gate unconditionally; the open epoch counts as retired.
    void reset();
    bool wasRetired(std::uint64_t candidate) const;

    // "inactive" or "active.<epoch>".
    std::string traceState() const;
    std::string traceSnapshot() const { return traceState(); }
    // {"activeEpoch": decimal or "none"}.
    StateTraceFields traceFields() const;

    bool operator==(const SpeakerEpochGate& other) const { return epoch == other.epoch; }

private:
    void remember(std::uint64_t retired);
    std::vector<std::uint64_t> retired_;
};

} // namespace jorvale
