#pragma once
// The decisions of the receiving-service runtime that need no I/O, beside the operations that act on them:
// the texts of the service start and the metrics lines, who may take the service next, which audio a
// recovery resumes, when a duplex may be requested or begun, how the speaker sender's phase shows outside a
// duplex, and the status a stop of current audio ends with.
//
// Pure functions of their inputs: no clocks, threads or I/O; callable from any thread. The runtime calls them
// on its main executor with its own state and acts on the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Apps/macOS/Audio/SpeakerSenderValues.h"
#include "Apps/macOS/Audio/VirtualMicOutput.h"
#include "Apps/macOS/Runtime/RuntimeState.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/Protocol/SpeakerMetrics.h"

namespace jorvale {

// Service start and metrics.

// The advertised name: the configured one, else the host's name (not the placeholder "Mac"), else
// "Jorvale Mac".
std::string runtimeServiceName(const std::optional<std::string>& configured, const std::string& hostName);

// The failure a service start that did not reach its listener shows: an identity fault says so with its
// text, anything else points at the local network.
AudioFailure serviceStartFailure(const std::string& text, bool identityFault);

// "上行原始帧 … · 重缓冲 … · 最长缺口 ….… ms" and, once a duplex ran, " · 稳态原始音频 ….…%". The gap is the
// output's longest gap in frames at `sampleRateHz` (0: no gap shown, 0.0 ms).
std::string microphoneMetricsLine(const VirtualMicOutput::Snapshot& counters, std::uint32_t sampleRateHz,
                                  std::optional<double> steadyOriginalFraction);

// "发送 … 包 · 已接收 … 帧 · 待确认 … 帧" (or "播放游标 …" while the peer reports no received frames).
std::string speakerMetricsLine(const SpeakerMetrics& metrics);

// The speaker stream's epoch in a metrics record: decimal digits only, else none.
std::optional<std::uint64_t> speakerMetricsEpoch(std::string_view text);

// How the sender's phase shows while no duplex runs: the mode becomes speaker, the failure and the audio
// phase follow the phase. True when the phase is running (a recovery that waits for the media may complete).
bool applySpeakerPhase(RuntimeState& state, const SpeakerSenderPhase& phase);

// Acceptance, readiness and recovery.

// Whether the service offers itself again once its owner is gone: not while the service stops, nor while the
// Mac's output waits to be recovered.
bool serviceStaysAvailable(bool pausingService, const std::optional<AudioFailure>& failure);

// The status after a logical session ended outside a recovery.
std::string sessionEndedStatus(const std::optional<AudioFailure>& failure);

// Whether the connection's state lets media through (the session itself is checked by the caller): while
// connecting or ready, and during a recovery that restores or verifies audio it is to resume.
bool connectionAcceptsMedia(ConnectionPhase published, const ConnectionAttemptMachine& connection);

// The audio a recovery resumes: the mode, when anything plays and no stop runs.
std::optional<AudioUseMode> audioToResume(const RuntimeState& state, bool stoppingAudio, bool playingMicrophone);

// Duplex control.

// Whether the user's start of audio may send a duplex request now.
bool mayRequestDuplex(const RuntimeState& state, bool hasSession);

// A request id from a uniform 64-bit draw: draw + 1, never 0; none for the one draw that would wrap (draw again).
std::optional<std::uint64_t> duplexRequestID(std::uint64_t draw);

// Whether the peer's duplex start may begin a session: none runs or stops, the id is not 0 and was not
// withdrawn by a stop.
bool acceptsDuplexStart(const RuntimeState& state, std::uint64_t id, bool stoppingAudio,
                        std::optional<std::uint64_t> cancelledRequest);

// Stopping current audio.

// The status a stop ends with: the end failure's message, else "<mode>已停止，Mac 输出已恢复".
std::string audioStoppedStatus(AudioUseMode mode, const std::optional<AudioFailure>& endFailure);

} // namespace jorvale
