/*
 * Checks the runtime's small decision functions one at a time: what text to show, when media or a
 * duplex may proceed, and what a recovery resumes. Each case builds a RuntimeState, an attempt
 * machine or metrics by hand, calls the function and compares the answer, so no runtime, socket or
 * audio device is started. Where many inputs share one rule, a table of rows starts from a common
 * state and changes one thing per row. Expected texts are compared word for word, so rewording a
 * status breaks a test here.
 */
#include "Apps/macOS/Runtime/RuntimeDecisions.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Stage = ConnectionAttemptMachine::RecoveryStage;

TEST(RuntimeDecisions, ServiceNameAndStartFailureTexts) {
    // The first argument wins when it holds text. With none, the second is used unless it is empty
    // or just "Mac", which both give "Jorvale Mac".
    EXPECT_EQ(runtimeServiceName(std::string("测试 Mac"), "desk"), "测试 Mac");
    EXPECT_EQ(runtimeServiceName(std::nullopt, "desk"), "desk");
    EXPECT_EQ(runtimeServiceName(std::nullopt, "Mac"), "Jorvale Mac");
    EXPECT_EQ(runtimeServiceName(std::nullopt, ""), "Jorvale Mac");
    // A present but empty first argument does not fall through to "desk"; it goes straight to the
    // default name.
    EXPECT_EQ(runtimeServiceName(std::string(), "desk"), "Jorvale Mac");

    // The flag picks the text: true appends the given detail to the message, while false drops it,
    // so "Address already in use" never reaches the user. The kind is connection either way.
    const AudioFailure identity = serviceStartFailure("钥匙串不可用", true);
    EXPECT_EQ(identity.kind, AudioFailure::Kind::connection);
    EXPECT_EQ(identity.message, "无法建立本机 TLS 身份：钥匙串不可用");
    const AudioFailure network = serviceStartFailure("Address already in use", false);
    EXPECT_EQ(network.kind, AudioFailure::Kind::connection);
    EXPECT_EQ(network.message, "无法开始连接，请检查本地网络权限后重试。");
}

TEST(RuntimeDecisions, MetricsLines) {
    VirtualMicOutput::Snapshot counters;
    counters.original = 4800;
    counters.rebuffers = 2;
    counters.longestGap = 480;
    // The gap is turned from frames into time: 480 frames / 48000 Hz = 0.01 s, shown as 10.0 ms.
    EXPECT_EQ(microphoneMetricsLine(counters, 48000, std::nullopt), "上行原始帧 4800 · 重缓冲 2 · 最长缺口 10.0 ms");
    // A rate of zero must give 0.0 ms instead of a division by zero.
    EXPECT_EQ(microphoneMetricsLine(counters, 0, std::nullopt), "上行原始帧 4800 · 重缓冲 2 · 最长缺口 0.0 ms");
    // The optional share is a fraction shown as a percentage with two decimals: 0.99875 becomes
    // 99.88%. Without a value, as above, the whole segment is left out.
    EXPECT_EQ(microphoneMetricsLine(counters, 48000, 0.99875),
              "上行原始帧 4800 · 重缓冲 2 · 最长缺口 10.0 ms · 稳态原始音频 99.88%");

    SpeakerMetrics metrics;
    metrics.packets = 12;
    metrics.playedFrames = 960;
    // With receivedFrames not set, the line falls back to the playback cursor, 960; once it is set
    // below, the received count takes that place.
    EXPECT_EQ(speakerMetricsLine(metrics), "发送 12 包 · 播放游标 960 · 待确认 0 帧");
    metrics.receivedFrames = 1440;
    metrics.outstandingFrames = 480;
    EXPECT_EQ(speakerMetricsLine(metrics), "发送 12 包 · 已接收 1440 帧 · 待确认 480 帧");
}

TEST(RuntimeDecisions, OnlyDecimalSpeakerEpochsAreRead) {
    // The whole text must be digits: a sign, a leading space or a trailing letter rejects it all.
    // The largest 64-bit value is accepted, and one more gives no epoch instead of wrapping to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows = {
        {"77", 77}, {"0", 0}, {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"", std::nullopt}, {"7a", std::nullopt}, {"-1", std::nullopt}, {" 7", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, epoch] : rows) EXPECT_EQ(speakerMetricsEpoch(text), epoch) << text;
}

struct SpeakerPhaseRow {
    const char* name;
    SpeakerSenderPhase phase;
    AudioPhase audio;
    // The failure kind expected afterwards; nullopt means the earlier failure must have been
    // cleared.
    std::optional<AudioFailure::Kind> failure;
    // The expected return value of applySpeakerPhase, which is true just for the running row.
    bool running;
};

TEST(RuntimeDecisions, TheSendersPhaseOutsideADuplexSetsModeFailureAndAudioPhase) {
    const std::vector<SpeakerPhaseRow> rows = {
        {"failed", SpeakerSenderPhase::failed("发送失败"), AudioPhase::failed, AudioFailure::Kind::audio, false},
        {"recoveryRequired", SpeakerSenderPhase::recoveryRequired("请恢复输出"), AudioPhase::failed,
         AudioFailure::Kind::recovery, false},
        {"preparing", SpeakerSenderPhase::preparing(), AudioPhase::preparing, std::nullopt, false},
        {"running", SpeakerSenderPhase::running(), AudioPhase::running, std::nullopt, true},
        // A stop keeps the failure that was shown.
        {"stopped", SpeakerSenderPhase{}, AudioPhase::idle, AudioFailure::Kind::connection, false},
    };
    for (const auto& row : rows) {
        // Every row starts in microphone mode with an old connection failure, so a changed mode
        // and a replaced, cleared or kept failure can all be told apart.
        RuntimeState state;
        state.mode = AudioUseMode::microphone;
        state.failure = AudioFailure(AudioFailure::Kind::connection, "旧的失败");
        EXPECT_EQ(applySpeakerPhase(state, row.phase), row.running) << row.name;
        EXPECT_EQ(state.mode, AudioUseMode::speaker) << row.name;
        EXPECT_EQ(state.audioPhase, row.audio) << row.name;
        // An ASSERT, because the checks below dereference state.failure.
        ASSERT_EQ(state.failure.has_value(), row.failure.has_value()) << row.name;
        if (row.failure) {
            EXPECT_EQ(state.failure->kind, *row.failure) << row.name;
            // A phase without text brings no message of its own, so the old one must still be
            // there.
            EXPECT_EQ(state.failure->message, row.phase.text.empty() ? "旧的失败" : row.phase.text) << row.name;
        }
    }
}

TEST(RuntimeDecisions, AvailabilityAndStatusAfterASessionEnds) {
    const AudioFailure recovery(AudioFailure::Kind::recovery, "请恢复输出");
    const AudioFailure audio(AudioFailure::Kind::audio, "中断");
    // Of the failures tried, the recovery kind withdraws the service and the audio kind does not.
    // A true first argument withdraws it even with no failure.
    EXPECT_TRUE(serviceStaysAvailable(false, std::nullopt));
    EXPECT_TRUE(serviceStaysAvailable(false, audio));
    EXPECT_FALSE(serviceStaysAvailable(false, recovery));
    EXPECT_FALSE(serviceStaysAvailable(true, std::nullopt));
    EXPECT_EQ(sessionEndedStatus(std::nullopt), "连接已结束，等待手动连接");
    // The status follows the same split and uses fixed texts: neither failure's own message is
    // shown.
    EXPECT_EQ(sessionEndedStatus(audio), "连接已结束，等待手动连接");
    EXPECT_EQ(sessionEndedStatus(recovery), "请在 Mac 恢复音频");
}

// A machine that was ready and lost its transport, at the given recovery stage.
ConnectionAttemptMachine recoveringAt(Stage stage, std::optional<AudioUseMode> audio) {
    ConnectionAttemptMachine machine;
    machine.begin(UUID::random());
    machine.becameReady(ConnectionAttemptMachine::Path::lan);
    // The audio mode is what the recovery is to resume; nullopt makes a recovery with nothing to
    // bring back. The stage is set afterwards, on the recovery started here.
    machine.recover(Instant::fromOrigin(Duration::seconds(1)), audio);
    machine.recoveryStage(stage);
    return machine;
}

TEST(RuntimeDecisions, MediaPassesWhileConnectingReadyOrRestoringTheAudioARecoveryResumes) {
    ConnectionAttemptMachine ready;
    ready.begin(UUID::random());
    ready.becameReady(ConnectionAttemptMachine::Path::lan);
    EXPECT_TRUE(connectionAcceptsMedia(ConnectionPhase::ready, ready));
    // Phase and machine are passed separately, so the same ready machine gives different answers
    // as the phase changes.
    EXPECT_TRUE(connectionAcceptsMedia(ConnectionPhase::connecting, ready));
    EXPECT_FALSE(connectionAcceptsMedia(ConnectionPhase::pairing, ready));
    // A copy, so the disconnect leaves the first machine alone. The phase passed is still ready,
    // which shows that an ending machine refuses media by itself.
    ConnectionAttemptMachine ending = ready;
    ending.disconnect();
    EXPECT_FALSE(connectionAcceptsMedia(ConnectionPhase::ready, ending));

    const auto mode = std::optional<AudioUseMode>(AudioUseMode::microphone);
    // While reconnecting, two things are needed: a stage of restoringAudio or verifying, and a
    // mode to resume. The last two checks each take one away.
    EXPECT_TRUE(connectionAcceptsMedia(ConnectionPhase::reconnecting, recoveringAt(Stage::restoringAudio, mode)));
    EXPECT_TRUE(connectionAcceptsMedia(ConnectionPhase::reconnecting, recoveringAt(Stage::verifying, mode)));
    EXPECT_FALSE(connectionAcceptsMedia(ConnectionPhase::reconnecting, recoveringAt(Stage::waiting, mode)));
    EXPECT_FALSE(connectionAcceptsMedia(ConnectionPhase::reconnecting, recoveringAt(Stage::restoringAudio, std::nullopt)));
}

TEST(RuntimeDecisions, ARecoveryResumesTheModeOnlyWhenSomethingPlaysAndNoStopRuns) {
    RuntimeState idle;
    idle.mode = AudioUseMode::speaker;
    // A chosen mode is not enough to resume it. The true third argument in the next check counts
    // as something playing even though the state itself is idle.
    EXPECT_EQ(audioToResume(idle, false, false), std::nullopt);
    EXPECT_EQ(audioToResume(idle, false, true), std::optional<AudioUseMode>(AudioUseMode::speaker));
    RuntimeState speaker = idle;
    speaker.speakerActive = true;
    EXPECT_EQ(audioToResume(speaker, false, false), std::optional<AudioUseMode>(AudioUseMode::speaker));
    // The second argument marks a running stop and overrides active playback.
    EXPECT_EQ(audioToResume(speaker, true, false), std::nullopt);
    RuntimeState microphone;
    microphone.mode = AudioUseMode::microphone;
    // The microphone counts as playing through its audio phase, without speakerActive.
    microphone.audioPhase = AudioPhase::running;
    EXPECT_EQ(audioToResume(microphone, false, false), std::optional<AudioUseMode>(AudioUseMode::microphone));
    RuntimeState duplex;
    duplex.duplex.begin(9);
    // Both legs are marked ready under id 9, the one given to begin, which brings the duplex
    // machine to running. The mode is not set here.
    duplex.duplex.markReady(DuplexSessionMachine::Leg::microphone, 9, std::nullopt);
    duplex.duplex.markReady(DuplexSessionMachine::Leg::playback, 9, std::nullopt);
    ASSERT_EQ(duplex.duplex.phase(), AudioPhase::running);
    EXPECT_EQ(audioToResume(duplex, false, false), std::optional<AudioUseMode>(AudioUseMode::duplex));
}

struct DuplexRequestRow {
    const char* name;
    // Applied to a state from which a request is allowed, so a refused row is explained by its
    // single change.
    std::function<void(RuntimeState&)> change;
    bool hasSession;
    bool allowed;
};

TEST(RuntimeDecisions, ADuplexIsRequestedOnlyFromAReadyDuplexPeerWithNothingPending) {
    const std::vector<DuplexRequestRow> rows = {
        {"ready duplex peer", [](RuntimeState&) {}, true, true},
        {"no session", [](RuntimeState&) {}, false, false},
        {"not ready", [](RuntimeState& s) { s.connectionPhase = ConnectionPhase::waitingForPeer; }, true, false},
        {"no duplex offered", [](RuntimeState& s) { s.supportsDuplex = false; }, true, false},
        {"microphone mode", [](RuntimeState& s) { s.mode = AudioUseMode::microphone; }, true, false},
        {"request pending", [](RuntimeState& s) { s.requestedDuplexID = 5; }, true, false},
        {"duplex running", [](RuntimeState& s) { s.duplex.begin(5); }, true, false},
    };
    for (const auto& row : rows) {
        RuntimeState state;
        state.connectionPhase = ConnectionPhase::ready;
        state.supportsDuplex = true;
        state.mode = AudioUseMode::duplex;
        row.change(state);
        EXPECT_EQ(mayRequestDuplex(state, row.hasSession), row.allowed) << row.name;
    }

    // The next id is the last one plus one. At the 64-bit maximum there is none, because wrapping
    // would give 0, an id that acceptsDuplexStart refuses.
    EXPECT_EQ(duplexRequestID(0), std::optional<std::uint64_t>(1));
    EXPECT_EQ(duplexRequestID(41), std::optional<std::uint64_t>(42));
    EXPECT_EQ(duplexRequestID(std::numeric_limits<std::uint64_t>::max() - 1),
              std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(duplexRequestID(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(RuntimeDecisions, APeersDuplexStartBeginsOnlyWithoutAStopAWithdrawnIdOrARunningDuplex) {
    RuntimeState state;
    EXPECT_TRUE(acceptsDuplexStart(state, 7, false, std::nullopt));
    // A withdrawn id blocks just its own start: 8 does not stop 7, but 7 does.
    EXPECT_TRUE(acceptsDuplexStart(state, 7, false, 8));
    EXPECT_FALSE(acceptsDuplexStart(state, 7, false, 7));
    EXPECT_FALSE(acceptsDuplexStart(state, 7, true, std::nullopt));
    EXPECT_FALSE(acceptsDuplexStart(state, 0, false, std::nullopt));
    // Beginning duplex 3 is enough to refuse 7, before either leg is ready.
    state.duplex.begin(3);
    EXPECT_FALSE(acceptsDuplexStart(state, 7, false, std::nullopt));
}

TEST(RuntimeDecisions, AStopEndsWithItsFailureOrTheModesStoppedText) {
    EXPECT_EQ(audioStoppedStatus(AudioUseMode::microphone, std::nullopt), "麦克风已停止，Mac 输出已恢复");
    EXPECT_EQ(audioStoppedStatus(AudioUseMode::speaker, std::nullopt), "扬声器已停止，Mac 输出已恢复");
    EXPECT_EQ(audioStoppedStatus(AudioUseMode::duplex, std::nullopt), "无线音频已停止，Mac 输出已恢复");
    // A failure's message replaces the mode's text, so the status does not claim that the output
    // was restored.
    EXPECT_EQ(audioStoppedStatus(AudioUseMode::duplex, AudioFailure(AudioFailure::Kind::audio, "无线音频已中断")),
              "无线音频已中断");
}

} // namespace
} // namespace jorvale
