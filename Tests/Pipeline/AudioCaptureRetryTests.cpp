/*
 * Checks that the retry's tick length in microseconds is the host timebase ratio numer / denom,
 * which is nanoseconds per tick, divided by 1,000.
 */
#include "Shared/Pipeline/AudioCaptureRetry.h"

#include <gtest/gtest.h>

#include "Platform/Foundation/HostTime.h"

namespace jorvale {
namespace {

TEST(AudioCaptureRetryTests, TickLengthFollowsTheHostTimebase) {
    const platform::HostTimebase timebase = platform::hostTimebase();
    EXPECT_DOUBLE_EQ(AudioCaptureRetry::microsecondsPerTick(),
                     static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) / 1000.0);
    // Nanosecond ticks here.
    EXPECT_DOUBLE_EQ(AudioCaptureRetry::microsecondsPerTick(), 0.001);
}

} // namespace
} // namespace jorvale
