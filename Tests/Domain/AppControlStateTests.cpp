/*
 * Pins down two derived answers of AppControlState, connected() and canStart(), together with the
 * equality of audio operations and commands. The canStart() checks begin from the state that
 * ready() builds, change at most one field and compare the answer with a table. A wrong answer
 * therefore points at a single guard. Nothing is carried from one case to the next.
 */
#include "Shared/AppCore/Sources/Domain/AppControlState.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// Builds a baseline in which macOS duplex can start. Permission, audio phase and the foreground
// flag keep their constructor defaults, so the cases that change nothing also test those defaults.
AppControlState ready(AudioPlatform platform, AudioUseMode mode) {
    AppControlState s(platform);
    s.connection = ConnectionPhase::ready;
    s.mode = mode;
    s.supportsDuplex = true;
    return s;
}

// Microphone mode is enough to block a start on macOS, as the macMicrophone case shows, so this
// test does not isolate the connection guard.
TEST(AppControlState, FreshStateCannotStartAndIsNotConnected) {
    const AppControlState s(AudioPlatform::mac);
    EXPECT_FALSE(s.canStart());
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s.lifecycle, AppLifecycle::active);
    EXPECT_EQ(s.mode, AudioUseMode::microphone);
}

TEST(AppControlState, ConnectedOnlyWhilePairingWaitingOrReady) {
    for (ConnectionPhase phase : ConnectionPhase::allCases()) {
        AppControlState s(AudioPlatform::mac);
        s.connection = phase;
        // Phases not named here are expected to be disconnected, so a new phase that counts as
        // connected has to be added to this expression.
        const bool expected = phase == ConnectionPhase::pairing || phase == ConnectionPhase::waitingForPeer ||
                              phase == ConnectionPhase::ready;
        EXPECT_EQ(s.connected(), expected) << phase;
    }
}

TEST(AppControlState, CanStartByPlatformModeAndGuards) {
    struct Case {
        const char* name;
        AudioPlatform platform;
        AudioUseMode mode;
        std::function<void(AppControlState&)> change;
        bool expected;
    };
    const auto none = [](AppControlState&) {};
    const auto denied = [](AppControlState& s) { s.permission = MicrophonePermission::denied; };
    // On macOS only duplex starts, and neither denied permission nor the foreground flag matters.
    // On the phone, denied permission blocks microphone and duplex but not speaker, while a
    // cleared foreground flag blocks speaker. The later rows apply the remaining guards to macOS
    // duplex: interrupted and failed audio may start again, but preparing, running and stopping
    // may not.
    const Case cases[] = {
        {"macDuplex", AudioPlatform::mac, AudioUseMode::duplex, none, true},
        {"macDuplexDeniedStillStarts", AudioPlatform::mac, AudioUseMode::duplex, denied, true},
        {"macDuplexWithoutSupport", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.supportsDuplex = false; }, false},
        {"macMicrophone", AudioPlatform::mac, AudioUseMode::microphone, none, false},
        {"macSpeaker", AudioPlatform::mac, AudioUseMode::speaker, none, false},
        {"macIgnoresForeground", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.audioForegroundStartAllowed = false; }, true},
        {"phoneSpeakerDenied", AudioPlatform::phone, AudioUseMode::speaker, denied, true},
        {"phoneSpeakerBackground", AudioPlatform::phone, AudioUseMode::speaker,
         [](auto& s) { s.audioForegroundStartAllowed = false; }, false},
        {"phoneMicrophone", AudioPlatform::phone, AudioUseMode::microphone, none, true},
        {"phoneMicrophoneDenied", AudioPlatform::phone, AudioUseMode::microphone, denied, false},
        {"phoneDuplexDenied", AudioPlatform::phone, AudioUseMode::duplex, denied, false},
        {"phoneDuplexUnsupported", AudioPlatform::phone, AudioUseMode::duplex,
         [](auto& s) { s.supportsDuplex = false; }, false},
        {"pending", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.pending = AudioOperation{UUID::random(), AudioCommand::discover()}; }, false},
        {"cleanup", AudioPlatform::mac, AudioUseMode::duplex, [](auto& s) { s.cleanupRequired = true; }, false},
        {"audioUnavailable", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.audioSystemAvailable = false; }, false},
        {"shuttingDown", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.lifecycle = AppLifecycle::shuttingDown; }, false},
        {"preparing", AudioPlatform::mac, AudioUseMode::duplex, [](auto& s) { s.audio = AudioPhase::preparing; }, false},
        {"running", AudioPlatform::mac, AudioUseMode::duplex, [](auto& s) { s.audio = AudioPhase::running; }, false},
        {"stopping", AudioPlatform::mac, AudioUseMode::duplex, [](auto& s) { s.audio = AudioPhase::stopping; }, false},
        {"interrupted", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.audio = AudioPhase::interrupted; }, true},
        {"failed", AudioPlatform::mac, AudioUseMode::duplex, [](auto& s) { s.audio = AudioPhase::failed; }, true},
        {"reconnecting", AudioPlatform::mac, AudioUseMode::duplex,
         [](auto& s) { s.connection = ConnectionPhase::reconnecting; }, false},
    };
    for (const Case& c : cases) {
        // A new state for each row keeps one row's change from reaching the next.
        AppControlState s = ready(c.platform, c.mode);
        c.change(s);
        EXPECT_EQ(s.canStart(), c.expected) << c.name;
    }
}

TEST(AppControlState, OperationsWithOtherIdsAreUnequal) {
    // Both operations hold the same command, so only the random ids can make them differ. The
    // extra parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_NE((AudioOperation{UUID::random(), AudioCommand::prepare()}),
              (AudioOperation{UUID::random(), AudioCommand::prepare()}));
    EXPECT_NE(AudioCommand::connect("a"), AudioCommand::connect("b"));
    EXPECT_NE(AudioCommand::selectMode(AudioUseMode::speaker), AudioCommand::selectMode(AudioUseMode::duplex));
    EXPECT_EQ(AudioCommand::connect("a"), AudioCommand::connect("a"));
}

} // namespace
} // namespace jorvale
