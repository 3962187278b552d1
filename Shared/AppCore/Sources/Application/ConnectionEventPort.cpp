/*
 * Feeds connection inputs and permission callbacks to state objects the caller owns, and reports
 * what came of them as trace records. Each method reads the state before the call, lets the
 * machine or the waits decide, then reads it again, so a record shows both sides of the step. The
 * decision goes back to the caller unchanged.
 */
#include "Shared/AppCore/Sources/Application/ConnectionEventPort.h"

namespace jorvale {

ConnectionRecoveryClock ConnectionRecoveryClock::continuous() { return of(platform::SystemContinuousClock::shared()); }

ConnectionRecoveryClock ConnectionRecoveryClock::of(platform::Clock& clock) {
    // Both lambdas copy this pointer, so they read the caller's clock itself and stay valid only
    // as long as it does.
    platform::Clock* source = &clock;
    return ConnectionRecoveryClock([source] { return source->now(); },
                                   [source](Instant deadline) { return source->sleepUntil(deadline); });
}

ConnectionInputResult ConnectionEventPort::deliver(const ConnectionInput& input, ConnectionAttemptMachine& machine,
                                                   const std::optional<ConnectionAttemptMachine::Transport>& transport,
                                                   const ConnectionRecoveryClock& clock,
                                                   const StateTraceContext& context, const Trace& trace) {
    // Taken as a string before receive(), which may change the phase; read afterwards, from and to
    // would always match.
    const std::string from = machine.phase().description();
    // A given transport's session wins over the machine's own id, which is read before receive()
    // can alter it. With neither, the field is left out of the record.
    const std::optional<UUID> logicalSessionID = transport ? std::optional<UUID>(transport->sessionID) : machine.id();
    const Instant now = clock.now();
    ConnectionInputResult result = machine.receive(input, transport, now);
    const std::string to = machine.phase().description();

    StateTraceOutcome outcome = StateTraceOutcome::transition;
    std::string reason;
    if (result.isIgnored()) {
        outcome = StateTraceOutcome::ignored;
        reason = result.reason();
    } else if (to == from) {
        // An input that was taken but left the phase text the same counts as accepted, not as a
        // transition.
        outcome = StateTraceOutcome::accepted;
    }
    // The machine has no trace fields of its own; the record adds where the input came from.
    StateTraceFields fields;
    if (logicalSessionID) fields["logicalSessionID"] = logicalSessionID->uuidString();
    if (transport) fields["sourceTransportGeneration"] = std::to_string(transport->generation);

    trace(StateTraceRecord("connection.attempt", std::string(input.traceName()), from, to, outcome, std::move(reason),
                           context, std::move(fields), StateTraceFrequency::control, std::nullopt));
    return result;
}

LocalNetworkPermissionWaits::Update ConnectionEventPort::permission(bool waiting, const UUID& owner,
                                                                   LocalNetworkPermissionWaits& waits,
                                                                   const StateTraceContext& context,
                                                                   const Trace& trace) {
    const bool before = waits.isWaiting();
    const auto update = waits.observe(waiting, owner);
    // An observation that changes nothing returns here without a record, so repeated callbacks
    // don't fill the trace.
    if (update.kind() == LocalNetworkPermissionWaits::Update::Kind::unchanged) return update;
    const bool stale = update.kind() == LocalNetworkPermissionWaits::Update::Kind::stale;
    trace(StateTraceRecord("connection.permission", "localNetwork.callback", before ? "waiting" : "idle",
                           waits.isWaiting() ? "waiting" : "idle",
                           stale ? StateTraceOutcome::ignored : StateTraceOutcome::transition,
                           stale ? "retiredObserver" : "", context,
                           StateTraceFields{{"observerID", owner.uuidString()}, {"waiting", waiting ? "true" : "false"}},
                           StateTraceFrequency::control, std::nullopt));
    return update;
}

} // namespace jorvale
