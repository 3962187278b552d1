/*
 * Moves a pairing through its phases, each transition checking the current phase first, except
 * close() and reset(), which apply from anywhere. identityVerified() starts the confirmation, the
 * two approvals may come in either order, and the second one leads to probing or straight to
 * ready. apply() runs one of these steps and compares the phase text before and after it to build
 * the trace record.
 */
#include "Shared/Protocol/PairingStateMachine.h"

namespace jorvale {

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
} // namespace

std::string PairingStateMachine::Phase::description() const {
    switch (case_) {
    case Case::confirming:
        return std::string("confirming.local=") + flag(confirmation_.local) + ".remote=" + flag(confirmation_.remote) +
               ".probe=" + flag(confirmation_.requiresProbe);
    case Case::awaitingIdentity: return "awaitingIdentity";
    case Case::probing: return "probing";
    case Case::ready: return "ready";
    case Case::closed: return "closed";
    }
    return "closed";
}

bool PairingStateMachine::identityVerified(bool requiresProbe) {
    if (phase.value() != Phase::Case::awaitingIdentity) return false;
    // Both approvals start out false, so one given before the identity was verified does not
    // count; the probe requirement is kept here until the second approval reads it.
    phase = Phase::confirming(Confirmation{false, false, requiresProbe});
    return true;
}

bool PairingStateMachine::approveLocal() {
    // This is a copy of the flags, so a changed flag takes effect only once a new confirming phase
    // is stored.
    auto confirmation = phase.confirmation();
    if (!confirmation) return false;
    if (!confirmation->remote) {
        confirmation->local = true;
        phase = Phase::confirming(*confirmation);
        // False here means that the confirmation is still incomplete, not that the approval was
        // lost. A repeated local approval ends here too and changes nothing.
        return false;
    }
    phase = confirmation->requiresProbe ? Phase::probing() : Phase::ready();
    return true;
}

bool PairingStateMachine::approveRemote() {
    auto confirmation = phase.confirmation();
    if (!confirmation) return false;
    // Mirrors approveLocal(): whichever side approves second finds the other flag set and leaves
    // confirming.
    if (!confirmation->local) {
        confirmation->remote = true;
        phase = Phase::confirming(*confirmation);
        return false;
    }
    phase = confirmation->requiresProbe ? Phase::probing() : Phase::ready();
    return true;
}

bool PairingStateMachine::probesSucceeded() {
    if (phase.value() != Phase::Case::probing) return false;
    phase = Phase::ready();
    return true;
}

void PairingStateMachine::close() { phase = Phase::closed(); }

void PairingStateMachine::reset() { phase = Phase::awaitingIdentity(); }

std::string_view PairingStateMachine::eventName(Event event) {
    switch (event) {
    case Event::identityVerified: return "identity.verified";
    case Event::approveLocal: return "approve.local";
    case Event::approveRemote: return "approve.remote";
    case Event::probesSucceeded: return "probes.succeeded";
    case Event::close: return "close";
    case Event::reset: return "reset";
    }
    return "reset";
}

PairingStateMachine::Applied PairingStateMachine::apply(Event event, const TraceOptions& options, bool requiresProbe) {
    auto step = [&]() -> std::optional<bool> {
        switch (event) {
        case Event::identityVerified: return identityVerified(requiresProbe);
        case Event::approveLocal: return approveLocal();
        case Event::approveRemote: return approveRemote();
        case Event::probesSucceeded: return probesSucceeded();
        case Event::close: close(); return std::nullopt;
        case Event::reset: reset(); return std::nullopt;
        }
        return std::nullopt;
    };
    // The step still runs with tracing off; only the two state strings and the record are saved.
    if (!options.active) {
        return Applied{step(), std::nullopt};
    }
    std::string from = traceState();
    std::optional<bool> result = step();
    std::string to = traceState();
    if (!options.verbose && from == to) {
        return Applied{result, std::nullopt};
    }
    // A first approval returns false but changes the text, so it counts as a transition; repeating
    // it leaves the text alone and is ignored. Closing a closed pairing has no result and counts
    // as accepted.
    StateTraceOutcome outcome = from != to                ? StateTraceOutcome::transition
                                : result.value_or(true) ? StateTraceOutcome::accepted
                                                          : StateTraceOutcome::ignored;
    StateTraceContext context;
    context.connectionID = options.traceID;
    return Applied{result, StateTraceRecord("connection.pairing", std::string(eventName(event)), std::move(from),
                                            std::move(to), outcome,
                                            outcome == StateTraceOutcome::ignored ? "guardOrDuplicate" : "",
                                            std::move(context), {}, StateTraceFrequency::control, std::nullopt)};
}

std::ostream& operator<<(std::ostream& out, const PairingStateMachine::Phase& phase) {
    return out << phase.description();
}

} // namespace jorvale
