/*
 * Checks how two snapshots of running audio counters become a window of rates. The later snapshot
 * subtracts the earlier one and returns nothing when the difference cannot describe one stream.
 */
#include "Shared/AppCore/Sources/Domain/AudioContinuity.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

TEST(AudioContinuityTests, WindowBetweenTwoSnapshotsOfOneStream) {
    const AudioContinuity earlier(3, 48000, 96000, 90000, 2);
    const AudioContinuity later(3, 48000, 144000, 114000, 3);
    // 48000 new frames at 48000 per second last 1.0 second, 114000 - 90000 = 24000 original frames
    // make a fraction of 0.5, and one rebuffer in one second scales to 60.0 per minute.
    const auto window = later.window(earlier);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->seconds, 1.0);
    EXPECT_EQ(window->originalFraction, 0.5);
    EXPECT_EQ(window->rebuffers, 1u);
    EXPECT_EQ(window->rebuffersPerMinute(), 60.0);
}

TEST(AudioContinuityTests, NoWindowUnlessTheCountersBelongTogether) {
    const AudioContinuity earlier(3, 48000, 96000, 90000, 2);
    struct Case {
        const char* name;
        AudioContinuity later;
    };
    // Each row breaks a rule against `earlier`; the last renders 4000 new frames but counts 5000
    // original ones, a fraction above 1.
    const std::vector<Case> cases = {
        {"another epoch", AudioContinuity(4, 48000, 144000, 114000, 3)},
        {"another rate", AudioContinuity(3, 44100, 144000, 114000, 3)},
        {"nothing rendered since", AudioContinuity(3, 48000, 96000, 90000, 2)},
        {"rendered went back", AudioContinuity(3, 48000, 50000, 40000, 2)},
        {"original went back", AudioContinuity(3, 48000, 144000, 80000, 2)},
        {"rebuffers went back", AudioContinuity(3, 48000, 144000, 114000, 1)},
        {"more original than rendered", AudioContinuity(3, 48000, 100000, 95000, 2)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.later.window(earlier).has_value()) << c.name;
    }
    // At a rate of 0 the 1000 new frames have no length in seconds, so there is no window.
    EXPECT_FALSE(AudioContinuity(3, 0, 2000, 0, 0).window(AudioContinuity(3, 0, 1000, 0, 0)).has_value());
    // Every rendered frame original is still a window.
    EXPECT_EQ(AudioContinuity(3, 48000, 120000, 114000, 2).window(earlier),
              (AudioContinuity::Window{0.5, 1.0, 0}));
}

} // namespace
} // namespace jorvale
