/*
 * Keeps one open epoch with its rate and remembers only the last epoch displaced or closed. open()
 * and retire() fill that memory, and admission() reads it to tell late packets from foreign ones.
 * The trace functions render the same state as text.
 */
#include "Shared/Protocol/MicrophoneEpochGate.h"

namespace jorvale {

namespace {
template <typename T>
std::string decimalOrNone(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "none";
}
} // namespace

void MicrophoneEpochGate::open(std::uint64_t newEpoch, std::uint32_t newRate) {
    // Opening 7 over 5 retires 5; opening 7 again skips this, so an epoch does not retire itself.
    if (epoch && *epoch != newEpoch) {
        retiredEpoch = epoch;
    }
    epoch = newEpoch;
    rate = newRate;
}

void MicrophoneEpochGate::retire() {
    // With nothing open, the earlier retired epoch survives a repeated call.
    if (epoch) {
        retiredEpoch = epoch;
    }
    epoch.reset();
    rate.reset();
}

void MicrophoneEpochGate::reset() {
    epoch.reset();
    rate.reset();
    retiredEpoch.reset();
}

MicrophoneEpochGate::Admission MicrophoneEpochGate::admission(std::uint64_t packetEpoch, std::uint32_t packetRate) const {
    // Tested before the retired epoch, because reopening a just retired number leaves it in both
    // fields.
    if (epoch && *epoch == packetEpoch) {
        return rate && *rate == packetRate ? Admission::accepted : Admission::rejected;
    }
    return retiredEpoch && *retiredEpoch == packetEpoch ? Admission::retired : Admission::rejected;
}

std::string MicrophoneEpochGate::traceState() const {
    if (!epoch) return "inactive";
    return "active." + std::to_string(*epoch) + ".rate=" + std::to_string(rate.value_or(0));
}

StateTraceFields MicrophoneEpochGate::traceFields() const {
    return StateTraceFields{
        {"activeEpoch", decimalOrNone(epoch)},
        {"retiredEpoch", decimalOrNone(retiredEpoch)},
        {"rate", decimalOrNone(rate)},
    };
}

StateTraceOutcome MicrophoneEpochGate::traceOutcome(Admission admission) {
    switch (admission) {
    case Admission::accepted: return StateTraceOutcome::accepted;
    case Admission::retired: return StateTraceOutcome::ignored;
    case Admission::rejected: return StateTraceOutcome::rejected;
    }
    return StateTraceOutcome::rejected;
}

} // namespace jorvale
