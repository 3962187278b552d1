/*
 * Checks that ConnectionEventPort hands inputs to the connection machine without changing their
 * effect and reports them as trace records. The table test applies one input twice, directly to a
 * copy of the machine and through the port, then compares both results and inspects the single
 * record. Further tests cover the recovery deadline, the local network permission callbacks and
 * the continuous recovery clock. The helpers connecting() and ready() build the start states, the
 * second continuing from the first.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/ManualClock.h"
#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/ConnectionEventPort.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using Machine = ConnectionAttemptMachine;
using Path = Machine::Path;
// One id is shared by the helpers and the assertions, so the logicalSessionID in a record can be
// compared with a known value.
const UUID kSession = UUID::random();

Machine connecting() {
    Machine machine;
    EXPECT_TRUE(machine.begin(kSession));
    return machine;
}
// Takes the machine through begin(), pairing() and becameReady() in that order. The EXPECT_TRUE
// calls report a refused step here instead of leaving a later comparison to fail for an unclear
// reason.
Machine ready() {
    Machine machine = connecting();
    machine.pairing();
    EXPECT_TRUE(machine.becameReady(Path::lan));
    return machine;
}

struct Row {
    const char* name;
    // A factory rather than a machine, so the start state is built fresh when the loop reaches the
    // row.
    std::function<Machine()> state;
    ConnectionInput input;
    // Decides whether deliver() gets the machine's current transport or nullopt, and therefore
    // whether the record must carry sourceTransportGeneration.
    bool fromLiveTransport;
    std::string event;
    StateTraceOutcome outcome;
    std::string reason;
    bool hasLogicalSession;
};

TEST(ConnectionEventPort, TracesEveryInputOnceWithItsOutcome) {
    const std::vector<Row> rows = {
        {"verifiedBecomesReady", connecting, ConnectionInput::verified(Path::lan, true), true, "transport.verified",
         StateTraceOutcome::transition, "", true},
        {"lossStartsRecovery", ready, ConnectionInput::transportLost(AudioUseMode::duplex), true, "transport.lost",
         StateTraceOutcome::transition, "", true},
        {"disconnectWithoutSessionIgnored", [] { return Machine(); }, ConnectionInput::disconnect(), false,
         "connection.endIntent", StateTraceOutcome::ignored, "noLiveSession", false},
        {"stopAudioKeepsPhase", ready, ConnectionInput::stopAudio(), false, "audio.stopIntent",
         StateTraceOutcome::accepted, "", true},
    };
    platform::ManualClock clock;
    const auto recoveryClock = ConnectionRecoveryClock::of(clock);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Machine machine = row.state();
        // Kept because deliver() changes the machine in place, while the record's from text must
        // describe the phase before it.
        const Machine before = machine;
        std::optional<Machine::Transport> transport;
        // Read before delivery, so the generation checked below is the one the input came from
        // even if the machine moves to another.
        if (row.fromLiveTransport) transport = machine.transport();
        std::vector<StateTraceRecord> records;
        StateTraceContext context(std::nullopt, std::string("conn-1"), std::uint64_t{7});
        Machine expected = before;
        // The direct call serves as the reference for the port. Nothing advances the manual clock
        // between the two calls, so time-based state such as a deadline comes out equal in both
        // machines.
        const auto expectedResult = expected.receive(row.input, transport, clock.now());
        const auto result = ConnectionEventPort::deliver(row.input, machine, transport, recoveryClock, context,
                                                         [&](const StateTraceRecord& r) { records.push_back(r); });
        EXPECT_EQ(result, expectedResult);
        EXPECT_EQ(machine, expected);
        // ASSERT stops the test here if the count is wrong, since records[0] is read next.
        ASSERT_EQ(records.size(), 1u);
        const auto& record = records[0];
        EXPECT_EQ(record.machine, "connection.attempt");
        EXPECT_EQ(record.event, row.event);
        EXPECT_EQ(record.from, before.phase().description());
        EXPECT_EQ(record.to, machine.phase().description());
        EXPECT_EQ(record.outcome, row.outcome);
        EXPECT_EQ(record.reason, row.reason);
        EXPECT_EQ(record.context, context);
        // Absence is checked as well as presence: the row without a session must not have the key
        // at all. The value is read only when expected, because at() throws on a missing key.
        EXPECT_EQ(record.fields.count("logicalSessionID"), row.hasLogicalSession ? 1u : 0u);
        if (row.hasLogicalSession) {
            EXPECT_EQ(record.fields.at("logicalSessionID"), kSession.uuidString());
        }
        EXPECT_EQ(record.fields.count("sourceTransportGeneration"), row.fromLiveTransport ? 1u : 0u);
        if (row.fromLiveTransport) {
            EXPECT_EQ(record.fields.at("sourceTransportGeneration"), std::to_string(transport->generation));
        }
    }
}

// Starting the manual clock at 500 s makes the source of the deadline visible: a loss at 500 s
// must give exactly 512 s, a window of 12 s counted from the injected time.
TEST(ConnectionEventPort, TheLossDeadlineComesFromTheInjectedClock) {
    platform::ManualClock clock(Instant::fromOrigin(Duration::seconds(500)));
    Machine machine = ready();
    const auto transport = machine.transport();
    ConnectionEventPort::deliver(ConnectionInput::transportLost(std::nullopt), machine, transport,
                                 ConnectionRecoveryClock::of(clock), {}, [](const StateTraceRecord&) {});
    EXPECT_EQ(machine.deadline(), Instant::fromOrigin(Duration::seconds(512)));
}

TEST(ConnectionEventPort, PermissionCallbacksAreTracedUnlessUnchanged) {
    LocalNetworkPermissionWaits waits;
    const UUID owner = UUID::random();
    // This id is not passed to waits.begin(), which is enough for its callback to count as stale.
    const UUID retired = UUID::random();
    waits.begin(owner);
    std::vector<StateTraceRecord> records;
    auto trace = [&](const StateTraceRecord& r) { records.push_back(r); };
    EXPECT_EQ(ConnectionEventPort::permission(true, owner, waits, {}, trace).kind(),
              LocalNetworkPermissionWaits::Update::Kind::changed);
    // The same answer from the same observer is reported as unchanged and leaves no record, so the
    // three calls produce two records.
    EXPECT_EQ(ConnectionEventPort::permission(true, owner, waits, {}, trace).kind(),
              LocalNetworkPermissionWaits::Update::Kind::unchanged);
    EXPECT_EQ(ConnectionEventPort::permission(false, retired, waits, {}, trace).kind(),
              LocalNetworkPermissionWaits::Update::Kind::stale);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].machine, "connection.permission");
    EXPECT_EQ(records[0].event, "localNetwork.callback");
    EXPECT_EQ(records[0].from, "idle");
    EXPECT_EQ(records[0].to, "waiting");
    EXPECT_EQ(records[0].outcome, StateTraceOutcome::transition);
    // The whole map is compared, so an unexpected extra field fails too.
    EXPECT_EQ(records[0].fields, (StateTraceFields{{"observerID", owner.uuidString()}, {"waiting", "true"}}));
    EXPECT_EQ(records[1].outcome, StateTraceOutcome::ignored);
    EXPECT_EQ(records[1].reason, "retiredObserver");
    // The stale callback said false, yet both texts stay waiting: it must not end the current
    // owner's wait.
    EXPECT_EQ(records[1].from, "waiting");
    EXPECT_EQ(records[1].to, "waiting");
}

TEST(ConnectionRecoveryClock, TheContinuousClockRunsOnBoottimeAndItsSleepEndsOnCancel) {
    const auto clock = ConnectionRecoveryClock::continuous();
    timespec boottime{};
    clock_gettime(CLOCK_BOOTTIME, &boottime);
    // Widened to 64 bits before multiplying; 3 s and 5 ns become 3,000,000,005 ns.
    const auto ns = std::int64_t(boottime.tv_sec) * 1'000'000'000 + boottime.tv_nsec;
    const auto now = clock.now().sinceOrigin();
    // The two clocks are read one after the other, so they may differ slightly. One second of
    // slack covers that while still exposing a clock with a distant origin.
    EXPECT_LT(std::llabs((now - Duration::nanoseconds(ns)).toNanoseconds()), 1000000000LL);

    asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            // An hour is far longer than the 5 s the loop may run below, so only the cancellation
            // can end this sleep in time.
            auto sleeping = clock.sleepUntil(clock.now() + Duration::seconds(3600));
            co_await std::move(sleeping);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    // Gives the task time to start and reach the sleep before it is cancelled.
    io.run_for(std::chrono::milliseconds(20));
    task.cancel();
    // A context that has stopped returns from run_for() at once until it is restarted.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);
    EXPECT_TRUE(platform::isCancellation(error));
}

} // namespace
} // namespace jorvale
