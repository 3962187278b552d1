/*
 * Checks how long the speaker watchdog may sleep, given the buffered frames, the sample rate and
 * the ages of the last packet and feedback. Both functions are called without an object, so each
 * row stands alone.
 */
#include "Shared/AppCore/Sources/Domain/SpeakerWatchdogCadence.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

Duration ms(std::int64_t value) { return Duration::milliseconds(value); }

// The earliest deadline wins. 1200 frames at 48000 Hz last 25 ms and give 15 ms, 10 ms before the
// buffer runs out; feedback aged 12 ms leaves 20 - 12 = 8 ms. Results under 5 ms are raised to 5,
// and so is a rate of zero, which could not serve as a divisor.
TEST(SpeakerWatchdogCadenceTests, DelayIsTheSoonestDeadlineButNeverBelowFiveMilliseconds) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::uint32_t rate;
        Duration packetAge;
        Duration feedbackAge;
        Duration delay;
    };
    const std::vector<Case> cases = {
        {"one second buffered, nothing old", 48000, 48000, ms(0), ms(0), ms(20)},
        {"more than a second buffered counts as one", 480000, 48000, ms(0), ms(0), ms(20)},
        {"10 ms buffered", 480, 48000, ms(0), ms(0), ms(5)},
        {"25 ms buffered", 1200, 48000, ms(0), ms(0), ms(15)},
        {"rate zero", 48000, 0, ms(0), ms(0), ms(5)},
        {"feedback half due", 48000, 48000, ms(0), ms(12), ms(8)},
        {"feedback overdue", 48000, 48000, ms(0), ms(50), ms(5)},
        {"negative feedback age counts as zero", 48000, 48000, ms(0), ms(-30), ms(20)},
        {"old packet", 48000, 48000, ms(22), ms(0), ms(13)},
        {"negative packet age counts as zero", 48000, 48000, ms(-100), ms(15), ms(5)},
        {"nothing buffered", 0, 44100, ms(0), ms(0), ms(5)},
        {"buffered time truncates to nanoseconds", 1000, 44100, ms(0), ms(0),
         Duration::nanoseconds(22'675'736) - ms(10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerWatchdogCadence::delay(c.frames, c.rate, c.packetAge, c.feedbackAge), c.delay) << c.name;
    }
}

// Here an overdue age gives zero, since the 5 ms floor belongs to delay alone. A negative age
// counts as zero, so the wait never exceeds 20 ms.
TEST(SpeakerWatchdogCadenceTests, RemainingUntilFeedback) {
    EXPECT_EQ(SpeakerWatchdogCadence::remainingUntilFeedback(ms(0)), ms(20));
    EXPECT_EQ(SpeakerWatchdogCadence::remainingUntilFeedback(ms(-5)), ms(20));
    EXPECT_EQ(SpeakerWatchdogCadence::remainingUntilFeedback(ms(19)), ms(1));
    EXPECT_EQ(SpeakerWatchdogCadence::remainingUntilFeedback(ms(25)), Duration::zero());
    EXPECT_EQ(SpeakerWatchdogCadence::responsive, ms(5));
    EXPECT_EQ(SpeakerWatchdogCadence::feedbackInterval, ms(20));
}

} // namespace
} // namespace jorvale
