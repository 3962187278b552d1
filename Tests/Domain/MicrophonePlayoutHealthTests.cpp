#include "Shared/AppCore/Sources/Domain/MicrophonePlayoutHealth.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

using Action = MicrophonePlayoutHealth::Action;
using Reason = MicrophonePlayoutHealth::RestartReason;

Duration ms(std::int64_t value) { return Duration::milliseconds(value); }

// Counters of a simulated output, advanced in steps of 100 ms.
struct Feed {
    MicrophonePlayoutHealth health;
    std::uint64_t received = 0;
    std::uint64_t rendered = 0;
    std::uint64_t original = 0;
    std::int64_t nowMS = 0;

    Action step(bool receiving, bool rendering, bool fromInput, bool configurationChanged = false) {
        nowMS += 100;
        if (receiving) received += 4800;
        if (rendering) rendered += 4800;
        if (rendering && fromInput) original += 4800;
        return health.observe(received, rendered, original, configurationChanged, ms(nowMS));
    }
};

TEST(MicrophonePlayoutHealthTests, NoInputAtAllStallsAfterFourSeconds) {
    struct Case {
        std::int64_t atMS;
        Action action;
    };
    for (const Case& c : std::vector<Case>{{0, Action::none()},
                                           {3999, Action::none()},
                                           {4000, Action::inputStalled()},
                                           {9000, Action::inputStalled()}}) {
        MicrophonePlayoutHealth health;
        EXPECT_EQ(health.observe(0, 0, 0, false, ms(c.atMS)), c.action) << c.atMS;
    }
    // A configuration change does not hide a stalled input.
    MicrophonePlayoutHealth health;
    EXPECT_EQ(health.observe(0, 0, 0, true, ms(4000)), Action::inputStalled());
    EXPECT_TRUE(health.pendingConfigurationChange());
}

TEST(MicrophonePlayoutHealthTests, StoppedRenderingIsRestartedTwiceThenReportedStalled) {
    Feed feed;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(feed.step(true, true, true), Action::none()) << feed.nowMS;
    }
    // Rendering stops at 1.0 s while input keeps arriving.
    std::vector<std::pair<std::int64_t, Action>> seen;
    for (int i = 0; i < 60; ++i) {
        const Action action = feed.step(true, false, false);
        if (!(action == Action::none())) seen.emplace_back(feed.nowMS, action);
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::int64_t{2500}, Action::restartOutput(Reason::localPlayoutStalled)));
    EXPECT_EQ(seen[1], std::make_pair(std::int64_t{4000}, Action::restartOutput(Reason::localPlayoutStalled)));
    EXPECT_EQ(seen[2], std::make_pair(std::int64_t{5500}, Action::outputStalled()));
    for (std::size_t i = 3; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, Action::outputStalled()) << seen[i].first;
        EXPECT_EQ(seen[i].first, seen[i - 1].first + 100);
    }
    EXPECT_EQ(feed.health.attempts(), 2);

    // Once rendering resumes the count of restarts is kept until original audio has flowed steadily
    // for a second; only then may a new stall be restarted again.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(feed.step(true, true, true), Action::none());
        EXPECT_EQ(feed.health.attempts(), 2) << feed.nowMS;
    }
    EXPECT_EQ(feed.step(true, true, true), Action::none());
    EXPECT_EQ(feed.health.attempts(), 0);
    Action next = Action::none();
    while (next == Action::none()) next = feed.step(true, false, false);
    EXPECT_EQ(next, Action::restartOutput(Reason::localPlayoutStalled));
}

TEST(MicrophonePlayoutHealthTests, ConcealmentAloneWhileInputArrivesRestartsAfterTwoSeconds) {
    Feed feed;
    for (int i = 0; i < 10; ++i) feed.step(true, true, true);
    // From 1.0 s the device renders only concealment.
    Action action = Action::none();
    while (action == Action::none() && feed.nowMS < 10000) action = feed.step(true, true, false);
    EXPECT_EQ(action, Action::restartOutput(Reason::localPlayoutStalled));
    EXPECT_EQ(feed.nowMS, 3000);

    // Without recent input, concealment is expected and nothing is restarted.
    Feed quiet;
    for (int i = 0; i < 10; ++i) quiet.step(true, true, true);
    while (quiet.nowMS < 4900) EXPECT_EQ(quiet.step(false, true, false), Action::none()) << quiet.nowMS;
    EXPECT_EQ(quiet.step(false, true, false), Action::inputStalled());
}

TEST(MicrophonePlayoutHealthTests, ConfigurationChangeRestartsButRespectsTheSpacing) {
    Feed feed;
    for (int i = 0; i < 10; ++i) feed.step(true, true, true);
    EXPECT_EQ(feed.step(true, true, true, true), Action::restartOutput(Reason::hardwareChanged));
    EXPECT_FALSE(feed.health.pendingConfigurationChange());
    EXPECT_EQ(feed.health.recoveryAt(), ms(1100));

    // A second change within 1.5 s waits, pending, for the first call after the spacing.
    EXPECT_EQ(feed.step(true, true, true, true), Action::none());
    EXPECT_TRUE(feed.health.pendingConfigurationChange());
    for (int i = 0; i < 13; ++i) EXPECT_EQ(feed.step(true, true, true), Action::none()) << feed.nowMS;
    EXPECT_EQ(feed.nowMS, 2500);
    EXPECT_EQ(feed.step(true, true, true), Action::restartOutput(Reason::hardwareChanged));
    EXPECT_EQ(feed.nowMS, 2600);
}

// A changed device is restarted also when the peer's input paused briefly, rendering or not.
TEST(MicrophonePlayoutHealthTests, ConfigurationChangeRestartsWithoutRecentInput) {
    struct Case {
        const char* name;
        std::uint64_t renderedAtChange;
        std::int64_t changeAtMS;
    };
    for (const Case& c : std::vector<Case>{{"rendering", 2, 1000}, {"not rendering", 1, 2000}}) {
        SCOPED_TRACE(c.name);
        MicrophonePlayoutHealth health;
        EXPECT_EQ(health.observe(1, 1, 1, false, ms(0)), Action::none());
        EXPECT_EQ(health.observe(1, c.renderedAtChange, 1, true, ms(c.changeAtMS)),
                  Action::restartOutput(Reason::hardwareChanged));
    }
}

// The restart count falls back to zero only after original audio has flowed steadily for 1 s since the
// last restart; steady audio from before the restart does not count.
TEST(MicrophonePlayoutHealthTests, RestartCountResetsOnlyAfterSteadyAudioSinceTheRestart) {
    MicrophonePlayoutHealth health;
    std::uint64_t n = 0;
    for (std::int64_t t = 0; t <= 1200; t += 300) {
        ++n;
        EXPECT_EQ(health.observe(n, n, n, false, ms(t)), Action::none()) << t;
    }
    ++n;
    EXPECT_EQ(health.observe(n, n, n, true, ms(1500)), Action::restartOutput(Reason::hardwareChanged));
    ++n;
    EXPECT_EQ(health.observe(n, n, n, false, ms(1800)), Action::none());
    EXPECT_EQ(health.stableSince(), ms(1800));
    EXPECT_EQ(health.attempts(), 1);
    // From here only concealment is rendered while input keeps arriving.
    ++n;
    EXPECT_EQ(health.observe(n, n, n - 1, true, ms(3000)), Action::restartOutput(Reason::hardwareChanged));
    ++n;
    EXPECT_EQ(health.observe(n, n, n - 2, true, ms(4500)), Action::outputStalled());
}

TEST(MicrophonePlayoutHealthTests, SteadyStretchRestartsAfterAGapLongerThan350ms) {
    MicrophonePlayoutHealth health;
    health.observe(1, 1, 1, false, ms(0));
    EXPECT_EQ(health.stableSince(), ms(0));
    health.observe(2, 2, 2, false, ms(350));
    EXPECT_EQ(health.stableSince(), ms(0));
    health.observe(3, 3, 3, false, ms(701));
    EXPECT_EQ(health.stableSince(), ms(701));
    EXPECT_EQ(health.lastOriginal(), ms(701));
    EXPECT_EQ(health.lastReceive(), ms(701));
    EXPECT_EQ(health.lastRender(), ms(701));
    // Counters that do not grow leave their times alone.
    health.observe(3, 3, 3, false, ms(800));
    EXPECT_EQ(health.lastReceive(), ms(701));
    EXPECT_EQ(health.received(), 3u);
}

TEST(MicrophonePlayoutHealthTests, ActionTexts) {
    EXPECT_EQ(Action::restartOutput(Reason::hardwareChanged).description(), "restartOutput(hardwareChanged)");
    EXPECT_EQ(Action::restartOutput(Reason::localPlayoutStalled).description(), "restartOutput(localPlayoutStalled)");
    EXPECT_EQ(Action::none().description(), "none");
    EXPECT_EQ(Action::outputStalled().description(), "outputStalled");
    EXPECT_EQ(Action::inputStalled().description(), "inputStalled");
    EXPECT_NE(Action::restartOutput(Reason::hardwareChanged), Action::restartOutput(Reason::localPlayoutStalled));
}

} // namespace
} // namespace jorvale
