/*
 * Checks that Duration units convert exactly down to the attosecond and that Instants and
 * Durations add and subtract consistently.
 */
#include "Platform/Foundation/Duration.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(DurationTests, UnitsAreExact) {
    EXPECT_EQ(Duration::milliseconds(1500), Duration::seconds(1) + Duration::milliseconds(500));
    EXPECT_EQ(Duration::nanoseconds(1), Duration::attoseconds(1'000'000'000));
    EXPECT_EQ(Duration::secondsDouble(0.25), Duration::milliseconds(250));
    EXPECT_LT(Duration::milliseconds(999), Duration::seconds(1));
}

TEST(DurationTests, ComponentsOfNegativeDurations) {
    Duration d = -Duration::milliseconds(1500);
    EXPECT_EQ(d.secondsComponent(), -2);
    EXPECT_EQ(d.attosecondsComponent(), 500'000'000'000'000'000);
    EXPECT_EQ(d.toMilliseconds(), -1500);
}

TEST(DurationTests, InstantArithmetic) {
    Instant origin = Instant::fromNanoseconds(1'000);
    Instant later = origin + Duration::seconds(2);
    EXPECT_EQ(later - origin, Duration::seconds(2));
    EXPECT_LT(origin, later);
}

} // namespace
} // namespace jorvale
