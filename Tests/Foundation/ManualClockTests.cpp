/*
 * Drives coroutines that sleep on a clock which moves only when told to. A test spawns sleepers,
 * drains the io_context so that they reach their sleep, advances the clock, and drains again so
 * that the woken ones can run. The order of the names in woke, the sleeper count and the next
 * deadline show the effect, and the last tests cancel a task during and before a sleep.
 */
#include "Platform/Foundation/ManualClock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Platform/Foundation/Task.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using jorvale::testing::drain;

class ManualClockTest : public ::testing::Test {
protected:
    // The name is taken by value because the coroutine runs after the spawning expression has
    // ended; a reference to the temporary string would dangle.
    asio::awaitable<void> sleeper(std::string name, Duration delay) {
        co_await clock.sleepFor(delay);
        woke.push_back(name);
    }

    asio::io_context io;
    // Starting at 100 s keeps deadlines distinct from delays: a 100 ms sleep is due at 100.1 s.
    ManualClock clock{Instant::fromOrigin(Duration::seconds(100))};
    std::vector<std::string> woke;
};

TEST_F(ManualClockTest, SleepersWakeOnlyWhenTimeReachesTheirDeadlineEarliestFirst) {
    asio::co_spawn(io, sleeper("late", Duration::milliseconds(300)), asio::detached);
    asio::co_spawn(io, sleeper("early", Duration::milliseconds(100)), asio::detached);
    asio::co_spawn(io, sleeper("tie-first", Duration::milliseconds(200)), asio::detached);
    asio::co_spawn(io, sleeper("tie-second", Duration::milliseconds(200)), asio::detached);
    // co_spawn only queues the coroutines; none has registered its sleep until the context runs.
    drain(io);
    EXPECT_TRUE(woke.empty());
    EXPECT_EQ(clock.sleeperCount(), 4u);
    EXPECT_EQ(clock.nextDeadline(), Instant::fromOrigin(Duration::seconds(100) + Duration::milliseconds(100)));

    // 99 ms stops just short of the first deadline and the next 1 ms lands exactly on it, so a
    // deadline counts as reached when the time equals it.
    clock.advance(Duration::milliseconds(99));
    drain(io);
    EXPECT_TRUE(woke.empty());

    clock.advance(Duration::milliseconds(1));
    drain(io);
    EXPECT_EQ(woke, (std::vector<std::string>{"early"}));

    // One jump passes the deadlines at 100.2 s, 100.2 s and 100.3 s. The sleepers still wake by
    // deadline, and the tied pair in the order in which they went to sleep.
    clock.advanceTo(Instant::fromOrigin(Duration::seconds(101)));
    drain(io);
    EXPECT_EQ(woke, (std::vector<std::string>{"early", "tie-first", "tie-second", "late"}));
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_FALSE(clock.nextDeadline().has_value());
}

TEST_F(ManualClockTest, DeadlineAlreadyReachedReturnsWithoutSuspending) {
    asio::co_spawn(io, sleeper("zero", Duration::zero()), asio::detached);
    asio::co_spawn(io, sleeper("past", Duration::seconds(-5)), asio::detached);
    drain(io);
    EXPECT_EQ(woke, (std::vector<std::string>{"zero", "past"}));
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(ManualClockTest, NowChangesOnlyWhenAdvanced) {
    Instant start = clock.now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(Duration::microseconds(1));
    EXPECT_EQ(clock.now() - start, Duration::microseconds(1));
}

TEST_F(ManualClockTest, RefusesToMoveBackwards) {
    EXPECT_THROW(clock.advance(Duration::nanoseconds(-1)), std::invalid_argument);
    EXPECT_THROW(clock.advanceTo(clock.now() - Duration::nanoseconds(1)), std::invalid_argument);
    // The current time itself is allowed; only a strictly earlier one is refused.
    EXPECT_NO_THROW(clock.advanceTo(clock.now()));
}

TEST_F(ManualClockTest, CancelledSleeperWakesWithCancellationErrorAndLeavesNoDeadline) {
    std::string outcome;
    auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await clock.sleepFor(Duration::seconds(10));
            outcome = "woke";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    drain(io);
    // The sleep must be registered before the cancel, or the test would not cover a sleeper that
    // is already waiting.
    ASSERT_EQ(clock.sleeperCount(), 1u);
    task.cancel();
    drain(io);
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(clock.sleeperCount(), 0u);
    // Reaching the old deadline must not resume the cancelled sleeper a second time.
    clock.advance(Duration::seconds(10));
    drain(io);
    EXPECT_EQ(outcome, "cancelled");
}

TEST_F(ManualClockTest, SleepAfterCancellationThrowsAtOnce) {
    std::string first, second;
    auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await clock.sleepFor(Duration::seconds(1));
        } catch (const CancellationError&) {
            first = "cancelled";
        }
        // Catching the first error doesn't clear the cancelled state of the task, so this sleep
        // throws too. The clock never moves here, so a real sleep would leave second empty.
        try {
            co_await clock.sleepFor(Duration::seconds(1));
            second = "slept";
        } catch (const CancellationError&) {
            second = "cancelled";
        }
    });
    drain(io);
    task.cancel();
    drain(io);
    EXPECT_EQ(first, "cancelled");
    EXPECT_EQ(second, "cancelled");
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

} // namespace
} // namespace jorvale::platform
