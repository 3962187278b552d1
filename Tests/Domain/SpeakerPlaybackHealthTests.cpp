/*
 * Feeds SpeakerPlaybackHealth timed samples of a rebuffer counter, a mute flag and a signal flag,
 * and checks the warning that results. The object keeps the last counter value and the times of
 * recent rebuffers, so samples build on each other and their order matters. Times are made by hand
 * with at(), so no test waits on a real clock.
 */
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackHealth.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

Instant at(double seconds) { return Instant::fromOrigin(Duration::secondsDouble(seconds)); }

using Warning = std::optional<SpeakerPlaybackWarning>;
const Warning kNone;

// Rows run against one object. At 17.0 s the counter drops from 10 to 4, which adds no rebuffer;
// at 17.5 s it rises to 6, adding two to the one from 16.5 s, and three make unstable. That row
// also shows unstable winning over the missing signal.
TEST(SpeakerPlaybackHealthTests, WarningFollowsTheSamples) {
    struct Step {
        double t;
        std::uint64_t rebuffers;
        bool muted;
        bool hasSignal;
        Warning warning;
        std::size_t recent;
    };
    // Started at t = 10 s with the peer's counter at 7.
    const std::vector<Step> steps = {
        {10.5, 7, false, false, kNone, 0},                                 // grace period, no signal yet
        {12.0, 10, false, true, SpeakerPlaybackWarning::unstable, 3},       // three rebuffers at once
        {13.0, 10, true, true, SpeakerPlaybackWarning::muted, 3},           // muted wins over unstable
        {15.9, 10, false, true, SpeakerPlaybackWarning::unstable, 3},       // still within 4 s
        {16.0, 10, false, true, kNone, 0},                                  // they expire 4 s later
        {16.5, 11, false, true, kNone, 1},
        {17.0, 4, false, true, kNone, 1},                                   // counter went down: new base
        {17.5, 6, false, false, SpeakerPlaybackWarning::unstable, 3},
        {21.5, 6, false, false, SpeakerPlaybackWarning::waitingForPlayback, 0},
        {22.0, 6, false, true, kNone, 0},                                   // signal clears the wait
    };
    // The starting counter is the base for the first sample, so the seven earlier rebuffers are
    // not counted.
    SpeakerPlaybackHealth health(42, at(10), 7);
    EXPECT_EQ(health.epoch(), 42u);
    EXPECT_EQ(health.warning(), kNone);
    for (const Step& step : steps) {
        health.sample(at(step.t), step.rebuffers, step.muted, step.hasSignal);
        EXPECT_EQ(health.warning(), step.warning) << step.t;
        EXPECT_EQ(health.recentRebuffers().size(), step.recent) << step.t;
        EXPECT_EQ(health.previousRebuffers(), step.rebuffers) << step.t;
    }
}

// The limit itself belongs to the warning: 4.999 s is still quiet, 5.0 s is not.
TEST(SpeakerPlaybackHealthTests, WaitingForPlaybackStartsFiveSecondsAfterTheStart) {
    struct Case {
        double t;
        Warning warning;
    };
    for (const Case& c : std::vector<Case>{{4.999, kNone}, {5.0, SpeakerPlaybackWarning::waitingForPlayback}}) {
        SpeakerPlaybackHealth health(1, at(0), 0);
        health.sample(at(c.t), 0, false, false);
        EXPECT_EQ(health.warning(), c.warning) << c.t;
    }
}

// The jump from 2 to 100 means 98 rebuffers, yet three entries remain, all at 2 s. One more at 3 s
// pushes out the oldest. At 6 s the entries from 2 s are exactly 4 s old and expire, leaving one,
// too few for a warning.
TEST(SpeakerPlaybackHealthTests, KeepsOnlyTheNewestThreeRebuffers) {
    SpeakerPlaybackHealth health(1, at(0), 0);
    health.sample(at(1), 2, false, true);
    health.sample(at(2), 100, false, true);
    EXPECT_EQ(health.recentRebuffers(), (std::vector<Instant>{at(2), at(2), at(2)}));
    health.sample(at(3), 101, false, true);
    EXPECT_EQ(health.recentRebuffers(), (std::vector<Instant>{at(2), at(2), at(3)}));
    health.sample(at(6), 101, false, true);
    EXPECT_EQ(health.recentRebuffers(), (std::vector<Instant>{at(3)}));
    EXPECT_EQ(health.warning(), kNone);
}

} // namespace
} // namespace jorvale
