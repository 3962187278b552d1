/*
 * Maps runtime state and peer input to the texts, phases and yes-or-no answers the runtime acts
 * on. Apart from applySpeakerPhase, which writes into the state it is given, the functions only
 * return a value. A failure of kind recovery ties several of them together: applySpeakerPhase sets
 * it, serviceStaysAvailable then holds the service back and sessionEndedStatus changes its text.
 * The duplex functions likewise share the rule that id 0 is not a valid request.
 */
#include "Apps/macOS/Runtime/RuntimeDecisions.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace jorvale {

namespace {

std::string modeWord(AudioUseMode mode) {
    switch (mode.value()) {
    case AudioUseMode::microphone: return "麦克风";
    case AudioUseMode::speaker: return "扬声器";
    case AudioUseMode::duplex: return "无线音频";
    }
    return "无线音频";
}

bool recoveryFailure(const std::optional<AudioFailure>& failure) {
    return failure && failure->kind == AudioFailure::Kind::recovery;
}

} // namespace

std::string runtimeServiceName(const std::optional<std::string>& configured, const std::string& hostName) {
    // A configured name wins even when it is empty: "" is not replaced by the host name but falls
    // through to the default below.
    std::string name = configured.value_or(hostName == "Mac" ? std::string() : hostName);
    if (name.empty()) name = "Jorvale Mac";
    return name;
}

AudioFailure serviceStartFailure(const std::string& text, bool identityFault) {
    if (identityFault) return AudioFailure(AudioFailure::Kind::connection, "无法建立本机 TLS 身份：" + text);
    return AudioFailure(AudioFailure::Kind::connection, "无法开始连接，请检查本地网络权限后重试。");
}

std::string microphoneMetricsLine(const VirtualMicOutput::Snapshot& counters, std::uint32_t sampleRateHz,
                                  std::optional<double> steadyOriginalFraction) {
    // Frames become milliseconds: a gap of 480 frames at 48000 Hz gives 480 * 1000 / 48000 = 10.0
    // ms. The zero check avoids a division by zero.
    const double gap = sampleRateHz != 0 ? double(counters.longestGap) * 1000.0 / double(sampleRateHz) : 0.0;
    char gapText[32];
    std::snprintf(gapText, sizeof gapText, "%.1f", gap);
    std::string window;
    if (steadyOriginalFraction) {
        char fraction[32];
        // The fraction is a share of one, so 0.9987 shows as 99.87%.
        std::snprintf(fraction, sizeof fraction, "%.2f", *steadyOriginalFraction * 100.0);
        window = std::string(" · 稳态原始音频 ") + fraction + "%";
    }
    return "上行原始帧 " + std::to_string(counters.original) + " · 重缓冲 " + std::to_string(counters.rebuffers) +
           " · 最长缺口 " + gapText + " ms" + window;
}

std::string speakerMetricsLine(const SpeakerMetrics& metrics) {
    const std::string progress = metrics.receivedFrames ? "已接收 " + std::to_string(*metrics.receivedFrames) + " 帧"
                                                        : "播放游标 " + std::to_string(metrics.playedFrames);
    return "发送 " + std::to_string(metrics.packets) + " 包 · " + progress + " · 待确认 " +
           std::to_string(metrics.outstandingFrames.value_or(0)) + " 帧";
}

std::optional<std::uint64_t> speakerMetricsEpoch(std::string_view text) {
    std::uint64_t epoch = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto parsed = std::from_chars(first, last, epoch);
    // from_chars skips no spaces and takes no plus sign, and a value beyond 64 bits sets an error.
    // Since it stops at the first non-digit, the end pointer must be compared too: "12a" parses as
    // 12 but is refused.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != last) return std::nullopt;
    return epoch;
}

bool applySpeakerPhase(RuntimeState& state, const SpeakerSenderPhase& phase) {
    using Kind = SpeakerSenderPhase::Kind;
    // The mode is switched for every phase, stopped included, so callers must handle a running
    // duplex before they come here.
    state.mode = AudioUseMode::speaker;
    switch (phase.kind) {
    case Kind::failed:
        state.failure = AudioFailure(AudioFailure::Kind::audio, phase.text);
        state.audioPhase = AudioPhase::failed;
        return false;
    case Kind::recoveryRequired:
        state.failure = AudioFailure(AudioFailure::Kind::recovery, phase.text);
        state.audioPhase = AudioPhase::failed;
        return false;
    case Kind::preparing:
        state.failure.reset();
        state.audioPhase = AudioPhase::preparing;
        return false;
    case Kind::running:
        state.failure.reset();
        state.audioPhase = AudioPhase::running;
        return true;
    // Stopping leaves the failure in place, so a sender that fails and then stops shows an idle
    // phase with its failure text still there. Only preparing or running clears it.
    case Kind::stopped: state.audioPhase = AudioPhase::idle; return false;
    }
    return false;
}

bool serviceStaysAvailable(bool pausingService, const std::optional<AudioFailure>& failure) {
    return !pausingService && !recoveryFailure(failure);
}

std::string sessionEndedStatus(const std::optional<AudioFailure>& failure) {
    return recoveryFailure(failure) ? "请在 Mac 恢复音频" : "连接已结束，等待手动连接";
}

bool connectionAcceptsMedia(ConnectionPhase published, const ConnectionAttemptMachine& connection) {
    // An ending connection refuses media even while the published phase still says connecting or
    // ready, so this test has to come first.
    if (connection.isEnding()) return false;
    if (published == ConnectionPhase::connecting || published == ConnectionPhase::ready) return true;
    const auto phase = connection.phase();
    // During a reconnect the stage alone is not enough: without audio to resume, media stays
    // refused even while restoring or verifying.
    return phase.kind() == ConnectionAttemptMachine::Phase::Kind::reconnecting &&
           (phase.stage() == ConnectionAttemptMachine::RecoveryStage::restoringAudio ||
            phase.stage() == ConnectionAttemptMachine::RecoveryStage::verifying) &&
           connection.audioToResume().has_value();
}

std::optional<AudioUseMode> audioToResume(const RuntimeState& state, bool stoppingAudio, bool playingMicrophone) {
    // A running stop outweighs all signs of playback, otherwise a recovery would bring back audio
    // that is being ended.
    if (stoppingAudio) return std::nullopt;
    // One sign is enough, because single-direction audio, a duplex, the speaker sender and the
    // microphone output are tracked separately.
    if (state.audioPhase == AudioPhase::running || state.duplex.phase() == AudioPhase::running || state.speakerActive ||
        playingMicrophone) {
        return state.mode;
    }
    return std::nullopt;
}

bool mayRequestDuplex(const RuntimeState& state, bool hasSession) {
    // Both ids must be empty: one marks a duplex that exists, the other a request still waiting,
    // and either would make a second request a duplicate.
    return state.connectionPhase == ConnectionPhase::ready && state.supportsDuplex &&
           state.mode == AudioUseMode::duplex && !state.duplex.id() && !state.requestedDuplexID && hasSession;
}

std::optional<std::uint64_t> duplexRequestID(std::uint64_t draw) {
    // The largest draw plus one would wrap to 0, which acceptsDuplexStart refuses. A draw of 0
    // becomes id 1.
    if (draw == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return draw + 1;
}

bool acceptsDuplexStart(const RuntimeState& state, std::uint64_t id, bool stoppingAudio,
                        std::optional<std::uint64_t> cancelledRequest) {
    // With no cancelled request the optional is empty and differs from any id, so that test
    // passes.
    return !stoppingAudio && cancelledRequest != id && id != 0 && !state.duplex.id();
}

std::string audioStoppedStatus(AudioUseMode mode, const std::optional<AudioFailure>& endFailure) {
    return endFailure ? endFailure->message : modeWord(mode) + "已停止，Mac 输出已恢复";
}

} // namespace jorvale
