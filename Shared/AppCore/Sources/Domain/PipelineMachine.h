#pragma once
// Lifecycle of one audio pipeline run.
//
// A run is bound to one stream epoch and a generation UUID that its owner picks at start, so a late
// event or frame of an earlier run can neither move nor feed the current one. A run always ends
// through `stopping`; a failure is remembered until `finished` turns it into the resting phase `failed`.
// Plain value: no clock, no threads, no I/O. The owner traces every application itself and reports a
// refused event with kRefusedReason.

#include "Platform/Foundation/UUID.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class PipelineMachine {
public:
    enum class Phase { idle, preparing, priming, running, stopping, failed };
    enum class Event { start, prepared, flowing, stop, fail, finished };

    static constexpr std::array<Phase, 6> allPhases{Phase::idle,     Phase::preparing, Phase::priming,
                                                    Phase::running,  Phase::stopping,  Phase::failed};
    static constexpr std::array<Event, 6> allEvents{Event::start, Event::prepared, Event::flowing,
                                                    Event::stop,  Event::fail,     Event::finished};

    // The reason an owner writes into the trace when `apply` refuses an event.
    static constexpr std::string_view kRefusedReason = "staleGenerationOrInvalidPhase";

    // Raw texts are the case names; any other text gives nothing.
    static std::string_view rawValue(Phase phase);
    static std::string_view rawValue(Event event);
    static std::optional<Phase> phaseFromRawValue(std::string_view text);
    static std::optional<Event> eventFromRawValue(std::string_view text);

    PipelineMachine() = default;

    // Applies one event of the run (epoch, generation); false leaves the machine unchanged.
    bool apply(Event event, std::uint64_t epoch, const UUID& generation);
    // The given run is the current one and is live (preparing, priming or running).
    bool accepts(std::uint64_t epoch, const UUID& generation) const;

    Phase phase() const { return phase_; }
    std::optional<std::uint64_t> epoch() const { return epoch_; }
    std::optional<UUID> generation() const { return generation_; }
    // The current run is stopping because of a failure.
    bool failed() const { return failed_; }

    bool operator==(const PipelineMachine&) const = default;

private:
    Phase phase_ = Phase::idle;
    std::optional<std::uint64_t> epoch_;
    std::optional<UUID> generation_;
    bool failed_ = false;
};

inline std::ostream& operator<<(std::ostream& out, PipelineMachine::Phase phase) {
    return out << PipelineMachine::rawValue(phase);
}
inline std::ostream& operator<<(std::ostream& out, PipelineMachine::Event event) {
    return out << PipelineMachine::rawValue(event);
}

} // namespace jorvale
