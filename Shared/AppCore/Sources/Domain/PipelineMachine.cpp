/*
 * Drives one pipeline run at a time through preparing, priming, running and stopping, resting in
 * idle or failed. start binds the run to an epoch and generation, and later events count only with
 * that same pair. stop and fail both lead to stopping, and finished then ends the run. accepts
 * checks the same pair to tell whether a run is still live.
 */
#include "Shared/AppCore/Sources/Domain/PipelineMachine.h"

namespace jorvale {

std::string_view PipelineMachine::rawValue(Phase phase) {
    switch (phase) {
    case Phase::idle: return "idle";
    case Phase::preparing: return "preparing";
    case Phase::priming: return "priming";
    case Phase::running: return "running";
    case Phase::stopping: return "stopping";
    case Phase::failed: return "failed";
    }
    return "idle";
}

std::string_view PipelineMachine::rawValue(Event event) {
    switch (event) {
    case Event::start: return "start";
    case Event::prepared: return "prepared";
    case Event::flowing: return "flowing";
    case Event::stop: return "stop";
    case Event::fail: return "fail";
    case Event::finished: return "finished";
    }
    return "start";
}

// Searches through rawValue, so both directions share one spelling; the text must match exactly.
std::optional<PipelineMachine::Phase> PipelineMachine::phaseFromRawValue(std::string_view text) {
    for (Phase phase : allPhases) {
        if (rawValue(phase) == text) return phase;
    }
    return std::nullopt;
}

std::optional<PipelineMachine::Event> PipelineMachine::eventFromRawValue(std::string_view text) {
    for (Event event : allEvents) {
        if (rawValue(event) == text) return event;
    }
    return std::nullopt;
}

bool PipelineMachine::apply(Event event, std::uint64_t epoch, const UUID& generation) {
    if (event == Event::start) {
        // The previous run's identity plays no part: a resting machine takes any new run.
        if (epoch == 0 || (phase_ != Phase::idle && phase_ != Phase::failed)) return false;
        epoch_ = epoch;
        generation_ = generation;
        // The flag outlives finished, so without this reset a run stopped normally after a failed
        // one would also end in failed.
        failed_ = false;
        phase_ = Phase::preparing;
        return true;
    }
    // finished clears both values, so a late event matches nothing until the next start.
    if (epoch_ != epoch || generation_ != generation) return false;

    const bool live = phase_ == Phase::preparing || phase_ == Phase::priming || phase_ == Phase::running;
    switch (event) {
    case Event::start:
        return false;
    case Event::prepared:
        if (phase_ != Phase::preparing) return false;
        phase_ = Phase::priming;
        return true;
    case Event::flowing:
        if (phase_ != Phase::priming) return false;
        phase_ = Phase::running;
        return true;
    case Event::stop:
        if (!live) return false;
        phase_ = Phase::stopping;
        return true;
    case Event::fail:
        // Whichever of stop and fail comes first decides the outcome: a fail during stopping is
        // refused, and the run ends in idle.
        if (!live) return false;
        // The failure is only remembered here; phase failed appears at finished, so no new start
        // is taken while this run is stopping.
        failed_ = true;
        phase_ = Phase::stopping;
        return true;
    case Event::finished:
        if (phase_ != Phase::stopping) return false;
        phase_ = failed_ ? Phase::failed : Phase::idle;
        epoch_.reset();
        generation_.reset();
        return true;
    }
    return false;
}

bool PipelineMachine::accepts(std::uint64_t epoch, const UUID& generation) const {
    if (epoch_ != epoch || generation_ != generation) return false;
    // False during stopping, although the pair still matches.
    return phase_ == Phase::preparing || phase_ == Phase::priming || phase_ == Phase::running;
}

} // namespace jorvale
