/*
 * Moves a session through prepared, activating, active, restoring and finished, and writes the
 * trace records for its steps. A step called in the wrong phase leaves the phase alone, so
 * repeated or late calls do no harm to the order. Restoring can be entered from each phase but
 * finished, which has no way out.
 */
#include "Shared/Routing/OutputRouteSession.h"

#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

namespace jorvale {

std::string_view OutputRouteSession::name(Phase phase) {
    switch (phase) {
    case Phase::prepared: return "prepared";
    case Phase::activating: return "activating";
    case Phase::active: return "active";
    case Phase::restoring: return "restoring";
    case Phase::finished: return "finished";
    }
    return "unknown";
}

bool OutputRouteSession::outputObserved(std::string_view uid) {
    // Outputs seen before activated() has run do not count as a change, and neither does the
    // target's own UID.
    if (phase == Phase::active && uid != rawValue(target)) {
        phase = Phase::restoring;
        return true;
    }
    return false;
}

Activation OutputRouteSession::activateRequest(std::string_view uid) {
    if (phase != Phase::prepared) return Activation::ignore;
    if (uid == preparedOutput) {
        phase = Phase::activating;
        return Activation::proceed;
    }
    // The output differs from preparedOutput, so the session skips activating and active;
    // restoreEnded() can still finish it from here.
    phase = Phase::restoring;
    return Activation::changed;
}

bool OutputRouteSession::activated() {
    if (phase != Phase::activating) return false;
    phase = Phase::active;
    return true;
}

void OutputRouteSession::beginRestoring() {
    if (phase != Phase::finished) phase = Phase::restoring;
}

bool OutputRouteSession::restoreEnded() {
    if (phase != Phase::restoring) return false;
    phase = Phase::finished;
    return true;
}

namespace detail {

bool routeVerbose() { return DiagnosticRun::verbose(); }

void recordRouteStep(std::string_view event, StateTraceFrequency frequency, const std::string& before,
                     const std::string& after, bool ignoredResult) {
    StateTraceOutcome outcome = StateTraceOutcome::accepted;
    std::string reason;
    // The phase comparison comes first, so ignoredResult matters only when the phase stayed. A
    // second activated() call answers false with active before and after, and is recorded as
    // ignored.
    if (before != after) {
        outcome = StateTraceOutcome::transition;
    } else if (ignoredResult) {
        outcome = StateTraceOutcome::ignored;
        reason = "guardOrDuplicate";
    }
    StateTraceLogger::record(StateTraceRecord("route.helper", std::string(event), before, after, outcome, reason,
                                              StateTraceLogger::routeContext(), {}, frequency, std::nullopt));
}

} // namespace detail

} // namespace jorvale
