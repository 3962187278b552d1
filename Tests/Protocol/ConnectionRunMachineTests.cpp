/*
 * Pins how a run identifier guards the steps from idle to running to closing and back to idle. A
 * table puts a fresh machine in each starting phase, applies one event with tracing off, and
 * compares the phase and the applied flag. The remaining tests cover phase equality and text, then
 * the trace records that the same apply call returns when its options ask for them.
 */
#include "Shared/Protocol/ConnectionRunMachine.h"

#include "Shared/AppCore/Sources/Domain/StateTraceState.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// Checked by the compiler, so a machine that no longer meets the trace interface breaks the build
// instead of failing a test.
static_assert(StateTraceState<ConnectionRunMachine>);

using Phase = ConnectionRunMachine::Phase;
using Event = ConnectionRunMachine::Event;

// Both parse results are dereferenced while the file's globals are initialised, before a test
// runs, so these texts must stay valid UUIDs.
const UUID a = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID b = *UUID::parse("00000000-0000-4000-8000-000000000002");

TEST(ConnectionRunMachineTests, GuardedTransitionsCompareTheRunIdentifier) {
    // A refused row repeats its starting phase as the expected one, so it also proves that nothing
    // was changed. For example, closeEnd for b on closing(a) leaves closing(a).
    struct Case { Phase before; Event event; UUID run; Phase after; bool applied; };
    const Case cases[] = {
        {Phase::idle(), Event::begin, a, Phase::running(a), true},
        {Phase::running(a), Event::begin, b, Phase::running(a), false},
        {Phase::closing(a), Event::begin, b, Phase::closing(a), false},
        {Phase::running(a), Event::closeBegin, a, Phase::closing(a), true},
        {Phase::running(a), Event::closeBegin, b, Phase::running(a), false},
        {Phase::closing(a), Event::closeBegin, a, Phase::closing(a), false},
        {Phase::closing(a), Event::closeEnd, a, Phase::idle(), true},
        {Phase::closing(a), Event::closeEnd, b, Phase::closing(a), false},
        {Phase::running(a), Event::closeEnd, a, Phase::running(a), false},
        {Phase::idle(), Event::closeEnd, a, Phase::idle(), false},
    };
    for (const auto& c : cases) {
        ConnectionRunMachine machine{c.before};
        auto applied = machine.apply(c.event, c.run, TraceOptions{});
        EXPECT_EQ(machine.phase, c.after) << c.before << " " << ConnectionRunMachine::eventName(c.event);
        EXPECT_EQ(applied.applied, c.applied) << c.before << " " << ConnectionRunMachine::eventName(c.event);
        // Default options yield no record, even for the rows whose transition is applied.
        EXPECT_FALSE(applied.record);
    }
}

TEST(ConnectionRunMachineTests, PhasesCompareByCaseAndIdentifier) {
    EXPECT_NE(Phase::running(a), Phase::running(b));
    EXPECT_NE(Phase::running(a), Phase::closing(a));
    EXPECT_EQ(Phase::closing(b), Phase::closing(b));
    EXPECT_EQ(Phase::idle(), Phase::idle());
    EXPECT_EQ(Phase::running(a).description(), "running(E621E1F8-C36C-495A-93FC-0C247A3E6E5F)");
    EXPECT_EQ(Phase::closing(a).description(), "closing(E621E1F8-C36C-495A-93FC-0C247A3E6E5F)");
    EXPECT_EQ(ConnectionRunMachine{}.traceState(), "idle");
}

TEST(ConnectionRunMachineTests, TracesTransitionsAndRefusalsOnlyInVerboseMode) {
    ConnectionRunMachine machine;
    auto started = machine.apply(Event::begin, a, TraceOptions{true, false, "trace-1"});
    ASSERT_TRUE(started.record);
    EXPECT_EQ(*started.record,
              StateTraceRecord("connection.run", "begin", "idle", "running(E621E1F8-C36C-495A-93FC-0C247A3E6E5F)",
                               StateTraceOutcome::transition, "", StateTraceContext(std::nullopt, "trace-1", std::nullopt),
                               {}, StateTraceFrequency::control, std::nullopt));

    ConnectionRunMachine closing{Phase::closing(a)};
    // The refused begin leaves the phase alone, so the same machine can be asked again below with
    // the second flag set. Only then does the refusal produce a record.
    EXPECT_FALSE(closing.apply(Event::begin, b, TraceOptions{true, false, "trace-1"}).record);
    auto refused = closing.apply(Event::begin, b, TraceOptions{true, true, "trace-1"});
    ASSERT_TRUE(refused.record);
    EXPECT_EQ(refused.record->outcome, StateTraceOutcome::ignored);
    EXPECT_EQ(refused.record->reason, "guardOrDuplicate");
    // A refusal is traced with equal from and to texts.
    EXPECT_EQ(refused.record->from, refused.record->to);
    EXPECT_EQ(closing.phase, Phase::closing(a));
}

} // namespace
} // namespace jorvale
