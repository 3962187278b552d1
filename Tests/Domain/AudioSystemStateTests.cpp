/*
 * Checks the state that follows audio system events and decides when audio must stop. `receive`
 * records an event and returns a stop cause or nothing, depending on the mode, the phase and what
 * was recorded before. `bindRoute` stores the route that later changes are compared with.
 * `routeBindingStopCause` tells whether a start may go ahead on a given route, and
 * `diagnosticFields` describes an event for tracing. The state carries over between calls, so the
 * order of events matters.
 */
#include "Shared/AppCore/Sources/Domain/AudioSystemState.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace jorvale {
namespace {

using Cause = std::optional<AudioSystemStopCause>;
// Names the empty result of `receive` and `routeBindingStopCause`: there is no reason to stop.
const Cause kNoCause;

// The defaults describe the route that `bound()` stores, so a test passes just the parts meant to
// differ from it.
AudioHardwareRoute route(std::vector<std::string> inputs = {"Mic"}, std::vector<std::string> outputs = {"Speaker"},
                         double rate = 48000, int inputChannels = 1, int outputChannels = 2) {
    return AudioHardwareRoute(std::move(inputs), std::move(outputs), rate, inputChannels, outputChannels,
                              std::nullopt);
}

// Inside the body `bound` is the parameter, not this function. Nothing but the route is set, so
// the microphone permission stays unknown, which matters when a start reuses the route.
AudioSystemState bound(AudioHardwareRoute bound = route()) {
    AudioSystemState state;
    state.bindRoute(std::move(bound));
    return state;
}

// Speaker mode while idle lets the event record the permission without a stop cause, so ignoring
// the result loses nothing.
AudioSystemState withPermission(MicrophonePermission permission) {
    AudioSystemState state;
    state.receive(AudioSystemEvent::microphonePermission(permission), AudioUseMode::speaker, AudioPhase::idle);
    return state;
}

TEST(AudioSystemStateTests, NewStateIsAvailableAndInTheForeground) {
    const AudioSystemState state;
    EXPECT_TRUE(state.isAvailable());
    // An unknown permission does not hold back `allowsForegroundStart()`, which is still true
    // below.
    EXPECT_EQ(state.microphonePermission(), MicrophonePermission::unknown);
    EXPECT_EQ(state.activity(), AudioApplicationActivity::active);
    EXPECT_TRUE(state.protectedDataAvailable());
    EXPECT_TRUE(state.allowsForegroundStart());
}

struct EventCase {
    const char* name;
    // A builder rather than a state, so each row starts from a new one and sees no events of
    // another row.
    std::function<AudioSystemState()> state;
    AudioSystemEvent event;
    AudioUseMode mode;
    AudioPhase phase;
    Cause cause;
};

// Runs each row as one `receive` call on its own state. `after` is applied to every row of the
// list, so only rows that end in the same condition can share it. It has to be tested first,
// because calling an empty `std::function` throws.
void check(const std::vector<EventCase>& cases, const std::function<void(const AudioSystemState&)>& after = {}) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSystemState state = c.state();
        EXPECT_EQ(state.receive(c.event, c.mode, c.phase), c.cause);
        if (after) after(state);
    }
}

TEST(AudioSystemStateTests, InterruptionsAndMediaServices) {
    const auto fresh = [] { return AudioSystemState(); };
    // Leaves the services lost, so that a second loss can be tried on it.
    const auto lost = [] {
        AudioSystemState state;
        state.receive(AudioSystemEvent::mediaServicesLost(), AudioUseMode::microphone, AudioPhase::idle);
        return state;
    };
    // An interruption gives a cause even while idle. A loss gives one on the change from available
    // to lost: the last row repeats the loss while running and gets nothing.
    check({
        {"interruption while idle", fresh, AudioSystemEvent::interruptionBegan(), AudioUseMode::speaker,
         AudioPhase::idle, AudioSystemStopCause::interruption},
        {"interruption ended", fresh, AudioSystemEvent::interruptionEnded(true), AudioUseMode::duplex,
         AudioPhase::running, kNoCause},
        {"invalid interruption", fresh, AudioSystemEvent::invalidInterruption(), AudioUseMode::duplex,
         AudioPhase::running, kNoCause},
        {"local network wait", fresh, AudioSystemEvent::localNetworkWaiting(true), AudioUseMode::duplex,
         AudioPhase::preparing, kNoCause},
        {"services lost", fresh, AudioSystemEvent::mediaServicesLost(), AudioUseMode::microphone, AudioPhase::idle,
         AudioSystemStopCause::mediaServicesLost},
        {"services lost twice", lost, AudioSystemEvent::mediaServicesLost(), AudioUseMode::microphone,
         AudioPhase::running, kNoCause},
    });
    AudioSystemState state = lost();
    EXPECT_FALSE(state.isAvailable());
    // The reset makes the state available again and is itself a stop cause. It also lets the next
    // loss be reported as a new one, as the last check shows.
    EXPECT_EQ(state.receive(AudioSystemEvent::mediaServicesReset(), AudioUseMode::microphone, AudioPhase::idle),
              AudioSystemStopCause::mediaServicesReset);
    EXPECT_TRUE(state.isAvailable());
    EXPECT_EQ(state.receive(AudioSystemEvent::mediaServicesLost(), AudioUseMode::microphone, AudioPhase::idle),
              AudioSystemStopCause::mediaServicesLost);
}

TEST(AudioSystemStateTests, LeavingTheForegroundStopsOnlyAStartInProgress) {
    const auto fresh = [] { return AudioSystemState(); };
    // Both rows record the same event, but it stops only the start that is still preparing; audio
    // already running goes on in the background.
    check({{"background while running", fresh,
            AudioSystemEvent::applicationActivity(AudioApplicationActivity::background), AudioUseMode::microphone,
            AudioPhase::running, kNoCause},
           {"background while preparing", fresh,
            AudioSystemEvent::applicationActivity(AudioApplicationActivity::background), AudioUseMode::microphone,
            AudioPhase::preparing, AudioSystemStopCause::foregroundRequired}},
          [](const AudioSystemState& state) {
              EXPECT_EQ(state.activity(), AudioApplicationActivity::background);
              EXPECT_FALSE(state.allowsForegroundStart());
          });
    // This row needs its own list, since its activity ends as inactive and the checks above expect
    // background. Being inactive does not stop a start in progress.
    check({{"inactive while preparing", fresh,
            AudioSystemEvent::applicationActivity(AudioApplicationActivity::inactive), AudioUseMode::speaker,
            AudioPhase::preparing, kNoCause}});
    // Protected data follows the same rule as the background: losing it ends a start in progress,
    // while running audio continues.
    check({{"protected data gone while preparing", fresh, AudioSystemEvent::protectedDataAvailable(false),
            AudioUseMode::speaker, AudioPhase::preparing, AudioSystemStopCause::foregroundRequired},
           {"protected data gone while running", fresh, AudioSystemEvent::protectedDataAvailable(false),
            AudioUseMode::speaker, AudioPhase::running, kNoCause}},
          [](const AudioSystemState& state) {
              EXPECT_FALSE(state.protectedDataAvailable());
              EXPECT_FALSE(state.allowsForegroundStart());
          });
}

TEST(AudioSystemStateTests, RevokedMicrophonePermissionStopsCapturingAudio) {
    const auto granted = [] { return withPermission(MicrophonePermission::granted); };
    const auto unknown = [] { return AudioSystemState(); };
    const auto denied = MicrophonePermission::denied;
    // In these rows a stop needs a mode that uses the microphone, a phase of preparing or running,
    // and a permission that is denied or falls from granted to unknown. Unknown followed by
    // unknown is no loss, so that row continues, and a denial while already stopping adds no
    // cause.
    check({
        {"denied while running", granted, AudioSystemEvent::microphonePermission(denied), AudioUseMode::microphone,
         AudioPhase::running, AudioSystemStopCause::microphonePermissionRevoked},
        {"denied while preparing duplex", unknown, AudioSystemEvent::microphonePermission(denied),
         AudioUseMode::duplex, AudioPhase::preparing, AudioSystemStopCause::microphonePermissionRevoked},
        {"granted unknown again while running", granted,
         AudioSystemEvent::microphonePermission(MicrophonePermission::unknown), AudioUseMode::duplex,
         AudioPhase::running, AudioSystemStopCause::microphonePermissionRevoked},
        {"still unknown while running", unknown, AudioSystemEvent::microphonePermission(MicrophonePermission::unknown),
         AudioUseMode::microphone, AudioPhase::running, kNoCause},
        {"granted while running", unknown, AudioSystemEvent::microphonePermission(MicrophonePermission::granted),
         AudioUseMode::microphone, AudioPhase::running, kNoCause},
        {"speaker mode needs no microphone", granted, AudioSystemEvent::microphonePermission(denied),
         AudioUseMode::speaker, AudioPhase::running, kNoCause},
        {"denied while stopping", granted, AudioSystemEvent::microphonePermission(denied), AudioUseMode::microphone,
         AudioPhase::stopping, kNoCause},
    });
    AudioSystemState state = granted();
    // The permission is recorded even where it gives no cause, so later checks see the denial.
    state.receive(AudioSystemEvent::microphonePermission(denied), AudioUseMode::speaker, AudioPhase::running);
    EXPECT_EQ(state.microphonePermission(), MicrophonePermission::denied);
}

TEST(AudioSystemStateTests, RouteChangesMatterOnlyForActiveAudioOnABoundRoute) {
    const auto boundDefault = [] { return bound(); };
    const auto unbound = [] { return AudioSystemState(); };
    // Has the same ports as the default route, so a cause it gives comes from the format.
    const auto otherRate = route({"Mic"}, {"Speaker"}, 44100);
    // For running audio, a change of ports or format on the sides in use gives a cause. A format
    // change while preparing passes when three things hold together: duplex mode, the reason
    // `configuration` and a usable format. The last three rows each break one of them, with the
    // reason `other`, microphone mode and 0 output channels.
    check({
        {"no bound route", unbound, AudioSystemEvent::routeChanged(AudioRouteChange::other, route({"USB"})),
         AudioUseMode::microphone, AudioPhase::running, kNoCause},
        {"audio idle", boundDefault, AudioSystemEvent::routeChanged(AudioRouteChange::other, route({"USB"})),
         AudioUseMode::microphone, AudioPhase::idle, kNoCause},
        {"audio stopping", boundDefault, AudioSystemEvent::routeChanged(AudioRouteChange::other, route({"USB"})),
         AudioUseMode::microphone, AudioPhase::stopping, kNoCause},
        {"input port changed", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::deviceConnected, route({"USB"})), AudioUseMode::microphone,
         AudioPhase::running, AudioSystemStopCause::routeChanged},
        {"input port changed, speaker mode", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::deviceConnected, route({"USB"})), AudioUseMode::speaker,
         AudioPhase::running, kNoCause},
        {"nothing that matters changed", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::other, route()), AudioUseMode::duplex, AudioPhase::running,
         kNoCause},
        {"format changed while running", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::configuration, otherRate), AudioUseMode::duplex,
         AudioPhase::running, AudioSystemStopCause::routeChanged},
        {"format changed while preparing duplex, other reason", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::other, otherRate), AudioUseMode::duplex,
         AudioPhase::preparing, AudioSystemStopCause::routeChanged},
        {"format changed while preparing microphone", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::configuration, otherRate), AudioUseMode::microphone,
         AudioPhase::preparing, AudioSystemStopCause::routeChanged},
        {"unusable new format while preparing duplex", boundDefault,
         AudioSystemEvent::routeChanged(AudioRouteChange::configuration, route({"Mic"}, {"Speaker"}, 44100, 1, 0)),
         AudioUseMode::duplex, AudioPhase::preparing, AudioSystemStopCause::routeChanged},
    });

    // A duplex start that is still settling takes a usable new format as its bound route.
    AudioSystemState state = bound();
    EXPECT_EQ(state.receive(AudioSystemEvent::routeChanged(AudioRouteChange::configuration, otherRate),
                            AudioUseMode::duplex, AudioPhase::preparing),
              kNoCause);
    // An empty result alone would not show that the route was replaced; comparing whole states
    // does.
    EXPECT_EQ(state, bound(otherRate));
    // This event carries the same 44100 rate while running. Against the old 48000 route it would
    // give `routeChanged`, so the empty result depends on the rebinding above.
    EXPECT_EQ(state.receive(AudioSystemEvent::routeChanged(AudioRouteChange::other, otherRate), AudioUseMode::duplex,
                            AudioPhase::running),
              kNoCause);
}

TEST(AudioSystemStateTests, RouteBindingStopCause) {
    // Meets the conditions for reuse other than the route itself, so a row built on it can be
    // refused only through its route argument.
    const auto grantedAndBound = [] {
        AudioSystemState state = withPermission(MicrophonePermission::granted);
        state.bindRoute(route());
        return state;
    };
    struct Case {
        const char* name;
        std::function<AudioSystemState()> state;
        AudioHardwareRoute route;
        bool reusing;
        Cause cause;
    };
    // A fresh start is accepted in the foreground even with no bound route and an unknown
    // permission. Reuse needs available services, a granted permission and a usable route that
    // matches the bound one in ports and format. No mode is passed, and both sides count: a
    // changed output port and a changed input channel count are each refused.
    const std::vector<Case> cases = {
        {"fresh start in the foreground", [] { return AudioSystemState(); }, route({"USB"}), false, kNoCause},
        {"fresh start in the background", [] {
             AudioSystemState state;
             // Inactive is already enough to refuse a fresh start, although the same event does
             // not stop one that is preparing.
             state.receive(AudioSystemEvent::applicationActivity(AudioApplicationActivity::inactive),
                           AudioUseMode::duplex, AudioPhase::idle);
             return state;
         },
         route(), false, AudioSystemStopCause::foregroundRequired},
        {"reuse while services are lost", [] {
             AudioSystemState state;
             // This state also lacks a granted permission and a bound route, so the expected cause
             // shows that lost services are checked before both.
             state.receive(AudioSystemEvent::mediaServicesLost(), AudioUseMode::duplex, AudioPhase::idle);
             return state;
         },
         route(), true, AudioSystemStopCause::mediaServicesLost},
        {"reuse without granted permission", [] { return bound(); }, route(), true,
         AudioSystemStopCause::microphonePermissionRevoked},
        {"reuse without bound route", [] { return withPermission(MicrophonePermission::granted); }, route(), true,
         AudioSystemStopCause::routeChanged},
        {"reuse on a route with rate 0", grantedAndBound, route({"Mic"}, {"Speaker"}, 0), true,
         AudioSystemStopCause::routeChanged},
        {"reuse on a route without output channels", grantedAndBound, route({"Mic"}, {"Speaker"}, 48000, 1, 0), true,
         AudioSystemStopCause::routeChanged},
        {"reuse on other ports", grantedAndBound, route({"Mic"}, {"HDMI"}), true, AudioSystemStopCause::routeChanged},
        {"reuse on another format", grantedAndBound, route({"Mic"}, {"Speaker"}, 48000, 2, 2), true,
         AudioSystemStopCause::routeChanged},
        {"reuse on the bound route", grantedAndBound, route({"Mic"}, {"Speaker"}), true, kNoCause},
        {"reuse in the background on the bound route", [] {
             AudioSystemState state = withPermission(MicrophonePermission::granted);
             state.bindRoute(route());
             // Losing protected data makes `allowsForegroundStart()` false, yet reuse of the bound
             // route still goes ahead.
             state.receive(AudioSystemEvent::protectedDataAvailable(false), AudioUseMode::duplex, AudioPhase::idle);
             return state;
         },
         route(), true, kNoCause},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state().routeBindingStopCause(c.route, c.reusing), c.cause) << c.name;
    }
    AudioSystemState cleared = grantedAndBound();
    // The permission stays granted, so the cause comes from the removed route.
    cleared.clearRoute();
    EXPECT_EQ(cleared.routeBindingStopCause(route(), true), AudioSystemStopCause::routeChanged);
}

TEST(AudioSystemStateTests, DiagnosticFieldsDescribeRouteChangesAgainstTheBoundRoute) {
    // Differs from the default route in the input port and the rate, but not in the output port or
    // the channel counts.
    const AudioSystemEvent change =
        AudioSystemEvent::routeChanged(AudioRouteChange::configuration, route({"USB"}, {"Speaker"}, 44100, 1, 2));
    // Without a bound route there is nothing to compare with, so `portsChanged` and the fields for
    // the previous route are left out.
    EXPECT_EQ(AudioSystemState().diagnosticFields(change, AudioUseMode::microphone, AudioPhase::running),
              (StateTraceFields{{"routeReason", "configuration"},
                                {"phase", "running"},
                                {"sampleRate", "44100.0"},
                                {"inputChannels", "1"},
                                {"outputChannels", "2"}}));
    // The input port goes from "Mic" to "USB", but speaker mode looks only at outputs, so
    // `portsChanged` is "false"; microphone mode below gives "true". The previous values come from
    // the bound route. `receive` can replace that route, so fields meant to show the old one have
    // to be taken before the event is received.
    EXPECT_EQ(bound(route({"Mic"}, {"Speaker"}, 48000.5, 2, 6))
                  .diagnosticFields(change, AudioUseMode::speaker, AudioPhase::preparing),
              (StateTraceFields{{"routeReason", "configuration"},
                                {"phase", "preparing"},
                                {"sampleRate", "44100.0"},
                                {"inputChannels", "1"},
                                {"outputChannels", "2"},
                                {"portsChanged", "false"},
                                {"previousSampleRate", "48000.5"},
                                {"previousInputChannels", "2"},
                                {"previousOutputChannels", "6"}}));
    EXPECT_EQ(bound().diagnosticFields(change, AudioUseMode::microphone, AudioPhase::idle).at("portsChanged"), "true");

    // Other events carry only their own fields, also when a route is bound.
    EXPECT_EQ(bound().diagnosticFields(AudioSystemEvent::localNetworkWaiting(false), AudioUseMode::duplex,
                                       AudioPhase::running),
              (StateTraceFields{{"waiting", "false"}}));
}

TEST(AudioSystemStateTests, SampleRateTextsReadBackExactly) {
    struct Case {
        double rate;
        const char* text;
    };
    // Whole rates keep a ".0", and others use a short text that reads back to the same double,
    // such as "0.1". A million is still written out, while 1e16 switches to an exponent and gets
    // no ".0". The two non-finite values become plain words.
    for (const Case& c : std::vector<Case>{{48000, "48000.0"},
                                           {44100.25, "44100.25"},
                                           {0, "0.0"},
                                           {1000000, "1000000.0"},
                                           {0.1, "0.1"},
                                           {std::numeric_limits<double>::quiet_NaN(), "nan"},
                                           {std::numeric_limits<double>::infinity(), "inf"},
                                           {1e16, "1e+16"}}) {
        const AudioSystemEvent change =
            AudioSystemEvent::routeChanged(AudioRouteChange::other, route({"Mic"}, {"Speaker"}, c.rate));
        // The rate is read from the event, so no route has to be bound.
        EXPECT_EQ(AudioSystemState().diagnosticFields(change, AudioUseMode::duplex, AudioPhase::idle).at("sampleRate"),
                  c.text);
    }
}

} // namespace
} // namespace jorvale
