/*
 * Brackets the system clock between two direct readings of CLOCK_REALTIME, then steps a manual
 * clock by hand.
 */
#include "Platform/Foundation/WallClock.h"

#include <gtest/gtest.h>

#include <time.h>

namespace jorvale::platform {
namespace {

TEST(WallClockTest, SystemClockIsSecondsSince1970) {
    // Bounds from CLOCK_REALTIME itself: time() reads a coarser clock that may run a tick ahead.
    auto realtime = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    // Near 1.7 billion seconds a double resolves about 0.24 microseconds, so one microsecond of
    // slack absorbs rounding in the conversions.
    double before = realtime() - 1e-6;
    double now = WallClock::system().secondsSince1970();
    double after = realtime() + 1e-6;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(WallClockTest, ManualClockShowsWhatTheTestSets) {
    ManualWallClock clock(1'700'000'000.25);
    EXPECT_DOUBLE_EQ(clock.secondsSince1970(), 1'700'000'000.25);
    clock.advance(std::chrono::milliseconds(750));
    // 0.25 plus 750 ms carries exactly into the next whole second.
    EXPECT_DOUBLE_EQ(clock.secondsSince1970(), 1'700'000'001.0);
    clock.set(0.0);
    // Zero seconds has to map to the epoch, which is what a default time_point holds.
    EXPECT_EQ(clock.now(), std::chrono::system_clock::time_point());
}

} // namespace
} // namespace jorvale::platform
