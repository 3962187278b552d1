#pragma once
// Which microphone stream of the peer is open, at which rate, and which stream was closed last; judges each
// incoming microphone packet against that. A pure value held by the session, traced on machine
// "microphone.epoch".

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

#include <cstdint>
#include <optional>
#include <string>

namespace jorvale {

struct MicrophoneEpochGate {
    enum class Admission { accepted, retired, rejected };

    std::optional<std::uint64_t> epoch;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint64_t> retiredEpoch;

    // Opens `epoch` at `rate`; an open epoch that differs becomes the retired one. Reopening the open epoch only
    // replaces its rate.
    void open(std::uint64_t epoch, std::uint32_t rate);
    // Closes the open epoch, which becomes the retired one.
    void retire();
    // Forgets everything, the retired epoch included.
    void reset();
    // accepted for the open epoch at its rate; rejected for the open epoch at another rate; retired for a late
    // packet of the retired epoch; rejected otherwise.
    Admission admission(std::uint64_t epoch, std::uint32_t rate) const;

    // "inactive", or "active.<epoch>.rate=<rate>".
    std::string traceState() const;
    std::string traceSnapshot() const { return traceState(); }
    // "activeEpoch", "retiredEpoch", "rate": decimal or "none".
    StateTraceFields traceFields() const;

    static StateTraceOutcome traceOutcome(Admission admission);

    bool operator==(const MicrophoneEpochGate&) const = default;
};

} // namespace jorvale
