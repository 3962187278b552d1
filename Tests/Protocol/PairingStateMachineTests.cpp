/*
 * Pins the pairing steps: identity verified, approval from both sides in either order, optional
 * probes, then ready. One table drives single events from a given phase with tracing off, another
 * checks when apply builds a trace record and what it holds. The need for probes is decided when
 * the identity is verified and then travels inside the confirming phase, so later events follow
 * the stored flag and not their own argument.
 */
#include "Shared/Protocol/PairingStateMachine.h"

#include "Shared/AppCore/Sources/Domain/StateTraceState.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// Keeps the machine usable by the shared trace code, checked at build time.
static_assert(StateTraceState<PairingStateMachine>);

using Phase = PairingStateMachine::Phase;
using Event = PairingStateMachine::Event;
using C = PairingStateMachine::Confirmation;

TEST(PairingStateMachineTests, TransitionsFollowTheTable) {
    // The result is not the same as a change of phase. A first approval sets its flag and still
    // returns false, because the step is not complete until both sides have approved. Close and
    // reset carry no result at all.
    struct Case { Phase before; Event event; bool requiresProbe; Phase after; std::optional<bool> result; };
    // The confirming flags stand for local approval, remote approval and probe, in that order.
    // Approving locally from false, true, true leads to probing, while false, true, false leads
    // straight to ready. Both rows pass false for requiresProbe, which shows that the stored flag
    // decides. Reset returns to awaitingIdentity even from closed, where identityVerified is
    // refused.
    const Case cases[] = {
        {Phase::awaitingIdentity(), Event::identityVerified, true, Phase::confirming({false, false, true}), true},
        {Phase::awaitingIdentity(), Event::identityVerified, false, Phase::confirming({false, false, false}), true},
        {Phase::confirming({false, false, true}), Event::identityVerified, false, Phase::confirming({false, false, true}), false},
        {Phase::probing(), Event::identityVerified, false, Phase::probing(), false},
        {Phase::ready(), Event::identityVerified, false, Phase::ready(), false},
        {Phase::closed(), Event::identityVerified, false, Phase::closed(), false},
        {Phase::confirming({false, false, true}), Event::approveLocal, false, Phase::confirming({true, false, true}), false},
        {Phase::confirming({true, false, true}), Event::approveLocal, false, Phase::confirming({true, false, true}), false},
        {Phase::confirming({false, true, true}), Event::approveLocal, false, Phase::probing(), true},
        {Phase::confirming({false, true, false}), Event::approveLocal, false, Phase::ready(), true},
        {Phase::awaitingIdentity(), Event::approveLocal, false, Phase::awaitingIdentity(), false},
        {Phase::confirming({false, false, false}), Event::approveRemote, false, Phase::confirming({false, true, false}), false},
        {Phase::confirming({true, false, false}), Event::approveRemote, false, Phase::ready(), true},
        {Phase::confirming({true, false, true}), Event::approveRemote, false, Phase::probing(), true},
        {Phase::ready(), Event::approveRemote, false, Phase::ready(), false},
        {Phase::probing(), Event::probesSucceeded, false, Phase::ready(), true},
        {Phase::confirming({true, true, true}), Event::probesSucceeded, false, Phase::confirming({true, true, true}), false},
        {Phase::ready(), Event::probesSucceeded, false, Phase::ready(), false},
        {Phase::ready(), Event::close, false, Phase::closed(), std::nullopt},
        {Phase::probing(), Event::reset, false, Phase::awaitingIdentity(), std::nullopt},
        {Phase::closed(), Event::reset, false, Phase::awaitingIdentity(), std::nullopt},
    };
    for (const auto& c : cases) {
        PairingStateMachine machine{c.before};
        // The third argument matters for identityVerified, which copies it into the confirming
        // phase: true gives probe=true in the first row.
        auto applied = machine.apply(c.event, TraceOptions{}, c.requiresProbe);
        EXPECT_EQ(machine.phase, c.after) << c.before << " " << PairingStateMachine::eventName(c.event);
        EXPECT_EQ(applied.result, c.result) << c.before << " " << PairingStateMachine::eventName(c.event);
        EXPECT_FALSE(applied.record);  // tracing off: nothing built
    }
}

TEST(PairingStateMachineTests, EitherApprovalOrderCompletesOnTheSecond) {
    // Both orders must end alike, so the same checks run once with the local side first and once
    // with the remote side first.
    for (bool remoteFirst : {false, true}) {
        PairingStateMachine machine;
        // Passing false skips the probes, so the second approval goes directly to ready.
        ASSERT_TRUE(machine.identityVerified(false));
        // False here means that the other side is still awaited, not that the approval was
        // refused: the next approval completes the pairing.
        EXPECT_FALSE(remoteFirst ? machine.approveRemote() : machine.approveLocal());
        EXPECT_FALSE(machine.isIdentityConfirmed());
        EXPECT_TRUE(remoteFirst ? machine.approveLocal() : machine.approveRemote());
        EXPECT_EQ(machine.phase, Phase::ready());
        EXPECT_TRUE(machine.isIdentityConfirmed());
    }
}

TEST(PairingStateMachineTests, TraceTextsNameThePhaseAndFlags) {
    EXPECT_EQ(PairingStateMachine{Phase::confirming({false, false, true})}.traceState(),
              "confirming.local=false.remote=false.probe=true");
    EXPECT_EQ(PairingStateMachine{Phase::confirming({true, false, false})}.traceState(),
              "confirming.local=true.remote=false.probe=false");
    EXPECT_EQ(PairingStateMachine{}.traceState(), "awaitingIdentity");
    EXPECT_EQ(PairingStateMachine{Phase::probing()}.traceSnapshot(), "probing");
    EXPECT_EQ(PairingStateMachine{Phase::ready()}.traceState(), "ready");
    EXPECT_EQ(PairingStateMachine{Phase::closed()}.traceState(), "closed");
    // Two phases of the same case still differ when one flag differs.
    EXPECT_NE(Phase::confirming({true, false, false}), Phase::confirming({false, false, false}));
}

TEST(PairingStateMachineTests, BuildsRecordsOnlyWhenTheyAreDue) {
    // The two option sets differ only in the second flag, which adds records for events that leave
    // the phase as it was.
    TraceOptions normal{true, false, "T-1"};
    TraceOptions verbose{true, true, "T-1"};
    struct Case { Phase before; Event event; TraceOptions options; std::optional<StateTraceOutcome> outcome; };
    // A real transition is recorded under both option sets, the other rows only under verbose.
    // Closing a closed machine counts as accepted, while a repeated approval or a late
    // identityVerified counts as ignored.
    const Case cases[] = {
        {Phase::awaitingIdentity(), Event::identityVerified, normal, StateTraceOutcome::transition},
        {Phase::ready(), Event::identityVerified, normal, std::nullopt},
        {Phase::ready(), Event::identityVerified, verbose, StateTraceOutcome::ignored},
        {Phase::closed(), Event::close, normal, std::nullopt},
        {Phase::closed(), Event::close, verbose, StateTraceOutcome::accepted},
        {Phase::confirming({true, false, false}), Event::approveLocal, verbose, StateTraceOutcome::ignored},
    };
    for (const auto& c : cases) {
        PairingStateMachine machine{c.before};
        // Taken before apply, because the event may change the phase that the record must name as
        // its origin.
        std::string from = machine.traceState();
        auto applied = machine.apply(c.event, c.options, true);
        // Presence is compared first, so a record that should not exist also fails; rows without
        // one then skip the field checks.
        ASSERT_EQ(applied.record.has_value(), c.outcome.has_value()) << c.before;
        if (!applied.record) continue;
        const auto& r = *applied.record;
        EXPECT_EQ(r.machine, "connection.pairing");
        EXPECT_EQ(r.event, PairingStateMachine::eventName(c.event));
        EXPECT_EQ(r.from, from);
        EXPECT_EQ(r.to, machine.traceState());
        EXPECT_EQ(r.outcome, *c.outcome);
        // A reason is given only for ignored events; transitions and accepted closes leave it
        // empty.
        EXPECT_EQ(r.reason, *c.outcome == StateTraceOutcome::ignored ? "guardOrDuplicate" : "");
        // The connection identifier comes from the options, while the operation and epoch stay
        // unset for this machine.
        EXPECT_EQ(r.context.connectionID, "T-1");
        EXPECT_EQ(r.context.operationID, std::nullopt);
        EXPECT_EQ(r.context.epoch, std::nullopt);
        EXPECT_TRUE(r.fields.empty());
        EXPECT_EQ(r.frequency, StateTraceFrequency::control);
        EXPECT_EQ(r.occurrences, std::nullopt);
    }
}

} // namespace
} // namespace jorvale
