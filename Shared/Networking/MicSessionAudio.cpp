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

// Audio frames and control messages from the peer meet in epoch gates: the start and stop handlers
// open and retire a gate, and a frame is delivered once its epoch passes that gate and the codec
// epoch. PCM then goes straight to a callback, while ALAC goes through deliverALAC to the decoding
// pipelines. Each handler that suspends may resume after its epoch has ended or been replaced, so
// handlers keep the epoch in a local and compare it with the gate again before acting. A thrown
// MicError goes to the caller as a protocol error, whereas a plain return drops an outdated
// message and leaves the session running.
std::string describe(const std::exception_ptr& error) { return localizedDescription(error); }

// Rethrowing is the way to see the type held by an exception_ptr. Codec errors and exceptions of
// unrelated types give false, so deliverALAC still reports them when their epoch is already out of
// date.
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

bool isPipelineStopped(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PipelineError& e) {
        return e.kind() == PipelineError::Kind::stopped;
    } catch (...) {
        return false;
    }
}

// Serves the mismatch text in admitAudioFrame, where the gate may have no epoch or rate to print.
std::string decimalOrNone(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("无");
}

} // namespace

// MARK: - Inbound audio frames

asio::awaitable<void> MicSession::admitAudioFrame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    // The gates and codec epochs are read and changed here without a lock, so this has to run on
    // the session's strand.
    assertOnStrand("MicSession::admitAudioFrame");
    // The fifth byte tells ALAC from PCM. The size test must come first: a frame of 4 bytes has no
    // payload[4] and falls through to the PCM parsers, which decide whether it is valid.
    const bool alac = payload.size() >= 5 && payload[4] == ALACAudioPacket::kFormatVersion;
    if (alac) {
        if (!authenticated() || !negotiated_.supportsALAC) throw MicError("ALAC帧不合法或能力未协商");
        std::optional<ALACAudioPacket> packet =
            ALACAudioPacket::parse(payload, negotiated_.negotiatedALACBlockDuration);
        if (!packet) throw MicError("ALAC帧不合法或能力未协商");
        // Kind 2 must be mono and kind 3 stereo. deliverALAC later chooses the gate by channel
        // count, so a mismatch let through here would be checked against the wrong direction.
        if ((kind == 2 && packet->channels != 1) || (kind == 3 && packet->channels != 2)) {
            throw MicError("ALAC帧不合法或能力未协商");
        }
        if (kind == 2) {
            const MicrophoneEpochGate::Admission verdict = traceMicrophoneAdmission(packet->epoch, packet->rate);
            // Packets still in flight when their epoch ended are expected, so they are dropped
            // without an error.
            if (verdict == MicrophoneEpochGate::Admission::retired) co_return;
            // Passing the gate is not enough: the receiving codec must belong to the same epoch,
            // or the packet would reach a pipeline prepared for something else.
            if (verdict != MicrophoneEpochGate::Admission::accepted || rxCodecEpoch_ != packet->epoch) {
                throw MicError("ALAC麦克风epoch未协商");
            }
        } else {
            const bool admitted = traceSpeaker("packet.admission", packet->epoch, StateTraceFrequency::frequent, {},
                                               [epoch = packet->epoch](SpeakerEpochGate& gate) {
                                                   return gate.accepts(epoch);
                                               });
            // Unlike the microphone branch, a speaker packet of another epoch is dropped quietly,
            // whatever the reason for the mismatch.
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
        // PCM microphone audio excludes an open speaker epoch. The ALAC branch above has no such
        // test, since a duplex session runs both directions at once.
        if (speakerGate_.epoch) throw MicError("麦克风与扬声器模式冲突");
        if (rxCodecEpoch_) throw MicError("ALAC会话不接受PCM包");
        // Monitoring and diagnostics read the samples before the packet is moved into the
        // callback; afterwards packet->samples must not be relied on.
        if (waveform_) {
            waveform_->record(packet->samples, AudioMonitorChannel::microphone, packet->session, packet->sampleRate, 1,
                              packet->sampleIndex);
        }
        if (isApplication() && audioDiagnosticsActive()) {
            observeDiagnosticAudio(DiagnosticDirection::receive, packet->samples, packet->session, packet->sampleRate,
                                   1, packet->sampleIndex);
        }
        auto delivering = handlers_.onAudio(std::move(*packet));
        co_await std::move(delivering);
        co_return;
    }

    std::optional<SpeakerPacket> packet;
    // Without authentication or the speaker capability the payload is not parsed at all. The
    // packet stays empty and fails with the same error as a malformed one.
    if (authenticated() && negotiated_.supportsSpeaker) packet = SpeakerPacket::parse(payload);
    if (!packet) throw MicError("扬声器帧不合法或尚未确认身份");
    const bool admitted = traceSpeaker("packet.admission", packet->epoch, StateTraceFrequency::frequent, {},
                                       [epoch = packet->epoch](SpeakerEpochGate& gate) { return gate.accepts(epoch); });
    if (!admitted) co_return;
    // Tested after admission, so a late PCM packet of an old epoch is dropped above, while one of
    // the current epoch is an error once ALAC is in use.
    if (rxCodecEpoch_) throw MicError("ALAC会话不接受PCM包");
    if (waveform_) {
        waveform_->record(packet->samples, AudioMonitorChannel::speaker, packet->epoch, SpeakerPacket::kRateHz, 2,
                          packet->frameIndex);
    }
    if (isApplication() && audioDiagnosticsActive()) {
        observeDiagnosticAudio(DiagnosticDirection::receive, packet->samples, packet->epoch, SpeakerPacket::kRateHz, 2,
                               packet->frameIndex);
    }
    auto delivering = handlers_.onSpeakerAudio(std::move(*packet));
    co_await std::move(delivering);
}

asio::awaitable<void> MicSession::deliverALAC(std::uint8_t kind, ALACAudioPacket packet) {
    // Once mediaEpoch_ is set, this epoch's speaker audio travels as datagrams, so the same epoch
    // arriving over TCP breaks the protocol.
    if (kind == 3 && mediaEpoch_ == packet.epoch) throw MicError("媒体数据报会话收到 TCP 音频");
    // The epoch's pipeline failed and is being stopped: its packets are dropped.
    if (codecFailureEpoch_ == packet.epoch) co_return;
    // Copied before the pipeline is awaited, because another read during the suspension could
    // replace the member and pair this packet with the wrong observation.
    const std::optional<SpeakerTransportEvidence::ReadObservation> observation = lastSpeakerReadObservation_;
    std::optional<std::uint64_t> uptime;
    // The time is taken before decoding, so the evidence shows arrival and not processing delay. A
    // set uptime also marks below that evidence is wanted.
    if (kind == 3 && speakerReceiveEvidence_) uptime = dependencies_.uptimeNanoseconds();
    const std::uint64_t epoch = packet.epoch;
    const std::uint8_t channels = packet.channels;
    std::optional<ALACAudioPacket> kept;
    if (kind == 3) {
        // What the receipt of this packet and its evidence row need; the payload goes to the pipeline.
        kept.emplace();
        kept->epoch = packet.epoch;
        kept->sequence = packet.sequence;
        kept->frameIndex = packet.frameIndex;
        kept->rate = packet.rate;
        kept->channels = packet.channels;
        kept->frameCount = packet.frameCount;
        // The payload is copied only for the evidence row. In the usual case the buffer moves to
        // the pipeline without a copy.
        if (uptime) kept->payload = packet.payload;
    }
    std::exception_ptr failure;
    bool accepted = false;
    try {
        auto receiving = audioPipelines_->receive(std::move(packet));
        accepted = co_await std::move(receiving);
    } catch (...) {
        failure = std::current_exception();
    }
    // A speaker packet is acknowledged only after the pipeline took it; one that was refused or
    // failed earns no receipt.
    if (!failure && kind == 3 && accepted && kept) acknowledgeSpeakerAdmission(*kept);
    // Evidence is written for failed packets too. The recorder is tested again because it may have
    // been removed while the pipeline was awaited.
    if (uptime && kept && speakerReceiveEvidence_) speakerReceiveEvidence_->record(*kept, *uptime, observation);
    if (!failure) co_return;
    // A run that ended (its failure, if any, arrives through the pipeline's failure callback) takes no more
    // packets; that ends the epoch's audio, not the session.
    if (isPipelineStopped(failure) || codecFailureEpoch_ == epoch) co_return;
    // The wait may have outlived the epoch. With epoch 7 in the packet, a gate now at 8 or a codec
    // epoch other than 7 makes the failure stale.
    const bool gateHolds = channels == 1 ? microphoneGate_.epoch == epoch : speakerGate_.epoch == epoch;
    const bool stale = !(gateHolds && rxCodecEpoch_ == epoch);
    // Cancellation and non-codec pipeline errors are normal when a stale epoch is torn down. For a
    // current epoch the same errors are rethrown.
    if (stale && isCancellationOrNonCodecPipelineError(failure)) co_return;
    std::rethrow_exception(failure);
}

// MARK: - Audio, speaker and duplex kinds

bool MicSession::passesModeRule(const ControlMessage& message) const {
    // A tagged message must name the running duplex session: with duplexEpoch_ 7, a tag of 6 gives
    // false and the handler ignores the message. Untagged messages pass, as do tagged ones when
    // duplex was not negotiated.
    if (message.duplex && negotiated_.supportsDuplex) return duplexEpoch_ && *duplexEpoch_ == *message.duplex;
    return true;
}

// An untagged start needs the link to itself, with no duplex session and no speaker epoch. A
// tagged start may run beside the speaker but must match the open duplex session. handleFormat
// asks again after preparing, since the answer can change meanwhile.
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
    // An absent rate or channel count compares unequal to the required value, so missing fields
    // fail just like wrong ones.
    valid = valid && message.rate == 48'000u && message.channels == std::uint8_t{2} && message.session &&
            *message.session != 0;
    if (!valid) throw MicError("扬声器格式不受支持、模式冲突或尚未确认身份");
}

// Builds a stop for one microphone epoch. Callers already dealing with a cancellation or failure
// set ignoreSendError, so that a broken connection does not replace the original problem with a
// send error. audioFailed stays empty where the stop does not report an audio fault.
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

// Speaker counterpart of sendMicrophoneStop, except that audioFailed is always given: a cancelled
// start can be reported as false and a real fault as true.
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

// Works in a fixed order: open the gate, prepare the decoder, let the engine accept the format,
// then send codecReady. The confirmation comes last because it tells the peer that this side can
// receive. After each wait the epoch is checked again, as a stop or a new format may have
// intervened.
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
    // A start without a codec would mean PCM, which is declined. The gate just opened is retired
    // before the stop goes out, and the session carries on.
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
    // The exception was stored because C++ forbids co_await inside a catch handler, and the
    // replies below have to be awaited.
    if (failure) {
        // Outside duplex the failure goes to the caller. In duplex it is turned into a stop for
        // this direction, so the other one can continue.
        if (!message.duplex) std::rethrow_exception(failure);
        // A cancelled preparation is not an audio fault, so it sets no audioFailed flag and does
        // not call onAudioFailure.
        if (platform::isCancellation(failure)) {
            co_await sendMicrophoneStop(epoch, "麦克风准备已取消", std::nullopt, true);
            co_return;
        }
        const std::string description = describe(failure);
        co_await sendMicrophoneStop(epoch, description, true, true);
        auto failed = handlers_.onAudioFailure;
        // The callback and text are captured by value, so the call owns what it needs while it
        // waits for the main thread.
        auto call = [failed, description] { return failed(description); };
        co_await onMainAsync(std::move(call));
        co_return;
    }
    // Another epoch or a stop took over during preparation. Only the pipelines of this epoch are
    // stopped, and the peer gets no reply.
    if (microphoneGate_.epoch != epoch) {
        co_await stopAudioPipelines(epoch);
        co_return;
    }
    // The epoch still holds but the mode may not: a duplexStop handled during preparation clears
    // duplexEpoch_ and makes a tagged start unacceptable.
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
            // A stop is sent only while the epoch is still current; otherwise whoever ended it has
            // already taken over.
            if (microphoneGate_.epoch == epoch) co_await sendMicrophoneStop(epoch, "麦克风准备已取消", std::nullopt, true);
            co_return;
        }
        if (microphoneGate_.epoch == epoch) co_await handlePipelineFailure(epoch, 1, describe(failure));
        co_return;
    }
    if (microphoneGate_.epoch == epoch) {
        // rxCodecEpoch_ is checked as well as the gate, since the decoder can be lost while
        // onFormat runs, and readiness must not be confirmed without it.
        if (rxCodecEpoch_ == epoch) co_await sendCodecReady(epoch);
    } else {
        co_await stopAudioPipelines(epoch);
    }
}

asio::awaitable<void> MicSession::handleStop(ControlMessage message) {
    if (!authenticated()) throw MicError("尚未确认设备身份");
    // A stop naming another epoch is outdated: with the gate at 9, a stop for 8 changes nothing. A
    // stop without a session ends whichever epoch is open.
    if (message.session && microphoneGate_.epoch != message.session) co_return;
    // Saved before retiring the gate, because the pipelines below must be stopped by the epoch
    // that was open. Retiring first also closes the gate to packets that arrive during the waits.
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
    // A confirmation can cross with the end of its epoch. This test must precede the next one,
    // which would treat such a late message as a protocol error.
    if (retiredTxCodecEpoch_ == epoch || retiredRxCodecEpoch_ == epoch) return;
    if (txCodecEpoch_ != epoch) throw MicError("ALAC配置确认不合法");
    confirmedCodecEpoch_ = epoch;
}

asio::awaitable<void> MicSession::failSpeakerStart(std::uint64_t epoch, std::exception_ptr error) {
    // If the epoch is no longer current, the peer is told nothing. That is how a start cancelled
    // during media preparation ends.
    if (!speakerGate_.accepts(epoch)) co_return;
    co_await sendSpeakerStop(epoch, describe(error), true, false);
}

asio::awaitable<void> MicSession::handleSpeakerStart(ControlMessage message) {
    if (!passesModeRule(message)) co_return;
    validateSpeakerStart(message);
    const std::uint64_t epoch = *message.session;
    const bool opened = traceSpeaker("begin", epoch, StateTraceFrequency::control, {},
                                     [epoch](SpeakerEpochGate& gate) { return gate.open(epoch); });
    // Refused before the counters below are reset, so a second start cannot disturb the accounting
    // of the running epoch.
    if (!opened) throw MicError("已有扬声器会话");
    progressPort_.reset();
    progressSetupAttempted_ = false;
    progressCursor_ = 0;
    // Progress and receipts are checked against this count. A total left from the previous epoch
    // would let the peer claim frames that this epoch never sent.
    sentSpeakerFrames_ = 0;
    speakerWireSequence_ = 0;
    receipts_.resetCursor();

    if (negotiated_.supportsSpeakerMediaDatagrams) {
        // The datagram route is taken only once its sender is ready: a start without a usable media port or
        // channel binding is refused, never left to drop every packet of the epoch.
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
            // The sender may become ready for an epoch that has ended meanwhile. Treating this as
            // a cancellation sends it through the cleanup below, which closes the sender.
            if (!failure && !speakerGate_.accepts(epoch)) {
                failure = std::make_exception_ptr(platform::CancellationError());
            }
        } else if (!message.mediaPort) {
            failure = std::make_exception_ptr(MicError("扬声器开始消息缺少媒体端口"));
        } else {
            failure = std::make_exception_ptr(MicError("媒体数据报缺少已配对端点"));
        }
        if (failure) {
            auto closing = speakerMedia_->stop(epoch);
            co_await std::move(closing);
            co_await failSpeakerStart(epoch, failure);
            co_return;
        }
        // Set only once the sender is ready. From here on, TCP ALAC for this epoch is an error and
        // receipts for it are ignored.
        mediaEpoch_ = epoch;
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
    // As in handleFormat, only a duplex start keeps the failure local. The callback runs even if
    // the epoch has ended, but the stop is sent only while it is current.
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
        // The rate and channels are fixed because validateSpeakerStart admits no other speaker
        // format.
        auto preparing = prepareAudioReceiver(epoch, *message.codec, 48'000, 2);
        co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Here the running duplex session decides, not a tag in the message.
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
    // Preparation finished too late, so the decoder just built for this epoch is released and
    // readiness is not confirmed.
    if (!speakerGate_.accepts(epoch)) {
        co_await stopAudioPipelines(epoch);
        co_return;
    }
    // Sent after the decoder is prepared and before the engine hears of it, so the peer's
    // confirmation does not wait for the callback.
    co_await sendCodecReady(epoch);
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
}

asio::awaitable<void> MicSession::handleSpeakerProgress(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSpeaker) throw MicError("扬声器能力未协商");
    // The peer cannot have played more than was sent: with 4800 frames sent, 4800 passes and 4801
    // is an error. The test applies only to the current epoch, as old reports would be measured
    // against the wrong count.
    if (speakerGate_.accepts(message.session) && message.playedFrames && *message.playedFrames > sentSpeakerFrames_) {
        throw MicError("播放进度超过实际提交传输的音频");
    }
    if (!speakerEpochCheck(message)) co_return;
    // A receipt carried by a progress report of an epoch that receipts do not pace (datagram media, or no
    // receipts negotiated) is dropped from the report, which still counts as progress.
    if (message.receivedThrough && (mediaEpoch_ == message.session || !negotiated_.supportsSpeakerReceipts)) {
        message.receivedThrough.reset();
    }
    if (message.receivedThrough) {
        // A combined receipt needs its own capability and a playedFrames value, and must lie
        // between 1 and the frames sent. With 9600 sent, 0 and 9601 fail while 9600 passes.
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
    // Kept because the message is moved into the callback, yet the teardown still needs its
    // session.
    const std::optional<std::uint64_t> epoch = message.session;
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
    // The engine handles the stop while the epoch is still open; then the epoch ends, followed by
    // its pipelines and the progress channel.
    endSpeakerEpoch(epoch);
    co_await stopAudioPipelines(epoch);
    co_await progressChannel_->stop(epoch);
    progressPort_.reset();
}

asio::awaitable<void> MicSession::handleSpeakerReceipt(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSpeakerReceipts) throw MicError("接收额度未协商");
    if (!speakerGate_.accepts(message.session)) co_return;
    // Datagram epochs are not paced by receipts, so one is ignored and not an error. The first
    // test keeps an empty mediaEpoch_ from matching a message without a session, since two empty
    // optionals compare equal.
    if (mediaEpoch_ && mediaEpoch_ == message.session) co_return;
    if (!message.receivedThrough || *message.receivedThrough == 0 || *message.receivedThrough > sentSpeakerFrames_) {
        throw MicError("接收额度超过实际提交传输的音频");
    }
    auto forwarding = handlers_.onSpeakerControl(std::move(message));
    co_await std::move(forwarding);
}

bool MicSession::applyDuplexControl(const ControlMessage& message) {
    using K = ControlMessage::Kind;
    // Handled ahead of the other kinds because a route message needs authentication but neither
    // completed pairing nor a session number.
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
        // Duplex can start only from idle. A repeated start returns false even for the session
        // already running, and leaves the state untouched.
        if (!duplexEpoch_ && !microphoneGate_.epoch && !speakerGate_.epoch) {
            duplexEpoch_ = session;
            return true;
        }
        return false;
    case K::duplexStop:
        // A stop for another session returns true but changes nothing: with duplexEpoch_ 5, a stop
        // for 4 leaves session 5 running.
        if (duplexEpoch_ != session) return true;
        duplexEpoch_.reset();
        discardPendingPlaybackProgress();
        if (duplexFeedback_) {
            stopEventPlaybackChecks();
            // Feedback measurements belong to the ended session. They are cleared before
            // scheduling runs again, so it does not act on old progress or uplink timing.
            duplexFeedback_->pendingProgress.reset();
            duplexFeedback_->lastUplinkSubmission.reset();
            duplexFeedback_->timelyUplinkIntervals = 0;
            scheduleDuplexFeedback();
        }
        return true;
    // Readiness counts only for the running session; with no duplex session open, the comparison
    // is false.
    case K::duplexMicrophoneReady: return duplexEpoch_ == session;
    default: return false;
    }
}

} // namespace jorvale
