/*
 * Walks a two-leg audio session from preparing through running and stopping to idle or
 * interrupted. A request id opened by begin must accompany the later calls, and a refused call
 * leaves the machine equal to its earlier copy. Marking the second leg ready starts the run, while
 * the ready times outlive the request until the next begin. The tests compare whole machines
 * before and after a refusal, so an unexpected change in any compared field shows up.
 */
#include "Shared/AppCore/Sources/Domain/DuplexSessionMachine.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Leg = DuplexSessionMachine::Leg;

// The default id 5 is the one the tests below pass as a literal to markReady, stop and finish, so
// changing it here would make those calls refer to another request.
DuplexSessionMachine preparing(std::uint64_t id = 5) {
    DuplexSessionMachine machine;
    EXPECT_TRUE(machine.begin(id));
    return machine;
}

// The first markReady returns false although the leg is accepted: true means that this call
// started the run. The legs are ready at 300 ms and 1200 ms, which gives a combined time of 1200
// ms.
DuplexSessionMachine running() {
    DuplexSessionMachine machine = preparing();
    EXPECT_FALSE(machine.markReady(Leg::microphone, 5, Duration::milliseconds(300)));
    EXPECT_TRUE(machine.markReady(Leg::playback, 5, Duration::milliseconds(1200)));
    return machine;
}

TEST(DuplexSessionMachineTests, BeginNeedsANonZeroIdAndNoCurrentRequest) {
    DuplexSessionMachine machine;
    EXPECT_FALSE(machine.begin(0));
    EXPECT_EQ(machine, DuplexSessionMachine());

    ASSERT_TRUE(machine.begin(5));
    EXPECT_EQ(machine.id(), std::optional<std::uint64_t>(5));
    EXPECT_EQ(machine.phase(), AudioPhase::preparing);
    const DuplexSessionMachine before = machine;
    // A different id does not take over from the current request; that one has to be stopped and
    // finished first.
    EXPECT_FALSE(machine.begin(6));
    EXPECT_EQ(machine, before);
}

TEST(DuplexSessionMachineTests, BothLegsReadyStartRunningWithTheirTimes) {
    DuplexSessionMachine machine = preparing();
    EXPECT_FALSE(machine.markReady(Leg::microphone, 5, Duration::milliseconds(1500)));
    EXPECT_EQ(machine.phase(), AudioPhase::preparing);
    EXPECT_EQ(machine.microphoneReadyMS(), 1500.0);
    EXPECT_FALSE(machine.bothReadyMS().has_value());

    // A repeated leg is refused and keeps the first time.
    const DuplexSessionMachine once = machine;
    EXPECT_FALSE(machine.markReady(Leg::microphone, 5, Duration::milliseconds(9000)));
    EXPECT_EQ(machine, once);

    // Playback is marked last but carries the earlier time. The combined time is the larger of the
    // two, max(1500, 250) = 1500, not the time of the call that completed the pair.
    EXPECT_TRUE(machine.markReady(Leg::playback, 5, Duration::secondsDouble(0.25)));
    EXPECT_EQ(machine.phase(), AudioPhase::running);
    EXPECT_EQ(machine.playbackReadyMS(), 250.0);
    EXPECT_EQ(machine.bothReadyMS(), 1500.0);
    EXPECT_EQ(machine.ready(), (std::set<Leg>{Leg::microphone, Leg::playback}));

    // Nothing more is marked once the duplex runs.
    const DuplexSessionMachine runningMachine = machine;
    EXPECT_FALSE(machine.markReady(Leg::playback, 5, std::nullopt));
    EXPECT_EQ(machine, runningMachine);
}

TEST(DuplexSessionMachineTests, ElapsedTimesConvertToMilliseconds) {
    struct Case {
        Duration elapsed;
        double milliseconds;
    };
    // Fractions of a millisecond survive the conversion: 2500 microseconds become 2.5, not 2 or 3.
    for (const Case& c : std::vector<Case>{{Duration::seconds(1) + Duration::milliseconds(500), 1500.0},
                                           {Duration::microseconds(2500), 2.5},
                                           {Duration::zero(), 0.0},
                                           {Duration::seconds(90), 90000.0}}) {
        DuplexSessionMachine machine = preparing();
        machine.markReady(Leg::playback, 5, c.elapsed);
        EXPECT_EQ(machine.playbackReadyMS(), c.milliseconds) << c.elapsed.description();
    }
}

TEST(DuplexSessionMachineTests, LegWithoutTimeIsRecordedButLeavesItsTimeUnknown) {
    DuplexSessionMachine machine = preparing();
    EXPECT_FALSE(machine.markReady(Leg::playback, 5, std::nullopt));
    EXPECT_EQ(machine.ready(), std::set<Leg>{Leg::playback});
    // A missing time does not hold up the start, since readiness and times are kept apart. The
    // combined time needs both values, so it stays empty even though the microphone has 40 ms.
    EXPECT_TRUE(machine.markReady(Leg::microphone, 5, Duration::milliseconds(40)));
    EXPECT_FALSE(machine.playbackReadyMS().has_value());
    EXPECT_FALSE(machine.bothReadyMS().has_value());
}

TEST(DuplexSessionMachineTests, CallsForAnotherRequestAreRefused) {
    DuplexSessionMachine machine = preparing(5);
    const DuplexSessionMachine before = machine;
    EXPECT_FALSE(machine.markReady(Leg::microphone, 6, Duration::milliseconds(1)));
    EXPECT_FALSE(machine.stop(6));
    EXPECT_FALSE(machine.finish(6, false));
    EXPECT_EQ(machine, before);

    DuplexSessionMachine idle;
    // An idle machine has no id, and 0 must not be taken to match that absence.
    EXPECT_FALSE(idle.markReady(Leg::microphone, 0, std::nullopt));
    EXPECT_FALSE(idle.stop(0));
    EXPECT_FALSE(idle.finish(0, true));
    EXPECT_EQ(idle, DuplexSessionMachine());
}

TEST(DuplexSessionMachineTests, StopThenFinishEndsTheRequestAndKeepsTheTimes) {
    struct Case {
        const char* name;
        DuplexSessionMachine machine;
        bool interrupted;
        AudioPhase phase;
    };
    // Each case is copied because the loop body changes its machine.
    for (Case c : std::vector<Case>{{"running, normal end", running(), false, AudioPhase::idle},
                                    {"running, interrupted", running(), true, AudioPhase::interrupted},
                                    {"abandoned start", preparing(), false, AudioPhase::idle}}) {
        SCOPED_TRACE(c.name);
        // Taken before stopping so that it can be compared after the finish. It is 300 for the
        // running cases and empty for the abandoned start, where no leg was marked.
        const auto microphoneMS = c.machine.microphoneReadyMS();
        // Finishing is refused until stop has moved the machine to stopping, even with the right
        // id.
        EXPECT_FALSE(c.machine.finish(5, c.interrupted));
        ASSERT_TRUE(c.machine.stop(5));
        EXPECT_EQ(c.machine.phase(), AudioPhase::stopping);
        EXPECT_FALSE(c.machine.stop(5));
        ASSERT_TRUE(c.machine.finish(5, c.interrupted));
        EXPECT_EQ(c.machine.phase(), c.phase);
        EXPECT_FALSE(c.machine.id().has_value());
        EXPECT_TRUE(c.machine.ready().empty());
        EXPECT_EQ(c.machine.microphoneReadyMS(), microphoneMS);
        // The id was cleared by the first finish, so a second one no longer matches and cannot
        // change the final phase.
        EXPECT_FALSE(c.machine.finish(5, c.interrupted));
    }

    // A new request clears the times of the previous one.
    DuplexSessionMachine machine = running();
    ASSERT_TRUE(machine.stop(5));
    ASSERT_TRUE(machine.finish(5, true));
    EXPECT_EQ(machine.bothReadyMS(), 1200.0);
    // An interrupted session needs no separate reset: begin accepts a new id straight from that
    // phase.
    ASSERT_TRUE(machine.begin(7));
    EXPECT_FALSE(machine.microphoneReadyMS().has_value());
    EXPECT_FALSE(machine.playbackReadyMS().has_value());
    EXPECT_EQ(machine.phase(), AudioPhase::preparing);
}

} // namespace
} // namespace jorvale
