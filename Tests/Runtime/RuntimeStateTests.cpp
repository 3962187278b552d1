/*
 * Checks how a RuntimeState turns into the snapshot that is shown, how its event log stays
 * bounded, which sessions and epochs MicrophoneAudioGate lets through, and how peerRouteName
 * shortens a name. The tests work on plain objects: they set fields or call methods, then compare
 * the result, with no runtime started. The snapshot mapping and the gate are tested as tables.
 * Every row builds a fresh object there, so rows can be added or reordered without affecting each
 * other.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Apps/macOS/Runtime/MicrophoneAudioGate.h"
#include "Apps/macOS/Runtime/RuntimeState.h"

namespace jorvale {
namespace {

// `set` changes a state fresh from base(); the remaining fields are what its snapshot must then
// show, with nullopt meaning no warning.
struct MappingRow {
    const char* name;
    std::function<void(RuntimeState&)> set;
    AudioPhase audio;
    std::string metrics;
    std::optional<SpeakerPlaybackWarning> warning;
};

// The two metrics differ, so a row can tell which one was shown. The audio phase is running, so a
// duplex row that expects another phase proves that the snapshot did not simply copy this field.
RuntimeState base() {
    RuntimeState state;
    state.metrics = "上行";
    state.speakerMetrics = "下行";
    state.audioPhase = AudioPhase::running;
    return state;
}

// Muted after the 5 s window: a warning to show.
SpeakerPlaybackHealth mutedHealth() {
    SpeakerPlaybackHealth health(1, Instant::fromOrigin(Duration::seconds(0)), 0);
    // The sample comes 6 s after the start given above, one second past the window.
    health.sample(Instant::fromOrigin(Duration::seconds(6)), 0, true, false);
    return health;
}

TEST(RuntimeState, SnapshotMappingOfAudioPhaseMetricsAndWarning) {
    // In duplex the text joins both metrics: "上行", then the fixed " · 下行 ", then the speaker's own
    // "下行". That is why the last word appears twice. With no duplex session begun the phase is
    // idle, although base() says running.
    const std::vector<MappingRow> rows = {
        {"microphoneShowsAudioPhase", [](RuntimeState& s) { s.mode = AudioUseMode::microphone; },
         AudioPhase::running, "上行", std::nullopt},
        {"speakerShowsSpeakerMetrics", [](RuntimeState& s) { s.mode = AudioUseMode::speaker; }, AudioPhase::running,
         "下行", std::nullopt},
        {"duplexFollowsTheMachine", [](RuntimeState& s) { s.mode = AudioUseMode::duplex; }, AudioPhase::idle,
         "上行 · 下行 下行", std::nullopt},
        {"duplexRequestIsPreparing",
         [](RuntimeState& s) {
             s.mode = AudioUseMode::duplex;
             // A pending request shows as preparing before the duplex machine has begun anything.
             s.requestedDuplexID = 9;
         },
         AudioPhase::preparing, "上行 · 下行 下行", std::nullopt},
        {"aStopWinsOverARequest",
         [](RuntimeState& s) {
             s.mode = AudioUseMode::duplex;
             s.requestedDuplexID = 9;
             // The same request as in the row above, which alone gives preparing; adding the stop
             // changes the phase to stopping.
             s.stoppingAudio = true;
         },
         AudioPhase::stopping, "上行 · 下行 下行", std::nullopt},
        {"duplexMachineRunning",
         [](RuntimeState& s) {
             s.mode = AudioUseMode::duplex;
             // Both legs are marked ready under the number passed to begin, 4, and the phase
             // becomes running.
             s.duplex.begin(4);
             s.duplex.markReady(DuplexSessionMachine::Leg::microphone, 4, std::nullopt);
             s.duplex.markReady(DuplexSessionMachine::Leg::playback, 4, std::nullopt);
         },
         AudioPhase::running, "上行 · 下行 下行", std::nullopt},
        {"warningWhileSpeakerRuns",
         [](RuntimeState& s) {
             s.mode = AudioUseMode::speaker;
             // The warning needs speaker mode, an active sender and a muted health together. The
             // two rows after this one each take away one of the first two and expect no warning.
             s.speakerActive = true;
             s.speakerPlaybackHealth = mutedHealth();
         },
         AudioPhase::running, "下行", SpeakerPlaybackWarning::muted},
        {"noWarningInMicrophoneMode",
         [](RuntimeState& s) {
             s.mode = AudioUseMode::microphone;
             s.speakerActive = true;
             s.speakerPlaybackHealth = mutedHealth();
         },
         AudioPhase::running, "上行", std::nullopt},
        {"noWarningWhileSenderInactive",
         [](RuntimeState& s) {
             // speakerActive is left at its default here, so the muted health alone is not shown.
             s.mode = AudioUseMode::speaker;
             s.speakerPlaybackHealth = mutedHealth();
         },
         AudioPhase::running, "下行", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeState state = base();
        row.set(state);
        const RuntimeSnapshot snapshot = state.snapshot();
        EXPECT_EQ(snapshot.audio, row.audio);
        EXPECT_EQ(snapshot.metrics, row.metrics);
        EXPECT_EQ(snapshot.speakerPlaybackWarning, row.warning);
    }
}

// The values set here differ from the initial ones, so a field that snapshot() failed to copy
// would be noticed. Some change name on the way: status becomes detail, remoteRoute becomes
// audioRoute and peerFormFactor becomes mobileFormFactor.
TEST(RuntimeState, SnapshotCarriesTheStateAndTheDefaultsForTheRest) {
    RuntimeState state;
    const UUID command = UUID::random();
    state.commandID = command;
    state.connectionPhase = ConnectionPhase::pairing;
    state.peerName = "手机";
    state.peerFormFactor = MobileFormFactor::iPad;
    state.pairingCode = "123456";
    state.listening = true;
    state.supportsDuplex = true;
    state.remoteRoute = TevraAudioRoute("耳机", true);
    state.status = "等待两端确认配对";
    state.events = {"a", "b"};
    state.failure = AudioFailure(AudioFailure::Kind::connection, "x");
    const RuntimeSnapshot s = state.snapshot();
    // snapshot() does not number its result; the revision stays 0.
    EXPECT_EQ(s.revision, 0u);
    EXPECT_EQ(s.commandID, command);
    EXPECT_EQ(s.connection, ConnectionPhase::pairing);
    EXPECT_EQ(s.peerName, "手机");
    EXPECT_EQ(s.mobileFormFactor, MobileFormFactor::iPad);
    EXPECT_EQ(s.pairingCode, "123456");
    EXPECT_TRUE(s.listening);
    EXPECT_TRUE(s.supportsDuplex);
    EXPECT_EQ(s.audioRoute, (TevraAudioRoute("耳机", true)));
    EXPECT_EQ(s.detail, "等待两端确认配对");
    EXPECT_EQ(s.events, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.failure, state.failure);
    // Fields the runtime never sets keep their defaults.
    const RuntimeSnapshot defaults;
    // Compared with a default snapshot instead of literals, so these checks still hold if a
    // default value changes.
    EXPECT_EQ(s.peers, defaults.peers);
    EXPECT_EQ(s.connectingPeerID, defaults.connectingPeerID);
    EXPECT_EQ(s.peerPlatform, defaults.peerPlatform);
    EXPECT_EQ(s.logicalSessionID, defaults.logicalSessionID);
    EXPECT_EQ(s.permission, defaults.permission);
    EXPECT_TRUE(s.permissionWait.empty());
    EXPECT_TRUE(s.audioSystemAvailable);
    EXPECT_TRUE(s.audioForegroundStartAllowed);
}

// The initial mode is duplex, so the metrics line already has both halves: the microphone's text,
// then the speaker's after the separator.
TEST(RuntimeState, ANewRuntimeShowsItsInitialTexts) {
    const RuntimeSnapshot s = RuntimeState().snapshot();
    EXPECT_EQ(s.detail, "尚未启动");
    EXPECT_EQ(s.mode, AudioUseMode::duplex);
    EXPECT_EQ(s.metrics, "尚无音频 · 下行 扬声器未启动");
    EXPECT_EQ(s.connection, ConnectionPhase::idle);
    EXPECT_EQ(s.audio, AudioPhase::idle);
    EXPECT_FALSE(s.listening);
    EXPECT_FALSE(s.commandID.has_value());
    EXPECT_TRUE(s.events.empty());
}

TEST(RuntimeState, TheEventLogDropsRepeatsAndKeepsTheNewestThirty) {
    RuntimeState state;
    EXPECT_TRUE(state.appendEvent("same"));
    // The repeated text is refused: the call returns false and the size stays at one.
    EXPECT_FALSE(state.appendEvent("same"));
    EXPECT_EQ(state.events.size(), 1u);
    // With "same" this makes 32 entries, e0 to e30 being 31 of them. The log keeps 30, so the two
    // oldest, "same" and e0, are dropped and e1 comes first.
    for (int i = 0; i < 31; ++i) state.appendEvent("e" + std::to_string(i));
    ASSERT_EQ(state.events.size(), 30u);
    EXPECT_EQ(state.events.front(), "e1");
    EXPECT_EQ(state.events.back(), "e30");
}

} // namespace
} // namespace jorvale

namespace jorvale {
namespace {

// Audio passes only from the accepted session at the playing epoch; the speaker's reports (acceptsSession) from
// the accepted session whatever the output plays.
TEST(MicrophoneAudioGate, AdmitsOnlyTheAcceptedSessionAtTheCurrentEpoch) {
    // Only the addresses of these two variables matter: they stand for two sessions, and the gate
    // is given them as opaque pointers.
    int live = 0;
    int other = 0;
    struct Row {
        const char* name;
        const void* accepted;
        // nullopt means the output is not playing, which is different from playing at epoch 0.
        std::optional<std::uint64_t> playing;
        const void* from;
        std::uint64_t epoch;
        bool admitted;
        bool sessionAccepted;
    };
    // With epoch 6 playing, audio from epoch 5 is refused while its session is still accepted. The
    // row without a playing epoch asks with epoch 0, so a missing epoch treated as 0 would wrongly
    // admit it. The null rows show that a missing session on either side matches nothing.
    const std::vector<Row> rows = {
        {"liveAtCurrentEpoch", &live, 5, &live, 5, true, true},
        {"liveAtOldEpoch", &live, 6, &live, 5, false, true},
        {"otherSession", &live, 5, &other, 5, false, false},
        {"noAcceptedSession", nullptr, 5, &live, 5, false, false},
        {"outputNotPlaying", &live, std::nullopt, &live, 0, false, true},
        {"noSessionAsked", &live, 5, nullptr, 5, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MicrophoneAudioGate gate;
        // The accepted session and the playing epoch are set together, before either question is
        // asked.
        gate.set(row.accepted, row.playing);
        EXPECT_EQ(gate.admits(row.from, row.epoch), row.admitted);
        EXPECT_EQ(gate.acceptsSession(row.from), row.sessionAccepted);
    }
}

} // namespace
} // namespace jorvale

namespace jorvale {
namespace {

TEST(PeerRouteName, IsCutAtACharacterBoundary) {
    std::string ascii(130, 'a');
    // The limit is 120 characters; for one-byte text that is also 120 bytes, so the last 10 are
    // cut.
    EXPECT_EQ(peerRouteName(ascii), std::string(120, 'a'));
    // 130 three-byte characters: cut to 120 characters, 360 bytes, never inside a sequence.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "耳";
    const std::string cut = peerRouteName(wide);
    EXPECT_EQ(cut.size(), 360u);
    EXPECT_EQ(cut, wide.substr(0, 360));
    // A character made of a base and a combining mark counts once and is kept whole.
    std::string combined;
    // Each character is "e" plus a two-byte combining accent, 3 bytes in all. Of 121, 120 are
    // kept, giving 360 bytes. Counting code points instead would stop after 60 characters, at 180
    // bytes.
    for (int i = 0; i < 121; ++i) combined += "e\xCC\x81";
    EXPECT_EQ(peerRouteName(combined), combined.substr(0, 360));
    // A name under the limit comes back unchanged.
    EXPECT_EQ(peerRouteName("耳机"), "耳机");
}

} // namespace
} // namespace jorvale
