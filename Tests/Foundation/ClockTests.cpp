/*
 * Compares the uptime and continuous clocks with the kernel clocks behind them and drives their
 * sleeps on an io_context. Coroutines advance only while the test thread runs that context through
 * runUntil or drain, and they report through locals captured by reference. The exit test also
 * covers the wall clock and reads each clock in a child process.
 */
#include "Platform/Foundation/Clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WallClock.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using jorvale::testing::drain;
using jorvale::testing::runUntil;

// Builds the Instant from the kernel clock's own origin, so it can be compared directly with what
// a Clock returns.
Instant read(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return Instant::fromOrigin(Duration::seconds(ts.tv_sec) + Duration::nanoseconds(ts.tv_nsec));
}

struct SystemClockCase {
    const char* name;
    Clock& clock;
    clockid_t id;
};

class SystemClockTest : public ::testing::TestWithParam<int> {
protected:
    SystemClockCase clockCase() const {
        if (GetParam() == 0) return {"uptime", SystemUptimeClock::shared(), CLOCK_MONOTONIC};
        return {"continuous", SystemContinuousClock::shared(), CLOCK_BOOTTIME};
    }
    asio::io_context io;
};

// Bracketing the reading between two kernel reads needs no tolerance: a delay between the calls
// only widens the bracket.
TEST_P(SystemClockTest, ReadsItsKernelClock) {
    auto c = clockCase();
    Instant before = read(c.id);
    Instant now = c.clock.now();
    Instant after = read(c.id);
    EXPECT_LE(before, now) << c.name;
    EXPECT_LE(now, after) << c.name;
}

TEST_P(SystemClockTest, SleepReturnsOnlyOnceTheDeadlineHasPassed) {
    auto c = clockCase();
    Instant deadline = c.clock.now() + Duration::milliseconds(20);
    bool done = false;
    Instant woke;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await c.clock.sleepUntil(deadline);
            woke = c.clock.now();
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    // Only the lower bound is asserted, so a slow machine that wakes the sleeper late does not
    // fail the test.
    EXPECT_GE(woke, deadline) << c.name;
}

// 2^60 seconds is about 1.15e27 nanoseconds, far above the 9.2e18 a signed 64-bit count can hold,
// so a plain conversion for the timer would overflow.
TEST_P(SystemClockTest, CancelEndsALongSleepWithCancellationError) {
    auto c = clockCase();
    std::string outcome;
    auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            // Far beyond what one timer wait can hold.
            co_await c.clock.sleepFor(Duration::seconds(std::int64_t(1) << 60));
            outcome = "slept";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    // Lets the task get as far as its sleep, so that the cancel meets a waiting timer and not a
    // coroutine yet to start.
    drain(io);
    task.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return !outcome.empty(); }));
    EXPECT_EQ(outcome, "cancelled") << c.name;
}

// A thread joined by a static's destructor (the widget extension's request threads are) may still read a
// system clock while the process exits. The reader here is made before the clock is first read, so its
// destructor runs after the clock's own static would have been destroyed.
TEST(SystemClockDeathTest, EachSystemClockCanStillBeReadWhileTheProcessExits) {
    // This style runs the binary afresh for the child, so clocks already read by earlier tests are
    // unused there and the order of construction below holds.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct ExitCase {
        const char* name;
        void (*read)();
    };
    const ExitCase cases[] = {
        {"wall", [] { (void)WallClock::system().secondsSince1970(); }},
        {"uptime", [] { (void)SystemUptimeClock::shared().now(); }},
        {"continuous", [] { (void)SystemContinuousClock::shared().now(); }},
    };
    for (const ExitCase& c : cases) {
        // A crash in the late read would end the child by a signal and fail the exit code check.
        // The empty pattern accepts whatever is on stderr.
        EXPECT_EXIT(
            {
                struct ReadsAtExit {
                    void (*read)();
                    ~ReadsAtExit() { read(); }
                };
                static ReadsAtExit reader{c.read};
                c.read(); // the clock's first use in this process
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, SystemClockTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Uptime" : "Continuous"; });

} // namespace
} // namespace jorvale::platform
