/*
 * Checks the conversions between host ticks, nanoseconds and instants. The live counter is
 * bracketed between two readings of the raw monotonic clock, the arithmetic runs through a table
 * of cases in both directions, and the mapping to instants is tried on fixed values and on the
 * current reading.
 */
#include "Platform/Foundation/HostTime.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <limits>

namespace jorvale::platform {
namespace {

TEST(HostTimeTest, TicksFollowTheRawMonotonicClock) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    std::uint64_t before = std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
    std::uint64_t ticks = hostTicksNow();
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    std::uint64_t after = std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
    // The three numbers can be compared directly only because the timebase is 1/1, which makes one
    // tick one nanosecond.
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);
    EXPECT_EQ(hostTimebase(), (HostTimebase{1, 1}));
}

struct ConversionCase {
    std::uint64_t ticks;
    HostTimebase timebase;
    std::uint64_t nanoseconds;
};

TEST(HostTimeTest, ConvertsWithTheTimebase) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const ConversionCase cases[] = {
        {0, {1, 1}, 0},
        {123'456'789, {1, 1}, 123'456'789},
        {3, {125, 3}, 125},            // a 24 MHz tick counter
        {24'000'000, {125, 3}, 1'000'000'000},
        {max, {1, 1}, max},
        {max, {2, 1}, max},            // saturates instead of wrapping
        {10, {0, 0}, 10},              // a zero timebase counts as 1/1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostTicksToNanoseconds(c.ticks, c.timebase), c.nanoseconds) << c.ticks;
        // A saturated result has lost its tick count: max ticks at 2/1 clamp to max, which would
        // convert back to about half. Rows that end at max are therefore checked one way only.
        if (c.nanoseconds != max) {
            EXPECT_EQ(nanosecondsToHostTicks(c.nanoseconds, c.timebase), c.ticks) << c.ticks;
        }
    }
}

TEST(HostTimeTest, TicksMapToInstantsAndBack) {
    EXPECT_EQ(hostTicksToInstant(1'500'000'000), Instant::fromOrigin(Duration::milliseconds(1'500)));
    EXPECT_EQ(instantToHostTicks(Instant::fromOrigin(Duration::milliseconds(1'500))), 1'500'000'000u);
    // An instant before the origin has no unsigned tick value, so it becomes 0 instead of
    // wrapping.
    EXPECT_EQ(instantToHostTicks(Instant::fromOrigin(Duration::seconds(-1))), 0u);
    std::uint64_t now = hostTicksNow();
    EXPECT_EQ(instantToHostTicks(hostTicksToInstant(now)), now);
}

} // namespace
} // namespace jorvale::platform
