/*
 * Holds at most one open epoch and a bounded list of closed ones, oldest first. retire() and
 * reset() both file the open epoch through remember(), and open() refuses a number while it is on
 * that list.
 */
#include "Shared/Protocol/SpeakerEpochGate.h"

#include <algorithm>

namespace jorvale {

bool SpeakerEpochGate::accepts(std::optional<std::uint64_t> candidate) const {
    return candidate && epoch && *candidate == *epoch;
}

bool SpeakerEpochGate::open(std::uint64_t candidate) {
    // An open epoch blocks every candidate, its own number included, until it is closed.
    if (candidate == 0 || epoch || wasRetired(candidate)) return false;
    epoch = candidate;
    return true;
}

bool SpeakerEpochGate::retire(std::optional<std::uint64_t> candidate) {
    if (!accepts(candidate)) return false;
    // Must come before the reset, which empties the value being filed.
    remember(*epoch);
    epoch.reset();
    return true;
}

void SpeakerEpochGate::reset() {
    if (epoch) remember(*epoch);
    epoch.reset();
}

bool SpeakerEpochGate::wasRetired(std::uint64_t candidate) const {
    return std::find(retired_.begin(), retired_.end(), candidate) != retired_.end();
}

void SpeakerEpochGate::remember(std::uint64_t value) {
    if (wasRetired(value)) return;
    if (retired_.size() == kRetiredMemory) retired_.erase(retired_.begin());
    retired_.push_back(value);
}

std::string SpeakerEpochGate::traceState() const {
    return epoch ? "active." + std::to_string(*epoch) : "inactive";
}

StateTraceFields SpeakerEpochGate::traceFields() const {
    return StateTraceFields{{"activeEpoch", epoch ? std::to_string(*epoch) : "none"}};
}

} // namespace jorvale
