/*
 * Takes a connection run from idle through running and closing back to idle, with each step tied
 * to the run's id. A step that does not fit the current phase returns false and leaves it
 * untouched. The apply method performs the same steps by event and can describe the result in a
 * trace record.
 */
#include "Shared/Protocol/ConnectionRunMachine.h"

namespace jorvale {

std::string ConnectionRunMachine::Phase::description() const {
    switch (case_) {
    case Case::running: return "running(" + id_.uuidString() + ")";
    case Case::closing: return "closing(" + id_.uuidString() + ")";
    case Case::idle: return "idle";
    }
    return "idle";
}

std::string_view ConnectionRunMachine::eventName(Event event) {
    switch (event) {
    case Event::begin: return "begin";
    case Event::closeBegin: return "close.begin";
    case Event::closeEnd: return "close.end";
    }
    return "begin";
}

bool ConnectionRunMachine::begin(UUID runID) {
    // Looks at the case alone, so a second begin is refused even for the same id.
    if (phase.value() != Phase::Case::idle) return false;
    phase = Phase::running(runID);
    return true;
}

bool ConnectionRunMachine::beginClose(UUID runID) {
    // Matching the id as well keeps a late close for an earlier run from closing the current one.
    if (phase != Phase::running(runID)) return false;
    phase = Phase::closing(runID);
    return true;
}

bool ConnectionRunMachine::endClose(UUID runID) {
    if (phase != Phase::closing(runID)) return false;
    phase = Phase::idle();
    return true;
}

ConnectionRunMachine::Applied ConnectionRunMachine::apply(Event event, UUID runID, const TraceOptions& options) {
    // Shared by both paths below, so the event is applied exactly once whether or not it is
    // traced.
    auto step = [&] {
        switch (event) {
        case Event::begin: return begin(runID);
        case Event::closeBegin: return beginClose(runID);
        case Event::closeEnd: return endClose(runID);
        }
        return false;
    };
    // Without tracing, no state text is built.
    if (!options.active) {
        return Applied{step(), std::nullopt};
    }
    std::string from = traceState();
    bool applied = step();
    std::string to = traceState();
    // Calls that changed nothing are left out of the trace unless it is verbose; the caller still
    // gets the result.
    if (!options.verbose && from == to) {
        return Applied{applied, std::nullopt};
    }
    // A begin while already running leaves both texts equal and `applied` false, so it is recorded
    // as ignored with the reason "guardOrDuplicate".
    StateTraceOutcome outcome = from != to ? StateTraceOutcome::transition
                                : applied  ? StateTraceOutcome::accepted
                                           : StateTraceOutcome::ignored;
    StateTraceContext context;
    context.connectionID = options.traceID;
    return Applied{applied,
                   StateTraceRecord("connection.run", std::string(eventName(event)), std::move(from), std::move(to),
                                    outcome, outcome == StateTraceOutcome::ignored ? "guardOrDuplicate" : "",
                                    std::move(context), {}, StateTraceFrequency::control, std::nullopt)};
}

std::ostream& operator<<(std::ostream& out, const ConnectionRunMachine::Phase& phase) {
    return out << phase.description();
}

} // namespace jorvale
