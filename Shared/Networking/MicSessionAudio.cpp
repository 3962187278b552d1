// Inbound audio frames, the audio, speaker and duplex control kinds, and the operations of the session audio
// streams that the engine calls.
#include "Shared/Networking/MicSession.h"

#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Pipeline/AudioMonitorChannel.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/AudioPacket.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

namespace {

std::string describe(const std::exception_ptr& error) { return localizedDescription(error); }

bool isCancellationOrNonCodecPipelineError(const std::exception_ptr& error) {
    if (platform::isCancellation(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const PipelineError& e) {
        return e.kind() != PipelineError::Kind::codec;
    } catch (...) {
        return false;
    }
}

std::string decimalOrNone(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("无");
}

} // namespace

// MARK: - Inbound audio frames

asio::awaitable<void> MicSession::admitAudioFrame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    assertOnStrand("MicSession::admitAudioFrame");
    const bool alac = payload.size() >= 5 && payload[4] == ALACAudioPacket::kFormatVersion;
    if (alac) {
        if (!authenticated() || !negotiated_.supportsALAC) throw MicError("ALAC帧不合法或能力未协商");
        std::optional<ALACAudioPacket> packet =
            ALACAudioPacket::parse(payload, negotiated_.negotiatedALACBlockDuration);
        if (!packet) throw MicError("ALAC帧不合法或能力未协商");
        if ((kind == 2 && packet->channels != 1) || (kind == 3 && packet->channels != 2)) {
            throw MicError("ALAC帧不合法或能力未协商");
        }
        if (kind == 2) {
            const bool admitted = microphoneGate_.admission(packet->epoch, packet->rate) ==
                                  MicrophoneEpochGate::Admission::accepted;
            if (!(admitted && rxCodecEpoch_ == packet->epoch)) {
                const bool retired = microphoneGate_.retiredEpoch == packet->epoch &&
                                     (!microphoneGate_.epoch || *microphoneGate_.epoch != packet->epoch);
                if (retired) co_return;
                throw MicError("ALAC麦克风epoch未协商");
            }
        } else {
            const bool admitted = traceSpeaker("packet.admission", packet->epoch, StateTraceFrequency::frequent, {},
                                               [epoch = packet->epoch](SpeakerEpochGate& gate) {
                                                   return gate.accepts(epoch);
                                               });
            if (!admitted || rxCodecEpoch_ != packet->epoch) co_return;
        }
        auto delivering = deliverALAC(kind, std::move(*packet));
        co_await std::move(delivering);
        co_return;
    }

    if (kind == 2) {
        if (!authenticated()) throw MicError("麦克风设备身份尚未确认");
        std::optional<AudioPacket> packet = AudioPacket::parse(payload);
        if (!packet) throw MicError("麦克风音频帧格式不合法");
        const MicrophoneEpochGate::Admission verdict = traceMicrophoneAdmission(packet->session, packet->sampleRate);
        if (verdict == MicrophoneEpochGate::Admission::retired) co_return;
        if (verdict == MicrophoneEpochGate::Admission::rejected) {
            throw MicError("麦克风会话或采样率不匹配：包 " + std::to_string(packet->session) + "/" +
                           std::to_string(packet->sampleRate) + "，当前 " + decimalOrNone(microphoneGate_.epoch) + "/" +
                           decimalOrNone(microphoneGate_.rate ? std::optional<std::uint64_t>(*microphoneGate_.rate)
                                                              : std::nullopt));
        }
        if (speakerGate_.epoch) throw MicError("麦克风与扬声器模式冲突");
        if (rxCodecEpoch_) throw MicError("ALAC会话不接受PCM包");
        if (waveform_) {
            waveform_->record(packet->samples, AudioMonitorChannel::microphone, packet->session, packet->sampleRate, 1,
                              packet->sampleIndex);
        }
        observeDiagnosticAudio(false, packet->samples, packet->session, packet->sampleRate, 1, packet->sampleIndex);
        auto delivering = handlers_.onAudio(std::move(*packet));
        co_await std::move(delivering);
        co_return;
    }

    std::optional<SpeakerPacket> packet;
    if (authenticated() && negotiated_.supportsSpeaker) packet = SpeakerPacket::parse(payload);
    if (!packet) throw MicError("扬声器帧不合法或尚未确认身份");
    const bool admitted = traceSpeaker("packet.admission", packet->epoch, StateTraceFrequency::frequent, {},
                                       [epoch = packet->epoch](SpeakerEpochGate& gate) { return gate.accepts(epoch); });
    if (!admitted) co_return;
    if (rxCodecEpoch_) throw MicError("ALAC会话不接受PCM包");
    if (waveform_) {
        waveform_->record(packet->samples, AudioMonitorChannel::speaker, packet->epoch, SpeakerPacket::kRateHz, 2,
                          packet->frameIndex);
    }
    observeDiagnosticAudio(false, packet->samples, packet->epoch, SpeakerPacket::kRateHz, 2, packet->frameIndex);
    auto delivering = handlers_.onSpeakerAudio(std::move(*packet));
    co_await std::move(delivering);
}

asio::awaitable<void> MicSession::deliverALAC(std::uint8_t kind, ALACAudioPacket packet) {
    if (kind == 3 && mediaEpoch_ == packet.epoch) throw MicError("媒体数据报会话收到 TCP 音频");
    const std::optional<SpeakerTransportEvidence::ReadObservation> observation = lastSpeakerReadObservation_;
    std::optional<std::uint64_t> uptime;
    if (kind == 3 && speakerReceiveEvidence_) uptime = dependencies_.uptimeNanoseconds();
    const std::uint64_t epoch = packet.epoch;
    const std::uint8_t channels = packet.channels;
    std::optional<ALACAudioPacket> kept;
    if (kind == 3 && uptime) kept = packet;
    if (dependencies_.beforePipelineSubmitForTesting) dependencies_.beforePipelineSubmitForTesting(packet);
    std::exception_ptr failure;
    bool accepted = false;
    try {
        auto receiving = audioPipelines_->receive(std::move(packet));
        accepted = co_await std::move(receiving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && kind == 3 && accepted && kept) acknowledgeSpeakerAdmission(*kept);
    if (uptime && kept && speakerReceiveEvidence_) speakerReceiveEvidence_->record(*kept, *uptime, observation);
    if (!failure) co_return;
    const bool gateHolds = channels == 1 ? microphoneGate_.epoch == epoch : speakerGate_.epoch == epoch;
    const bool stale = !(gateHolds && rxCodecEpoch_ == epoch);
    if (stale && isCancellationOrNonCodecPipelineError(failure)) co_return;
    std::rethrow_exception(failure);
}

// MARK: - Audio, speaker and duplex kinds

bool MicSession::passesModeRule(const ControlMessage& message) const {
    if (message.duplex && negotiated_.supportsDuplex) return duplexEpoch_ && *duplexEpoch_ == *message.duplex;
    return true;
}

bool MicSession::acceptsMicrophoneStart(const ControlMessage& message) const {
    if (!message.duplex) return !duplexEpoch_ && !speakerGate_.epoch;
    return duplexEpoch_ && *duplexEpoch_ == *message.duplex;
}

void MicSession::validateSpeakerStart(const ControlMessage& message) const {
    bool valid = authenticated() && negotiated_.supportsSpeaker;
    if (message.duplex) {
        valid = valid && duplexEpoch_ && *duplexEpoch_ == *message.duplex;
    } else {
        valid = valid && !duplexEpoch_ && !microphoneGate_.epoch;
    }
    valid = valid && message.rate == 48'000u && message.channels == std::uint8_t{2} && message.session &&
            *message.session != 0;
    if (!valid) throw MicError("扬声器格式不受支持、模式冲突或尚未确认身份");
}

asio::awaitable<void> MicSession::sendMicrophoneStop(std::uint64_t epoch, std::string reason,
                                                     std::optional<bool> audioFailed, bool ignoreSendError) {
    ControlMessage stop;
    stop.kind = ControlMessage::Kind::stop;
    stop.session = epoch;
    stop.reason = std::move(reason);
    stop.audioFailed = audioFailed;
    std::exception_ptr failure;
    try {
        auto sending = sendBody(std::move(stop), 0);
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !ignoreSendError) std::rethrow_exception(failure);
}

asio::awaitable<void> MicSession::sendSpeakerStop(std::uint64_t epoch, std::string reason, bool audioFailed,
                                                  bool ignoreSendError) {
    ControlMessage stop;
    stop.kind = ControlMessage::Kind::speakerStop;
    stop.session = epoch;
    stop.reason = std::move(reason);
    stop.audioFailed = audioFailed;
    std::exception_ptr failure;
    try {
        auto sending = sendBody(std::move(stop), 0);
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !ignoreSendError) std::rethrow_exception(failure);
}

asio::awaitable<void> MicSession::sendCodecReady(std::uint64_t epoch) {
    ControlMessage ready;
    ready.kind = ControlMessage::Kind::codecReady;
    ready.session = epoch;
    auto sending = sendBody(std::move(ready), 0);
    co_await std::move(sending);
}

asio::awaitable<void> MicSession::handleFormat(ControlMessage message) {
    if (!passesModeRule(message)) co_return;
    if (!authenticated() || !acceptsMicrophoneStart(message) || !message.rate ||
        (*message.rate != 44'100 && *message.rate != 48'000) || !message.session) {
        throw MicError("音频格式不受支持或尚未确认身份");
    }
    const std::uint64_t epoch = *message.session;
    const std::uint32_t rate = *message.rate;
    traceMicrophone("begin", epoch, StateTraceFrequency::control,
                    [epoch, rate](MicrophoneEpochGate& gate) { gate.open(epoch, rate); });
    if (!message.codec) {
        traceMicrophone("end", std::nullopt, StateTraceFrequency::control,
                        [](MicrophoneEpochGate& gate) { gate.retire(); });
        co_await sendMicrophoneStop(epoch, "对端不支持ALAC，PCM尚未通过保底验收", std::nullopt, false);
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto preparing = prepareAudioReceiver(epoch, *message.codec, rate, 1);
        co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!message.duplex) std::rethrow_exception(failure);
        if (platform::isCancellation(failure)) {
            co_await sendMicrophoneStop(epoch, "麦克风准备已取消", std::nullopt, true);
            co_return;
        }
        const std::string description = describe(failure);
        co_await sendMicrophoneStop(epoch, description, true, true);
        auto failed = handlers_.onAudioFailure;
        auto call = [failed, description] { return failed(description); };
        co_await onMainAsync(std::move(call));
        co_return;
    }
    if (microphoneGate_.epoch != epoch) {
        co_await stopAudioPipelines(epoch);
        co_return;
    }
    if (!acceptsMicrophoneStart(message)) {
        co_await sendMicrophoneStop(epoch, "麦克风准备已取消", std::nullopt, true);
        co_return;
    }
    try {
        auto format = handlers_.onFormat;
        auto call = [format, rate, epoch] { return format(rate, epoch); };
        co_await onMainAsync(std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (platform::isCancellation(failure)) {
            if (microphoneGate_.epoch == epoch) co_await sendMicrophoneStop(epoch, "麦克风准备已取消", std::nullopt, true);
            co_return;
        }
        if (microphoneGate_.epoch == epoch) co_await handlePipelineFailure(epoch, 1, describe(failure));
        co_return;
    }
    if (microphoneGate_.epoch == epoch) {
        if (rxCodecEpoch_ == epoch) co_await sendCodecReady(epoch);
    } else {
        co_await stopAudioPipelines(epoch);
    }
}

asio::awaitable<void> MicSession::handleStop(ControlMessage message) {
    if (!authenticated()) throw MicError("尚未确认设备身份");
    if (message.session && microphoneGate_.epoch != message.session) co_return;
    const std::optional<std::uint64_t> previous = microphoneGate_.epoch;
    traceMicrophone("end", std::nullopt, StateTraceFrequency::control, [](MicrophoneEpochGate& gate) { gate.retire(); });
    auto stopped = handlers_.onStop;
    co_await onMainAsync(stopped);
    co_await stopAudioPipelines(previous);
    auto status = handlers_.onStatus;
    auto call = [status] { status("收到停止麦克风请求，保留设备连接"); };
    co_await onMain(std::move(call));
}

void MicSession::handleCodecReady(const ControlMessage& message) {
    if (!authenticated() || !negotiated_.supportsALAC || !message.session) throw MicError("ALAC配置确认不合法");
    const std::uint64_t epoch = *message.session;
    if (retiredCodecEpoch_ == epoch) return;
    if (txCodecEpoch_ != epoch) throw MicError("ALAC配置确认不合法");
    confirmedCodecEpoch_ = epoch;
}

asio::awaitable<void> MicSession::failSpeakerStart(std::uint64_t epoch, std::exception_ptr error) {
    if (!speakerGate_.accepts(epoch)) co_return;
    co_await sendSpeakerStop(epoch, describe(error), true, false);
}

asio::awaitable<void> MicSession::handleSpeakerStart(ControlMessage message) {
    if (!passesModeRule(message)) co_return;
    validateSpeakerStart(message);
    const std::uint64_t epoch = *message.session;
    const bool opened = traceSpeaker("begin", epoch, StateTraceFrequency::control, {},
                                     [epoch](SpeakerEpochGate& gate) { return gate.open(epoch); });
    if (!opened) throw MicError("已有扬声器会话");
    progressPort_.reset();
    progressSetupAttempted_ = false;
    progressCursor_ = 0;
    sentSpeakerFrames_ = 0;
    speakerWireSequence_ = 0;
    receipts_.resetCursor();

    if (negotiated_.supportsSpeakerMediaDatagrams) {
        mediaEpoch_ = epoch;
        std::exception_ptr failure;
        std::optional<SessionRouteHosts> hosts = progressHosts();
        if (message.mediaPort && progressSecret_ && hosts) {
            try {
                SpeakerMediaChannel::SenderRequest request;
                request.epoch = epoch;
                request.exporter = *progressSecret_;
                request.local = platform::NetworkHost::parse(hosts->local);
                request.peer = platform::NetworkHost::parse(hosts->peer);
                request.port = *message.mediaPort;
                request.fragmented = negotiated_.supportsSpeakerFragmentedMedia;
                auto preparing = speakerMedia_->prepareSender(std::move(request));
                co_await std::move(preparing);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure && !(speakerGate_.accepts(epoch) && mediaEpoch_ == epoch)) {
                failure = std::make_exception_ptr(platform::CancellationError());
            }
        } else {
            failure = std::make_exception_ptr(MicError("媒体数据报缺少已配对端点"));
        }
        if (failure) {
            co_await failSpeakerStart(epoch, failure);
            co_return;
        }
    } else if (message.mediaPort) {
        throw MicError("媒体数据报能力未协商");
    }

    std::exception_ptr failure;
    try {
        auto starting = handlers_.onSpeakerControl(message);
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!message.duplex) std::rethrow_exception(failure);
    const std::string description = describe(failure);
    if (speakerGate_.accepts(epoch)) co_await sendSpeakerStop(epoch, description, true, true);
    auto failed = handlers_.onAudioFailure;
    auto call = [failed, description] { return failed(description); };
    co_await onMainAsync(std::move(call));
}

asio::awaitable<void> MicSession::handleSpeakerReady(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSpeaker) throw MicError("扬声器能力未协商");
    if (!speakerEpochCheck(message)) co_return;
    if (!message.codec) throw MicError("ALAC扬声器配置缺失");
    const std::uint64_t epoch = *message.session;
    std::exception_ptr failure;
    try {
        auto preparing = prepareAudioReceiver(epoch, *message.codec, 48'000, 2);
        co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!duplexEpoch_) std::rethrow_exception(failure);
        if (!speakerGate_.accepts(epoch)) co_return;
        const bool cancelled = platform::isCancellation(failure);
        const std::string description = describe(failure);
        co_await sendSpeakerStop(epoch, description, !cancelled, true);
        if (!cancelled) {
            auto failed = handlers_.onAudioFailure;
            auto call = [failed, description] { return failed(description); };
            co_await onMainAsync(std::move(call));
        }
        co_return;
    }
    if (!speakerGate_.accepts(epoch)) {
        co_await stopAudioPipelines(epoch);
        co_return;
    }
    co_await sendCodecReady(epoch);
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
}

asio::awaitable<void> MicSession::handleSpeakerProgress(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSpeaker) throw MicError("扬声器能力未协商");
    if (speakerGate_.accepts(message.session) && message.playedFrames && *message.playedFrames > sentSpeakerFrames_) {
        throw MicError("播放进度超过实际提交传输的音频");
    }
    if (!speakerEpochCheck(message)) co_return;
    if (message.receivedThrough) {
        const bool valid = negotiated_.supportsCombinedSpeakerFeedback && message.playedFrames &&
                           *message.receivedThrough != 0 && *message.receivedThrough <= sentSpeakerFrames_;
        if (!valid) throw MicError("合并接收额度未协商或超过已提交音频");
    }
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
}

asio::awaitable<void> MicSession::handleSpeakerStop(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSpeaker) throw MicError("扬声器能力未协商");
    if (!speakerEpochCheck(message)) co_return;
    const std::optional<std::uint64_t> epoch = message.session;
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
    endSpeakerEpoch(epoch);
    co_await stopAudioPipelines(epoch);
    co_await progressChannel_->stop(epoch);
    progressPort_.reset();
}

asio::awaitable<void> MicSession::handleSpeakerReceipt(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSpeakerReceipts) throw MicError("接收额度未协商");
    if (!speakerGate_.accepts(message.session)) co_return;
    if (mediaEpoch_ && mediaEpoch_ == message.session) co_return;
    if (!message.receivedThrough || *message.receivedThrough == 0 || *message.receivedThrough > sentSpeakerFrames_) {
        throw MicError("接收额度超过实际提交传输的音频");
    }
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
}

bool MicSession::applyDuplexControl(const ControlMessage& message) {
    using K = ControlMessage::Kind;
    if (message.kind == K::duplexRoute) {
        if (!authenticated() || !negotiated_.supportsDuplex) throw MicError("无线音频能力未协商");
        return true;
    }
    if (!pairingReady() || !negotiated_.supportsDuplex) throw MicError("无线音频能力未协商");
    if (!message.session || *message.session == 0) throw MicError("无线音频会话标识无效");
    const std::uint64_t session = *message.session;
    switch (message.kind.value()) {
    case K::duplexRequest: return true;
    case K::duplexStart:
        if (!duplexEpoch_ && !microphoneGate_.epoch && !speakerGate_.epoch) {
            duplexEpoch_ = session;
            return true;
        }
        return false;
    case K::duplexStop:
        if (duplexEpoch_ != session) return true;
        duplexEpoch_.reset();
        discardPendingPlaybackProgress();
        if (duplexFeedback_) {
            stopEventPlaybackChecks();
            duplexFeedback_->pendingProgress.reset();
            duplexFeedback_->lastUplinkSubmission.reset();
            duplexFeedback_->timelyUplinkIntervals = 0;
            scheduleDuplexFeedback();
        }
        return true;
    case K::duplexMicrophoneReady: return duplexEpoch_ == session;
    default: return false;
    }
}

// MARK: - Epoch gate traces

void MicSession::traceMicrophone(std::string_view event, std::optional<std::uint64_t> epoch,
                                 StateTraceFrequency frequency, const std::function<void(MicrophoneEpochGate&)>& body) {
    if (!traceActive()) {
        body(microphoneGate_);
        return;
    }
    const std::string from = microphoneGate_.traceState();
    body(microphoneGate_);
    const std::string to = microphoneGate_.traceState();
    if (!verbose() && from == to) return;
    std::optional<std::string> epochText;
    if (epoch) epochText = std::to_string(*epoch);
    record(makeRecord("microphone.epoch", std::string(event), from, to,
                      from != to ? StateTraceOutcome::transition : StateTraceOutcome::accepted, "",
                      std::move(epochText), microphoneGate_.traceFields(), frequency));
}

MicrophoneEpochGate::Admission MicSession::traceMicrophoneAdmission(std::uint64_t epoch, std::uint32_t rate) {
    const MicrophoneEpochGate::Admission verdict = microphoneGate_.admission(epoch, rate);
    const StateTraceOutcome outcome = verdict == MicrophoneEpochGate::Admission::accepted ? StateTraceOutcome::accepted
                                      : verdict == MicrophoneEpochGate::Admission::retired ? StateTraceOutcome::ignored
                                                                                            : StateTraceOutcome::rejected;
    if (traceActive() && (verbose() || outcome == StateTraceOutcome::rejected)) {
        const std::string state = microphoneGate_.traceState();
        record(makeRecord("microphone.epoch", "packet.admission", state, state, outcome,
                          outcome == StateTraceOutcome::rejected ? "invalidEpochOrFormat" : "", std::to_string(epoch),
                          microphoneGate_.traceFields(), StateTraceFrequency::frequent));
    }
    return verdict;
}

bool MicSession::traceSpeaker(std::string_view event, std::optional<std::uint64_t> epoch, StateTraceFrequency frequency,
                              const StateTraceFields& fields, const std::function<bool(SpeakerEpochGate&)>& body) {
    if (event == "packet.admission" && !verbose()) return speakerGate_.accepts(epoch);
    if (!traceActive()) return body(speakerGate_);
    const std::string from = speakerGate_.traceState();
    const bool result = body(speakerGate_);
    const std::string to = speakerGate_.traceState();
    StateTraceFields merged = speakerGate_.traceFields();
    for (const auto& [key, value] : fields) merged[key] = value;
    std::optional<std::string> epochText;
    if (epoch) epochText = std::to_string(*epoch);
    record(makeRecord("speaker.epoch", std::string(event), from, to,
                      result ? StateTraceOutcome::accepted : StateTraceOutcome::ignored, result ? "" : "guardOrDuplicate",
                      std::move(epochText), std::move(merged), frequency));
    return result;
}

// MARK: - Pipelines of the streams

asio::awaitable<void> MicSession::prepareAudioReceiver(std::uint64_t epoch, AudioCodecConfiguration configuration,
                                                       std::uint32_t rate, std::uint8_t channels) {
    const std::optional<ALACBlockDuration> duration = ALACBlockDuration::fromRawValue(configuration.codec);
    const bool fits = negotiated_.supportsALAC && configuration.isValid() && duration && configuration.rate == rate &&
                      configuration.channels == channels &&
                      negotiated_.negotiatedALACBlockDuration.allows(*duration);
    if (!fits) throw MicError("ALAC格式未协商或不一致");
    if (rxCodecEpoch_ && *rxCodecEpoch_ != epoch) {
        const std::uint64_t previous = *rxCodecEpoch_;
        co_await stopAudioPipelines(previous);
    }
    std::weak_ptr<MicSession> weak = weak_from_this();
    SessionAudioPipelines::Deliver deliver = [weak](PipelineAudioBlock block) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto delivering = self->deliverDecoded(std::move(block));
        co_await self->onStrand(std::move(delivering));
    };
    SessionAudioPipelines::Failure failure = [weak, epoch, channels](std::string reason) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        // Posted: the failing job's clean-up waits for this worker, so the stop must not be awaited here.
        auto handling = [self, epoch, channels, reason]() -> asio::awaitable<void> {
            co_await self->handlePipelineFailure(epoch, channels, reason);
        };
        self->spawn(std::move(handling));
    };
    auto preparing = audioPipelines_->prepareReceiver(epoch, configuration, {.allowMicrophoneGaps = channels == 1},
                                                      std::move(deliver), std::move(failure));
    co_await std::move(preparing);
    rxCodecEpoch_ = epoch;
    codecFailureEpoch_.reset();
    eligibleDuplexFeedback_.reset();
}

asio::awaitable<void> MicSession::deliverDecoded(PipelineAudioBlock block) {
    assertOnStrand("MicSession::deliverDecoded");
    if (block.channels == 1) {
        if (microphoneGate_.epoch != block.epoch || rxCodecEpoch_ != block.epoch) co_return;
        AudioPacket packet;
        packet.session = block.epoch;
        packet.sequence = block.sequence;
        packet.sampleIndex = block.frameIndex;
        packet.sampleRate = block.rate;
        packet.samples = std::move(block.samples);
        if (waveform_) {
            waveform_->record(packet.samples, AudioMonitorChannel::microphone, packet.session, packet.sampleRate, 1,
                              packet.sampleIndex);
        }
        observeDiagnosticAudio(false, packet.samples, packet.session, packet.sampleRate, 1, packet.sampleIndex);
        auto delivering = handlers_.onAudio(std::move(packet));
        co_await std::move(delivering);
        co_return;
    }
    if (speakerGate_.epoch != block.epoch || rxCodecEpoch_ != block.epoch) co_return;
    SpeakerPacket packet;
    packet.epoch = block.epoch;
    packet.sequence = block.sequence;
    packet.frameIndex = block.frameIndex;
    packet.samples = std::move(block.samples);
    ++speakerPacketsDeliveredInReceiveCallback_;
    auto delivering = handlers_.onSpeakerAudio(std::move(packet));
    co_await std::move(delivering);
}

asio::awaitable<std::optional<AudioCodecConfiguration>> MicSession::prepareAudioSender(std::uint64_t epoch,
                                                                                       std::uint32_t rate,
                                                                                       std::uint8_t channels) {
    if (!negotiated_.supportsALAC) throw MicError("对端不支持ALAC；PCM保底尚未通过验收");
    if (txCodecEpoch_ == epoch && txCodecConfiguration_) co_return txCodecConfiguration_;
    if (txCodecEpoch_) {
        const std::uint64_t previous = *txCodecEpoch_;
        co_await stopAudioPipelines(previous);
    }
    const ALACBlockDuration duration = speakerSendDuration();
    const bool uncompressed = switches_.uncompressedDuplexALACEnabled && duplexEpoch_.has_value();
    const bool residual = switches_.stereoResidualSpeakerALACEnabled && uncompressed &&
                          duration == ALACBlockDuration::speakerAligned1280;
    std::weak_ptr<MicSession> weak = weak_from_this();
    SessionAudioPipelines::Write write = [weak](ALACAudioPacket packet,
                                                std::optional<Instant> expiresAt) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto writing = self->writeEncodedAudio(std::move(packet), expiresAt);
        co_await self->onStrand(std::move(writing));
    };
    SessionAudioPipelines::Expired expired = [weak](SpeakerExpiry expiry) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto reporting = self->handlers_.onSpeakerExpired(expiry);
        co_await std::move(reporting);
    };
    SessionAudioPipelines::Failure failure = [weak, epoch](std::string reason) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto handling = [self, epoch, reason]() -> asio::awaitable<void> {
            co_await self->handlePipelineFailure(epoch, 2, reason);
        };
        self->spawn(std::move(handling));
    };
    const SessionAudioPipelines::SendSettings settings{
        .inlineEncoding = switches_.speakerInlineEncodingEnabled,
        .encoder = {.uncompressed = uncompressed, .stereoResidual = residual}};
    auto preparing = audioPipelines_->prepareSender(epoch, rate, channels, duration, settings, std::move(write),
                                                    std::move(expired), std::move(failure));
    AudioCodecConfiguration configuration = co_await std::move(preparing);
    txCodecEpoch_ = epoch;
    confirmedCodecEpoch_.reset();
    codecFailureEpoch_.reset();
    txCodecConfiguration_ = configuration;
    SpeakerTransportEvidence::speakerEncoderPrepared(epoch, switches_.speakerInlineEncodingEnabled);
    co_return configuration;
}

asio::awaitable<void> MicSession::stopAudioPipelines(std::optional<std::uint64_t> epoch) {
    if (!epoch) co_return;
    const std::uint64_t stopped = *epoch;
    co_await audioPipelines_->stop(stopped);
    if (txCodecEpoch_ == stopped) {
        txCodecEpoch_.reset();
        txCodecConfiguration_.reset();
    }
    if (rxCodecEpoch_ == stopped) {
        rxCodecEpoch_.reset();
        retiredCodecEpoch_ = stopped;
    }
    if (waveform_) waveform_->clear(stopped);
}

bool MicSession::endSpeakerEpoch(std::optional<std::uint64_t> epoch) {
    const StateTraceFields fields{{"receivedThrough", std::to_string(progressCursor_)},
                                  {"receiptSubmittedThrough", std::to_string(speakerReceiptSubmittedThrough_)}};
    const bool ended = traceSpeaker("end", epoch, StateTraceFrequency::control, fields,
                                    [epoch](SpeakerEpochGate& gate) { return gate.retire(epoch); });
    if (ended) {
        stopEventPlaybackChecks();
        discardPendingPlaybackProgress();
    }
    return ended;
}

asio::awaitable<void> MicSession::handlePipelineFailure(std::uint64_t epoch, std::uint8_t channels, std::string reason) {
    const std::string message = "音频流水线已停止：" + reason;
    if (channels == 1) {
        auto failed = handlers_.onAudioFailure;
        auto call = [failed, message] { return failed(message); };
        co_await onMainAsync(std::move(call));
        auto stopped = handlers_.onStop;
        co_await onMainAsync(stopped);
    } else {
        ControlMessage stop;
        stop.kind = ControlMessage::Kind::speakerStop;
        stop.session = epoch;
        stop.reason = message;
        stop.audioFailed = true;
        auto forwarding = handlers_.onSpeakerControl(std::move(stop));
        try {
            co_await std::move(forwarding);
        } catch (...) {
        }
    }
    co_await stopAudioPipelines(epoch);
}

std::optional<SessionRouteHosts> MicSession::progressHosts() const {
    return connection_ ? connection_->routeHosts() : std::nullopt;
}

// The speaker feedback of the session audio streams; nothing is pending until they schedule it.
void MicSession::discardPendingPlaybackProgress() {}
void MicSession::stopEventPlaybackChecks() {}
void MicSession::scheduleDuplexFeedback() {}

asio::awaitable<void> MicSession::endDuplexFeedback(platform::Task<void> after) {
    if (after.isValid()) {
        try {
            co_await after.value();
        } catch (...) {
        }
    }
    duplexFeedback_.reset();
}

void MicSession::finishDiagnosticAudio(std::optional<std::uint64_t> epoch) {
    (void)epoch;
    ++diagnosticGeneration_;
}

void MicSession::observeDiagnosticAudio(bool send, std::span<const float> samples, std::uint64_t epoch,
                                        std::uint32_t rate, int channels, std::uint64_t frame) {
    (void)rate;
    diagnosticSummary_.observe(send ? DiagnosticDirection::send : DiagnosticDirection::receive, samples, epoch,
                               static_cast<std::uint8_t>(channels), frame);
}

void MicSession::acknowledgeSpeakerAdmission(const ALACAudioPacket& packet) {
    progressCursor_ = std::max(progressCursor_, packet.frameIndex + packet.frameCount);
}

void MicSession::prepareCombinedPlaybackProgress(ControlMessage& message, std::optional<std::uint64_t> epoch,
                                                 std::optional<std::uint64_t> played) {
    (void)played;
    if (rxCodecEpoch_ == epoch && progressCursor_ > speakerReceiptSubmittedThrough_) {
        message.receivedThrough = progressCursor_;
    }
}

void MicSession::recordSubmittedControlFeedback(const ControlMessage& message) {
    const auto kind = message.kind.value();
    if (kind != ControlMessage::Kind::speakerReceipt && kind != ControlMessage::Kind::speakerProgress) return;
    ++standaloneSpeakerFeedbackWrites_;
    const bool combined = kind == ControlMessage::Kind::speakerProgress &&
                          negotiated_.supportsCombinedSpeakerFeedback && message.playedFrames;
    if ((kind == ControlMessage::Kind::speakerReceipt || combined) && message.receivedThrough) {
        speakerReceiptSubmittedThrough_ = std::max(speakerReceiptSubmittedThrough_, *message.receivedThrough);
    }
    if (combined) speakerProgressSubmittedAt_ = dependencies_.continuousClock->now();
}

asio::awaitable<void> MicSession::writeEncodedAudio(ALACAudioPacket packet, std::optional<Instant> expiresAt) {
    const Payload payload = Payload::alac(packet);
    std::function<void()> noStep;
    bool expired = false;
    try {
        co_await sendFrame(payload, 0, packet.epoch, expiresAt, std::nullopt, std::move(noStep));
    } catch (const SpeakerDeadlineExceeded&) {
        expired = true;
    }
    if (expired) {
        const SpeakerExpiry expiry{packet.epoch, packet.frameIndex, packet.frameCount, SpeakerExpiryStage::network};
        auto reporting = handlers_.onSpeakerExpired(expiry);
        co_await std::move(reporting);
        co_return;
    }
    sentSpeakerFrames_ = std::max(sentSpeakerFrames_, packet.frameIndex + packet.frameCount);
}

asio::awaitable<void> MicSession::sendSpeakerAudio(SpeakerPacket packet, std::uint64_t diagnosticID,
                                                   std::optional<Instant> expiresAt) {
    (void)diagnosticID;
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MicSession> s, SpeakerPacket p,
                   std::optional<Instant> expiry) -> asio::awaitable<void> {
        const std::uint32_t maximum =
            s->txCodecEpoch_ == p.epoch && s->txCodecConfiguration_ ? s->txCodecConfiguration_->packetFrames : 240;
        const bool admitted = s->traceSpeaker("packet.admission", p.epoch, StateTraceFrequency::frequent, {},
                                              [epoch = p.epoch](SpeakerEpochGate& gate) { return gate.accepts(epoch); });
        if (!s->pairingReady() || !s->negotiated_.supportsSpeaker || !admitted || !p.isValid(maximum)) {
            throw MicError("扬声器会话未就绪或音频帧不合法");
        }
        PipelineAudioBlock block;
        block.epoch = p.epoch;
        block.sequence = p.sequence;
        block.frameIndex = p.frameIndex;
        block.rate = SpeakerPacket::kRateHz;
        block.channels = 2;
        block.samples = std::move(p.samples);
        auto sending = s->audioPipelines_->send(std::move(block), expiry);
        co_await std::move(sending);
    }(self, std::move(packet), expiresAt);
    co_await onStrand(std::move(body));
}

} // namespace jorvale
