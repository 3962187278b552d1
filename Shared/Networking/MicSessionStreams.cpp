// The session's audio streams: per-epoch pipelines, the speaker sending path by datagram or stream, the
// receive path with its diagnostic tap, epoch end, pipeline stop and failure, progress intake and datagram
// hosts, the epoch gate traces and the receiving side's receipts.
#include "Shared/Networking/MicSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Networking/SessionDatagramHosts.h"
#include "Shared/Pipeline/AudioMonitorChannel.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/AudioPacket.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

namespace {

// An absent value becomes the word "none", so a trace field is still written and an unset epoch
// can be told from epoch 0.
std::string decimalOrNone(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("none");
}

} // namespace

// MARK: - Epoch gate traces

GateTraceSettings MicSession::gateTraceSettings() const { return GateTraceSettings{verbose(), traceActive(), traceID_}; }

// Callers put real gate changes into the body, as handlePipelineFailure does when it retires the
// gate, so the body has to run even when no record comes back. The wrapper returns no outcome of
// its own.
void MicSession::traceMicrophone(std::string_view event, std::optional<std::uint64_t> epoch,
                                 StateTraceFrequency frequency, const std::function<void(MicrophoneEpochGate&)>& body) {
    std::optional<StateTraceRecord> traced = traceMicrophoneGate(
        microphoneGate_, event, epoch, frequency,
        [&body](MicrophoneEpochGate& gate) -> std::optional<StateTraceOutcome> {
            body(gate);
            return std::nullopt;
        },
        gateTraceSettings());
    if (traced) record(std::move(*traced));
}

MicrophoneEpochGate::Admission MicSession::traceMicrophoneAdmission(std::uint64_t epoch, std::uint32_t rate) {
    // Per-packet refusals are frequent records, so the trace logger folds a faulty peer's burst into one.
    MicrophoneAdmissionTrace traced =
        jorvale::traceMicrophoneAdmission(microphoneGate_, epoch, rate, StateTraceFrequency::frequent, gateTraceSettings());
    // The record is stored before the admission is returned, but the admission itself doesn't
    // depend on whether there was a record.
    if (traced.record) record(std::move(*traced.record));
    return traced.admission;
}

// This is more than logging: open, accepts and retire run inside the body, and callers take the
// returned bool as the gate's answer. The event text matters too, since "reset" switches on a flag
// for the helper.
bool MicSession::traceSpeaker(std::string_view event, std::optional<std::uint64_t> epoch, StateTraceFrequency frequency,
                              const StateTraceFields& fields, const std::function<bool(SpeakerEpochGate&)>& body) {
    SpeakerGateTrace traced =
        traceSpeakerGate(speakerGate_, event, epoch, frequency, fields, body, event == "reset", gateTraceSettings());
    if (traced.record) record(std::move(*traced.record));
    return traced.result;
}

// The state is read from the codec epochs at the moment of the call and is used as both the old
// and the new state, so callers update those fields first. If epoch 7 was the sender and no
// receiver exists, the "stop.begin" record of epoch 7 already reads "idle" with txEpoch "none",
// because the stop clears the field before it traces.
void MicSession::traceCodec(std::string_view event, std::uint64_t epoch, std::optional<std::uint8_t> channels,
                            StateTraceOutcome outcome) {
    if (!traceActive()) return;
    const std::string state = txCodecEpoch_ || rxCodecEpoch_ ? "prepared" : "idle";
    StateTraceFields fields{{"channels", channels ? std::to_string(*channels) : std::string("none")},
                            {"txEpoch", decimalOrNone(txCodecEpoch_)},
                            {"rxEpoch", decimalOrNone(rxCodecEpoch_)}};
    record(makeRecord("codec.session", std::string(event), state, state, outcome, "", std::to_string(epoch),
                      std::move(fields), StateTraceFrequency::control));
}

void MicSession::printConsole(const std::string& line) const { dependencies_.console(line); }

// MARK: - Per-epoch pipelines

asio::awaitable<std::optional<AudioCodecConfiguration>> MicSession::prepareAudioSender(std::uint64_t epoch,
                                                                                       std::uint32_t rate,
                                                                                       std::uint8_t channels) {
    assertOnStrand("MicSession::prepareAudioSender");
    if (!negotiated_.supportsALAC) throw MicError("对端不支持ALAC；PCM保底尚未通过验收");
    // Asking again for the epoch that is already prepared returns the stored configuration and
    // leaves the pipeline alone. The rate and channel count of the second call have no effect.
    if (txCodecEpoch_ == epoch) co_return txCodecConfiguration_;
    const AudioSenderChoice choice = chooseAudioSender(negotiated_, switches_, duplexEpoch_, channels);

    // The callbacks go to the pipelines, which this session itself reaches through a member.
    // Holding the session weakly keeps them from extending its life.
    std::weak_ptr<MicSession> weak = weak_from_this();
    SessionAudioPipelines::Write write = [weak](ALACAudioPacket packet,
                                                std::optional<Instant> expiresAt) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        // A write without a session ends in cancellation, so the encoder's side can't take the
        // packet as written. The expiry and failure callbacks below just return, because nobody is
        // left to tell.
        if (!self) throw platform::CancellationError();
        auto writing = self->writeEncodedAudio(std::move(packet), expiresAt);
        // The session's fields belong to its strand, and writeEncodedAudio asserts that it runs
        // there, so the callback hops over before it touches them.
        co_await self->onStrand(std::move(writing));
    };
    SessionAudioPipelines::Expired expired = [weak, channels](SpeakerExpiry expiry) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto reporting = self->senderExpired(expiry, channels);
        co_await self->onStrand(std::move(reporting));
    };
    SessionAudioPipelines::Failure failure = [weak, epoch, channels](std::string reason) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        // The values travel as parameters because a coroutine copies its parameters into its own
        // frame. Captures would stay in the lambda object, which is gone once this callback
        // returns, while the spawned work may still be running.
        auto intake = [](std::shared_ptr<MicSession> s, std::uint64_t e, std::uint8_t c,
                         std::string r) -> asio::awaitable<void> {
            s->pipelineFailed(e, c, std::move(r));
            co_return;
        };
        // Posted, not awaited: the failing job is stopping its workers, which cancels this caller, and its
        // clean-up waits for it.
        self->spawn(intake(self, epoch, channels, std::move(reason)));
        co_return;
    };
    const SessionAudioPipelines::SendSettings settings{
        .inlineEncoding = choice.inlineEncoding,
        .encoder = {.uncompressed = choice.encodesUncompressed, .stereoResidual = choice.usesStereoResidual}};
    auto preparing = audioPipelines_->prepareSender(epoch, rate, channels, choice.duration, settings, std::move(write),
                                                    std::move(expired), std::move(failure));
    AudioCodecConfiguration configuration = co_await std::move(preparing);
    // The fields below are written only after the preparation succeeded and the caller is still
    // wanted, so a failed or cancelled preparation doesn't leave txCodecEpoch_ naming this epoch.
    if (co_await platform::isCancelled()) throw platform::CancellationError();

    // This is the value that the send, write and expiry checks compare against. Until it is set,
    // prepareWireAudio drops whatever the new encoder hands over. Clearing codecFailureEpoch_ lets
    // a failure of the new pipeline be reported even if the same epoch number failed before.
    txCodecEpoch_ = epoch;
    confirmedCodecEpoch_.reset();
    txCodecConfiguration_ = configuration;
    codecFailureEpoch_.reset();
    if (channels == 2) {
        SpeakerTransportEvidence::speakerEncoderPrepared(*dependencies_.speakerTransportEvidence, epoch,
                                                         choice.inlineEncoding);
    }
    traceCodec("sender.prepared", epoch, channels, StateTraceOutcome::transition);
    if (verbose() || dependencies_.continuityEvidence()) {
        printConsole(senderCodecLine(epoch, configuration, rate, channels, choice));
    }
    co_return configuration;
}

asio::awaitable<void> MicSession::senderExpired(SpeakerExpiry expiry, std::uint8_t channels) {
    assertOnStrand("MicSession::senderExpired");
    // One channel means the microphone, and anything else is taken as the speaker. Microphone
    // expiries are only counted, while speaker expiries are passed on to the evidence and the
    // handler.
    if (channels == 1) {
        // Both the gate and the sender must still be on the expiry's epoch. A report that arrives
        // late would otherwise be added to the counters of the epoch that followed.
        if (microphoneGate_.epoch != expiry.epoch || txCodecEpoch_ != expiry.epoch) co_return;
        if (expiry.stage == SpeakerExpiryStage::encoding) microphoneSendMetrics_.expiredBeforeEncoding += expiry.frames;
        if (expiry.stage == SpeakerExpiryStage::network) microphoneSendMetrics_.expiredBeforeNetwork += expiry.frames;
        co_return;
    }
    if (speakerGate_.epoch != expiry.epoch || txCodecEpoch_ != expiry.epoch) co_return;
    co_await reportSpeakerExpiry(expiry);
}

// The epoch isn't checked here. Callers do that right before the call, because each of them has
// just come back from a suspension or a strand hop.
asio::awaitable<void> MicSession::reportSpeakerExpiry(SpeakerExpiry expiry) {
    SpeakerTransportEvidence::speakerExpired(*dependencies_.speakerTransportEvidence, expiry);
    auto reporting = handlers_.onSpeakerExpired(expiry);
    co_await std::move(reporting);
}

asio::awaitable<void> MicSession::prepareAudioReceiver(std::uint64_t epoch, AudioCodecConfiguration configuration,
                                                       std::uint32_t rate, std::uint8_t channels) {
    assertOnStrand("MicSession::prepareAudioReceiver");
    // The choice compares the announced configuration with what was negotiated and with the duplex
    // and media epochs. An empty choice is a refusal and is thrown before anything running is
    // touched.
    const std::optional<AudioReceiverChoice> choice =
        chooseAudioReceiver(negotiated_, duplexEpoch_, mediaEpoch_, configuration, rate, channels);
    if (!choice) throw MicError("ALAC格式未协商或不一致");
    // A receiver of an earlier epoch that its stream left behind gives way to the new one.
    if (rxCodecEpoch_ && *rxCodecEpoch_ != epoch) {
        // The stop goes by epoch number and not by direction, so a sender still using that number
        // is stopped as well. With a receiver on epoch 4 and a request for epoch 5, epoch 4 is
        // completely stopped before 5 is prepared.
        const std::uint64_t previous = *rxCodecEpoch_;
        co_await stopAudioPipelines(previous);
    }
    std::weak_ptr<MicSession> weak = weak_from_this();
    SessionAudioPipelines::Deliver deliver = [weak](PipelineAudioBlock block) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) throw platform::CancellationError();
        auto delivering = self->deliverDecodedAudio(std::move(block));
        co_await self->onStrand(std::move(delivering));
    };
    // The choice decides which gate a later failure is checked against, and this needn't follow
    // the channel count of the stream.
    const std::uint8_t failureChannels = choice->failureChannels;
    SessionAudioPipelines::Failure failure = [weak, epoch, failureChannels](std::string reason) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto intake = [](std::shared_ptr<MicSession> s, std::uint64_t e, std::uint8_t c,
                         std::string r) -> asio::awaitable<void> {
            s->pipelineFailed(e, c, std::move(r));
            co_return;
        };
        self->spawn(intake(self, epoch, failureChannels, std::move(reason)));
        co_return;
    };
    auto preparing = audioPipelines_->prepareReceiver(epoch, configuration, choice->gaps, std::move(deliver),
                                                      std::move(failure));
    co_await std::move(preparing);
    if (co_await platform::isCancelled()) throw platform::CancellationError();
    // Unlike the sender, the receiver has no early return for an epoch that is already prepared,
    // so a repeated call goes through the pipelines again. As with the sender, the field is set
    // last, and blocks decoded before that are dropped by observeDecodedAudio.
    rxCodecEpoch_ = epoch;
    eligibleDuplexFeedback_.reset();
    codecFailureEpoch_.reset();
    if (verbose()) printConsole(receiverCodecLine(epoch, configuration, rate, channels));
    traceCodec("receiver.prepared", epoch, channels, StateTraceOutcome::transition);
}

// MARK: - Speaker sending path

asio::awaitable<void> MicSession::sendSpeakerAudio(SpeakerPacket packet, std::uint64_t diagnosticID,
                                                   std::optional<Instant> expiresAt) {
    (void)diagnosticID;
    // A strong pointer is passed into the coroutine so that the session outlives the whole send,
    // including the time the encoder keeps it waiting.
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MicSession> s, SpeakerPacket p, std::optional<Instant> e) -> asio::awaitable<void> {
        co_await s->sendSpeakerAudioBody(std::move(p), e);
    };
    // An asio awaitable is lazy: creating it runs none of the body. The first line of
    // sendSpeakerAudioBody therefore executes inside onStrand, which its assertion relies on.
    auto running = body(self, std::move(packet), expiresAt);
    co_await onStrand(std::move(running));
}

asio::awaitable<void> MicSession::sendSpeakerAudioBody(SpeakerPacket packet, std::optional<Instant> expiresAt) {
    assertOnStrand("MicSession::sendSpeakerAudio");
    const std::uint64_t epoch = packet.epoch;
    // The prepared packet size is the upper limit for a block. When this epoch has no prepared
    // sender, the fallback of 240 only decides which error is thrown: an invalid block fails the
    // first check, and a valid one fails the epoch check after it.
    const std::uint64_t maximum =
        txCodecEpoch_ == epoch && txCodecConfiguration_ ? txCodecConfiguration_->packetFrames : 240;
    const bool ready = pairingReady() && negotiated_.supportsSpeaker;
    // Because of the short circuit, the gate isn't asked and no admission is traced while pairing
    // or speaker support is missing.
    const bool admitted = ready && traceSpeaker("packet.admission", epoch, StateTraceFrequency::frequent, {},
                                                [epoch](SpeakerEpochGate& gate) { return gate.accepts(epoch); });
    if (!admitted || !packet.isValid(maximum)) throw MicError("扬声器会话未就绪或音频帧不合法");
    if (txCodecEpoch_ != epoch) throw MicError("PCM保底未通过验收");

    // The monitors see the block only once the encoder took it, so a refused block never shows as sent.
    const bool tap = isApplication() && audioDiagnosticsActive();
    std::vector<float> observed;
    // The samples are moved into the block further down, so the monitors need their own copy. It
    // is made only when a waveform or the diagnostic tap will read it.
    if (waveform_ || tap) observed = packet.samples;
    PipelineAudioBlock block;
    block.epoch = epoch;
    block.sequence = packet.sequence;
    block.frameIndex = packet.frameIndex;
    block.rate = SpeakerPacket::kRateHz;
    block.channels = 2;
    block.samples = std::move(packet.samples);
    std::optional<Instant> expiry;
    // A deadline is applied only when the peer supports speaker receipts. Otherwise the block goes
    // to the encoder without one, even if the caller gave a time.
    if (negotiated_.supportsSpeakerReceipts) expiry = expiresAt;
    auto sending = audioPipelines_->send(std::move(block), expiry);
    co_await std::move(sending);

    // The epoch may have ended while the encoder was taking the block. Recording now would put old
    // samples back into a waveform that stopAudioPipelines has already cleared. The empty test
    // covers both the case with no monitor and a block without samples.
    if (observed.empty() || !speakerGate_.accepts(epoch) || txCodecEpoch_ != epoch) co_return;
    if (waveform_) {
        waveform_->record(observed, AudioMonitorChannel::speaker, epoch, SpeakerPacket::kRateHz, 2, packet.frameIndex);
    }
    if (tap) observeDiagnosticAudio(DiagnosticDirection::send, observed, epoch, SpeakerPacket::kRateHz, 2, packet.frameIndex);
}

// Sequence numbers are assigned here but not used up: the counters move only in
// recordWireAudioSubmission. If speakerWireSequence_ is 41 and the packet is dropped before
// submission, the next packet gets 41 again, so local drops leave no gaps on the stream.
std::optional<MicSession::WireAudio> MicSession::prepareWireAudio(ALACAudioPacket packet) {
    WireAudio wire;
    if (packet.channels == 1 && negotiated_.supportsMicrophoneDeadline) {
        // The cast keeps the low 32 bits of the packet count, so the wire number starts again at 0
        // after 2^32 packets while the metric keeps its full value.
        packet.sequence = static_cast<std::uint32_t>(microphoneSendMetrics_.packets);
        wire.sequencesMicrophone = true;
    } else if (packet.channels == 2 && negotiated_.supportsSpeakerReceipts) {
        packet.sequence = speakerWireSequence_;
        wire.sequencesSpeaker = true;
    }
    // An empty result means that the packet belongs to an epoch that is over or was replaced. The
    // caller drops it quietly, since this is normal for packets already encoded when a stream
    // stops.
    if (!pairingReady() || txCodecEpoch_ != packet.epoch) return std::nullopt;
    const std::uint64_t epoch = packet.epoch;
    if (packet.channels == 1) {
        // The microphone is checked by plain epoch equality without a trace. The speaker goes
        // through accepts() and leaves a frequent trace record.
        if (microphoneGate_.epoch != epoch) return std::nullopt;
    } else if (!traceSpeaker("packet.admission", epoch, StateTraceFrequency::frequent, {},
                             [epoch](SpeakerEpochGate& gate) { return gate.accepts(epoch); })) {
        return std::nullopt;
    }
    wire.packet = std::move(packet);
    return wire;
}

void MicSession::recordWireAudioSubmission(const WireAudio& wire) {
    const ALACAudioPacket& packet = wire.packet;
    // The mark is the exclusive end of the furthest packet: index 480 with 240 frames gives 720.
    // Taking the maximum keeps it from moving back, and receiveProgressDatagram uses it as the
    // upper limit for playback progress.
    if (packet.channels == 2) sentSpeakerFrames_ = std::max(sentSpeakerFrames_, packet.frameIndex + packet.frameCount);
    if (wire.sequencesSpeaker) ++speakerWireSequence_;  // wraps at 2^32
    if (wire.sequencesMicrophone) {
        // The startup event has to come before the increment, because a count of 0 is what
        // identifies the first packet. It is reported only for packets numbered from the
        // microphone counter, with 0 standing in when there is no duplex epoch.
        if (microphoneSendMetrics_.packets == 0 && dependencies_.microphoneStartup) {
            dependencies_.microphoneStartup("network.firstSubmit", duplexEpoch_.value_or(0), packet.epoch);
        }
        ++microphoneSendMetrics_.packets;
        microphoneSendMetrics_.frames += packet.frameCount;
    }
}

// Speaker packets of the epoch that owns the media channel go out as datagrams. Everything else
// goes through sendFrame. On both paths a missed deadline is reported as an expiry and isn't an
// error for the encoder, which can carry on with the next packet.
asio::awaitable<void> MicSession::writeEncodedAudio(ALACAudioPacket packet, std::optional<Instant> expiresAt) {
    assertOnStrand("MicSession::writeEncodedAudio");
    std::optional<WireAudio> prepared = prepareWireAudio(std::move(packet));
    if (!prepared) co_return;
    const std::uint64_t epoch = prepared->packet.epoch;
    const std::uint64_t frameIndex = prepared->packet.frameIndex;
    const std::uint64_t frameCount = prepared->packet.frameCount;

    if (prepared->packet.channels == 2 && mediaEpoch_ == epoch) {
        const std::uint64_t end = frameIndex + frameCount;
        // The mark is raised before the submission suspends, because progress for these frames may
        // arrive during the wait and would be refused as beyond what was sent. For frame 960 with
        // 240 frames, progress up to 1200 becomes acceptable now. The mark stays raised even if
        // the datagram isn't sent.
        sentSpeakerFrames_ = std::max(sentSpeakerFrames_, end);
        auto submitting = speakerMedia_->submit(prepared->packet, expiresAt);
        const SpeakerMediaChannel::Submission submission = co_await std::move(submitting);
        if (submission == SpeakerMediaChannel::Submission::sent) {
            auto reporting = handlers_.onSpeakerDatagramSubmitted(epoch, end);
            // A datagram that was sent is reported by its end frame. This path doesn't call
            // recordWireAudioSubmission, so speakerWireSequence_ stays where it is.
            co_await std::move(reporting);
            co_return;
        }
        // The submission may have been suspended across the end of the epoch, and an expiry of an
        // ended epoch must not reach the handler.
        if (speakerGate_.epoch != epoch || txCodecEpoch_ != epoch) co_return;
        // Any result other than sent or expired counts as the datagram path being unavailable, so
        // a result added later would land there too.
        const SpeakerExpiryStage stage = submission == SpeakerMediaChannel::Submission::expired
                                             ? SpeakerExpiryStage::network
                                             : SpeakerExpiryStage::datagramUnavailable;
        co_await reportSpeakerExpiry(SpeakerExpiry{epoch, frameIndex, frameCount, stage});
        co_return;
    }

    // A cancelled sender must stop here, before its packet is handed to the shared connection.
    if (co_await platform::isCancelled()) throw platform::CancellationError();
    const WireAudio wire = *prepared;
    const Payload payload = Payload::alac(wire.packet);
    // The counters are updated by a step given to sendFrame and not at this point. A packet that
    // expires while it waits would otherwise use up a sequence number and raise the sent mark. The
    // step owns a copy of the packet data.
    std::function<void()> beforeSubmit = [this, wire] { recordWireAudioSubmission(wire); };
    // C++ doesn't allow co_await inside a catch block, and the expiry report below has to be
    // awaited. The exception is therefore stored and examined after the handler has ended.
    std::exception_ptr failure;
    try {
        co_await sendFrame(payload, 0, epoch, expiresAt, std::nullopt, std::move(beforeSubmit));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    bool deadline = false;
    try {
        // Rethrowing is how the stored exception's type is found out. Only the deadline type is
        // absorbed, and it covers microphone packets as well despite its name. Anything else goes
        // on to the pipeline as a real failure.
        std::rethrow_exception(failure);
    } catch (const SpeakerDeadlineExceeded&) {
        deadline = true;
    } catch (...) {
    }
    if (!deadline) std::rethrow_exception(failure);
    if (wire.sequencesMicrophone) {
        // The frames are counted only if the microphone is still on this epoch. Either way the
        // packet is finished and no error is raised.
        if (microphoneGate_.epoch == epoch && txCodecEpoch_ == epoch) microphoneSendMetrics_.expiredBeforeNetwork += frameCount;
        co_return;
    }
    if (speakerGate_.epoch != epoch || txCodecEpoch_ != epoch) co_return;
    co_await reportSpeakerExpiry(SpeakerExpiry{epoch, frameIndex, frameCount, SpeakerExpiryStage::network});
}

// MARK: - Receive path and diagnostic audio

bool MicSession::observeDecodedAudio(const PipelineAudioBlock& block) {
    // A false result tells the caller to drop the block. Decoding runs apart from the strand's
    // state, so a block can arrive after its receiver or its gate has moved on. The monitors are
    // served only after both checks.
    if (rxCodecEpoch_ != block.epoch) return false;
    if (!gateHolds(block.channels, block.epoch)) return false;
    if (waveform_) {
        waveform_->record(block.samples,
                          block.channels == 1 ? AudioMonitorChannel::microphone : AudioMonitorChannel::speaker,
                          block.epoch, block.rate, block.channels, block.frameIndex);
    }
    if (isApplication() && audioDiagnosticsActive()) {
        observeDiagnosticAudio(DiagnosticDirection::receive, block.samples, block.epoch, block.rate, block.channels,
                               block.frameIndex);
    }
    return true;
}

asio::awaitable<void> MicSession::deliverDecodedAudio(PipelineAudioBlock block) {
    assertOnStrand("MicSession::deliverDecodedAudio");
    if (!observeDecodedAudio(block)) co_return;
    // The channel count selects the packet type and the handler. The observation above must come
    // first, because the samples are moved out of the block here.
    if (block.channels == 1) {
        AudioPacket packet;
        packet.session = block.epoch;
        packet.sequence = block.sequence;
        // With one channel a frame is a single sample, so the frame index can be used as the
        // sample index without conversion.
        packet.sampleIndex = block.frameIndex;
        packet.sampleRate = block.rate;
        packet.samples = std::move(block.samples);
        auto delivering = handlers_.onAudio(std::move(packet));
        co_await std::move(delivering);
        co_return;
    }
    SpeakerPacket packet;
    packet.epoch = block.epoch;
    packet.sequence = block.sequence;
    packet.frameIndex = block.frameIndex;
    packet.samples = std::move(block.samples);
    // Rate and channel count aren't copied into the speaker packet. The sending side uses fixed
    // values for them, SpeakerPacket::kRateHz and two channels.
    ++speakerPacketsDeliveredInReceiveCallback_;
    // When the serial handler is present it replaces the asynchronous one. It is called directly
    // on the strand, so other session work waits until it returns.
    if (handlers_.onSerialSpeakerAudio) {
        (*handlers_.onSerialSpeakerAudio)(std::move(packet));
        // The event playback checks take their sample here; none run in this system.
        co_return;
    }
    auto delivering = handlers_.onSpeakerAudio(std::move(packet));
    co_await std::move(delivering);
}

bool MicSession::audioDiagnosticsActive() const { return traceActive(); }

void MicSession::applyDiagnosticGeneration() {
    // Without a generation source the value is 0, so windows are then reset at most once. A
    // changed generation discards the open windows, which keeps one summary from mixing audio of
    // two generations. This is why it is applied before each observation and each summary.
    const std::uint64_t generation = dependencies_.diagnosticGeneration ? dependencies_.diagnosticGeneration() : 0;
    if (generation == diagnosticGeneration_) return;
    diagnosticGeneration_ = generation;
    diagnosticSummary_.resetWindows();
}

void MicSession::observeDiagnosticAudio(DiagnosticDirection direction, std::span<const float> samples,
                                        std::uint64_t epoch, std::uint32_t rate, std::uint8_t channels,
                                        std::uint64_t frame) {
    applyDiagnosticGeneration();
    // The tap is offered the block before the test for content, so empty blocks and blocks with
    // zero channels reach it but stay out of the summary.
    if (dependencies_.offerDiagnosticAudio) {
        dependencies_.offerDiagnosticAudio(samples, DiagnosticAudioStream{traceID_, epoch, direction}, rate, channels,
                                           frame);
    }
    if (channels != 0 && !samples.empty()) diagnosticSummary_.observe(direction, samples, epoch, channels, frame);
    // At most one summary loop runs. It starts with the first observed block, and again after the
    // earlier loop has finished or its handle was cleared.
    if (diagnosticSummaryTask_.isValid() && !diagnosticSummaryTask_.isFinished()) return;
    // The loop holds the session weakly while it sleeps and strongly only during one round, so a
    // waiting timer doesn't keep a finished session alive.
    std::weak_ptr<MicSession> weak = weak_from_this();
    platform::Clock* clock = dependencies_.continuousClock;
    auto loop = [](std::weak_ptr<MicSession> weakSelf, platform::Clock* c) -> asio::awaitable<void> {
        for (;;) {
            // The next time is counted from the end of the previous round, so the spacing is the
            // period plus however long the summary took. A slow round delays later ones and never
            // causes a burst.
            const Instant due = c->now() + DiagnosticAudioSummary::kPeriod;
            co_await c->sleepUntil(due);
            if (co_await platform::isCancelled()) co_return;
            std::shared_ptr<MicSession> self = weakSelf.lock();
            if (!self) co_return;
            co_await self->emitDiagnosticSummary();
            // emitDiagnosticSummary may cancel the task this loop runs in. Without this second
            // check the loop would go back to sleep after its handle had been given up.
            if (co_await platform::isCancelled()) co_return;
        }
    };
    diagnosticSummaryTask_ = spawn(loop(weak, clock));
}

asio::awaitable<void> MicSession::emitDiagnosticSummary() {
    assertOnStrand("MicSession::emitDiagnosticSummary");
    // Tracing may have been switched off since the loop started. The loop then cancels itself, and
    // the handle is emptied so that observeDiagnosticAudio can start a new one with a fresh
    // summary.
    if (!audioDiagnosticsActive()) {
        diagnosticSummaryTask_.cancel();
        diagnosticSummaryTask_ = platform::Task<void>();
        diagnosticSummary_ = DiagnosticAudioSummary();
        co_return;
    }
    auto peaking = audioPipelines_->diagnosticQueuePeaks();
    std::map<std::uint64_t, std::ptrdiff_t> peaks = co_await std::move(peaking);
    // While the peaks were being fetched, finishDiagnosticAudio may have cancelled this task and
    // written the final summary. Returning here avoids another record after it. The generation is
    // applied again below because it may have changed during the same wait.
    if (co_await platform::isCancelled()) co_return;
    applyDiagnosticGeneration();
    diagnosticSummary_.setCodecQueuePeaks(peaks);
    std::optional<StateTraceRecord> summary = diagnosticSummary_.take(traceID_, diagnosticCounters_, false);
    if (summary) record(std::move(*summary));
}

void MicSession::finishDiagnosticAudio(std::optional<std::uint64_t> epoch) {
    if (!isApplication()) return;
    if (dependencies_.finishDiagnosticAudio) dependencies_.finishDiagnosticAudio(traceID_, epoch);
    applyDiagnosticGeneration();
    diagnosticSummary_.finish(epoch, diagnosticCounters_);
    // Another stream may still have open windows after this epoch is finished. The loop keeps
    // running for it, and the final summary is written only when nothing is active.
    if (diagnosticSummary_.active()) return;
    diagnosticSummaryTask_.cancel();
    diagnosticSummaryTask_ = platform::Task<void>();
    std::optional<StateTraceRecord> summary = diagnosticSummary_.take(traceID_, diagnosticCounters_, true);
    if (summary) record(std::move(*summary));
}

// MARK: - Epoch end, stop and failure

bool MicSession::gateHolds(std::uint8_t channels, std::uint64_t epoch) const {
    // This asks whether the gate currently names the epoch and doesn't use accepts(). Each channel
    // count other than 1 is looked up in the speaker gate.
    return channels == 1 ? microphoneGate_.epoch == epoch : speakerGate_.epoch == epoch;
}

bool MicSession::endSpeakerEpoch(std::optional<std::uint64_t> epoch) {
    // The cursors are read before the gate is retired, so the trace shows how far reception and
    // receipts had come when the stream ended.
    const std::uint64_t received = duplexFeedback_ ? duplexFeedback_->latestReceived : receipts_.through;
    const StateTraceFields fields{{"receivedThrough", std::to_string(received)},
                                  {"receiptSubmittedThrough", std::to_string(speakerReceiptSubmittedThrough_)}};
    const bool ended = traceSpeaker("end", epoch, StateTraceFrequency::control, fields,
                                    [epoch](SpeakerEpochGate& gate) { return gate.retire(epoch); });
    // If the gate refuses to retire, it wasn't this epoch's turn to end, and the playback state of
    // the running stream is left as it is.
    if (!ended) return false;
    stopEventPlaybackChecks();
    discardPendingPlaybackProgress();
    // A duplex feedback wake would be cancelled here; this system never schedules one.
    return true;
}

// The codec epochs are cleared first and the workers stopped later, so callbacks that fire during
// the shutdown fail their epoch checks and are dropped. Steps that belong to one direction run
// only if it matches, but the pipeline stop runs for any given epoch, even if neither field names
// it.
asio::awaitable<void> MicSession::stopAudioPipelines(std::optional<std::uint64_t> epoch) {
    assertOnStrand("MicSession::stopAudioPipelines");
    if (!epoch) co_return;
    const std::uint64_t stopped = *epoch;
    // 1. Monitors.
    if (waveform_) waveform_->clear(stopped);
    // 2.-3. The sender.
    if (txCodecEpoch_ == stopped) {
        // The retired epoch is stored before the first suspension, so it is already known while
        // the snapshot is being awaited.
        retiredTxCodecEpoch_ = stopped;
        if (verbose()) {
            auto snapshotting = audioPipelines_->snapshots();
            const std::string snapshot = co_await std::move(snapshotting);
            printConsole("[TevraCodec] epoch=" + std::to_string(stopped) + " " + snapshot);
        }
    }
    // The condition is tested again because the verbose snapshot suspends, and another call may
    // have replaced the sender meanwhile. Merging the two blocks could clear the sender of a newer
    // epoch.
    if (txCodecEpoch_ == stopped) {
        txCodecEpoch_.reset();
        confirmedCodecEpoch_.reset();
        txCodecConfiguration_.reset();
        if (duplexFeedback_) {
            duplexFeedback_->lastUplinkSubmission.reset();
            duplexFeedback_->timelyUplinkIntervals = 0;
            scheduleDuplexFeedback();
        }
    }
    // 4. The receiver and its receipts.
    if (rxCodecEpoch_ == stopped) {
        rxCodecEpoch_.reset();
        // A late codecReady naming a stopped receive epoch is a stale message too, not a protocol fault.
        retiredRxCodecEpoch_ = stopped;
        // The receipt task is moved out and an empty handle is left behind, so the schedule no
        // longer refers to the old task while it winds down.
        platform::Task<void> receiptTask = std::move(receipts_.task);
        receipts_.task = platform::Task<void>();
        receiptTask.cancel();
        // The cancelled receipt task is awaited until it ends. rxCodecEpoch_ is already empty, so
        // a receipt step that resumes in between finds its epoch gone and sends no further
        // receipt.
        co_await endDuplexFeedback(std::move(receiptTask));
    }
    // 5.
    traceCodec("stop.begin", stopped, std::nullopt, StateTraceOutcome::begin);
    // 6. Inline roles.
    co_await stopInlineMicrophoneSender(stopped);
    co_await stopInlineSpeakerReceiver(stopped);
    // 7. Pipelines.
    auto stopping = audioPipelines_->stop(stopped);
    co_await std::move(stopping);
    // 8. Evidence.
    if (speakerSubmitEvidence_ && speakerSubmitEvidence_->rowCount() > 0) speakerSubmitEvidence_->publish();
    // Evidence is published only after the pipelines have stopped, and an empty table is skipped.
    if (speakerProcessedEvidence_ && speakerProcessedEvidence_->rowCount() > 0) speakerProcessedEvidence_->publish();
    if (speakerReceiveEvidence_ && speakerReceiveEvidence_->rowCount() > 0) speakerReceiveEvidence_->publish();
    // 9. The media channel.
    if (mediaEpoch_ == stopped) {
        // The epoch is cleared before the channel is stopped, so datagrams that arrive during the
        // stop are refused by receiveSpeakerDatagram.
        mediaEpoch_.reset();
        auto closing = speakerMedia_->stop(stopped);
        co_await std::move(closing);
    }
    // 10.-11.
    finishDiagnosticAudio(stopped);
    traceCodec("stop.end", stopped, std::nullopt, StateTraceOutcome::end);
}

void MicSession::pipelineFailed(std::uint64_t epoch, std::uint8_t channels, std::string reason) {
    assertOnStrand("MicSession::pipelineFailed");
    // The first failure of an epoch wins. Sender and receiver can share an epoch and both report,
    // but the stop sequence and the user's message should come once.
    if (codecFailureEpoch_ == epoch) return;
    if (txCodecEpoch_ != epoch && rxCodecEpoch_ != epoch) return;
    // A failure that arrives after the gate was closed or moved on concerns a stream that has
    // already ended, so it is ignored.
    if (!gateHolds(channels, epoch)) return;
    traceCodec("pipeline.failed", epoch, channels, StateTraceOutcome::failed);
    // This is set before the handling is spawned. Otherwise a second report could get in before
    // the spawned work had started.
    codecFailureEpoch_ = epoch;
    std::weak_ptr<MicSession> weak = weak_from_this();
    auto handling = [](std::weak_ptr<MicSession> w, std::uint64_t e, std::uint8_t c,
                       std::string r) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = w.lock();
        if (!self) co_return;
        co_await self->handlePipelineFailure(e, c, std::move(r));
    };
    // The handling runs as its own task because it stops the pipelines, while the reporter may be
    // one of the workers being stopped.
    spawn(handling(weak, epoch, channels, std::move(reason)));
}

asio::awaitable<void> MicSession::handlePipelineFailure(std::uint64_t epoch, std::uint8_t channels, std::string reason) {
    assertOnStrand("MicSession::handlePipelineFailure");
    // The epoch may have ended between the spawn and this point, so the conditions of
    // pipelineFailed are checked once more before a stop is sent.
    if ((txCodecEpoch_ != epoch && rxCodecEpoch_ != epoch) || !gateHolds(channels, epoch)) co_return;
    ControlMessage stop;
    stop.kind = channels == 1 ? ControlMessage::Kind::stop : ControlMessage::Kind::speakerStop;
    stop.session = epoch;
    stop.reason = reason;
    stop.audioFailed = true;
    if (channels == 1) {
        // The microphone gate is retired before the first suspension, so no further packets of
        // this epoch are admitted while the stop handler runs. The speaker gate isn't retired in
        // this method: its stop goes through onSpeakerControl.
        traceMicrophone("end", epoch, StateTraceFrequency::control, [](MicrophoneEpochGate& gate) { gate.retire(); });
        auto stopped = handlers_.onStop;
        co_await onMainAsync(stopped);
        // A failed send is ignored because the connection may be what broke. The local shutdown
        // and the report to the user must still take place.
        try {
            co_await sendBody(stop, 0);
        } catch (...) {
        }
    } else {
        // The two attempts are separate, so an error in the local handler doesn't keep the peer
        // from hearing about the stop.
        try {
            auto forwarding = handlers_.onSpeakerControl(stop);
            co_await std::move(forwarding);
        } catch (...) {
        }
        try {
            co_await sendBody(stop, 0);
        } catch (...) {
        }
    }
    // The pipelines stop only after the stop message was attempted, and the failure is announced
    // only after they have stopped, so a handler that starts a new stream doesn't meet the old
    // one.
    co_await stopAudioPipelines(epoch);
    {
        auto failed = handlers_.onAudioFailure;
        // Handler and reason are copied into the call because it runs on the main thread and not
        // on the session's strand.
        auto call = [failed, reason] { return failed(reason); };
        co_await onMainAsync(std::move(call));
    }
    auto status = handlers_.onStatus;
    auto show = [status, reason] { status("音频流水线已停止：" + reason); };
    co_await onMain(std::move(show));
}

// MARK: - Progress intake and datagram hosts

std::optional<SessionRouteHosts> MicSession::progressHosts() const {
    return connection_ ? connection_->routeHosts() : std::nullopt;
}

std::optional<std::uint32_t> MicSession::boundedSpeakerReceiveInterface(const platform::NetworkHost& local,
                                                                        const platform::NetworkHost& peer) const {
    // An empty result means that no interface is imposed. Fragmented media, the peer platform, the
    // runtime switch and a live connection must all agree before the current path is examined.
    if (!negotiated_.supportsSpeakerFragmentedMedia || remotePlatform_ != AudioPeerPlatform::mac) return std::nullopt;
    if (!dependencies_.boundedSpeakerDatagramReceive()) return std::nullopt;
    if (!connection_) return std::nullopt;
    return boundedReceiveInterface(connection_->currentPath(), local, peer);
}

asio::awaitable<void> MicSession::receiveProgressDatagram(SpeakerProgressSnapshot snapshot) {
    assertOnStrand("MicSession::receiveProgressDatagram");
    if (!pairingReady() || !negotiated_.supportsProgressDatagrams) co_return;
    const std::uint64_t epoch = snapshot.epoch;
    if (!traceSpeaker("datagram.admission", epoch, StateTraceFrequency::frequent, {},
                      [epoch](SpeakerEpochGate& gate) { return gate.accepts(epoch); })) {
        co_return;
    }
    // Datagrams can arrive late, twice or out of order, so only values from the cursor up to the
    // sent mark count. With a cursor of 480 and 960 frames sent, 240 is dropped as old and 1200 as
    // impossible, while a repeated 480 passes and changes nothing.
    if (snapshot.playedFrames < progressCursor_ || snapshot.playedFrames > sentSpeakerFrames_) co_return;
    progressCursor_ = snapshot.playedFrames;
    ControlMessage progress;
    progress.kind = ControlMessage::Kind::speakerProgress;
    progress.session = epoch;
    progress.playedFrames = snapshot.playedFrames;
    // The snapshot is turned into the same control message that reports progress, so the handler
    // needs no second path. An error in the handler is ignored and doesn't end the stream.
    try {
        auto forwarding = handlers_.onSpeakerControl(std::move(progress));
        co_await std::move(forwarding);
    } catch (...) {
    }
}

// MARK: - Receiving side of the speaker stream

void MicSession::acknowledgeSpeakerAdmission(const ALACAudioPacket& packet) {
    assertOnStrand("MicSession::acknowledgeSpeakerAdmission");
    const std::uint64_t epoch = packet.epoch;
    // Receipts need the peer's support, an open gate and a receiver on the same epoch. If one is
    // missing, the packet is left unacknowledged and no error is raised.
    if (!negotiated_.supportsSpeakerReceipts || !speakerGate_.accepts(epoch) || rxCodecEpoch_ != epoch) return;
    // Duplex feedback is never eligible in this system (nothing marks an epoch), so receipts pace every packet.
    const std::uint64_t end = packet.frameIndex + packet.frameCount;
    std::weak_ptr<MicSession> weak = weak_from_this();
    // The schedule calls this later from its own task, so it holds the session weakly and hops to
    // the strand. An empty result gives it no next check.
    SpeakerReceiptSchedule::SendStep send =
        [weak, epoch](std::uint64_t after) -> asio::awaitable<std::optional<SpeakerReceiptSchedule::Check>> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return std::nullopt;
        auto step = [](std::shared_ptr<MicSession> s, std::uint64_t e,
                       std::uint64_t a) -> asio::awaitable<std::optional<SpeakerReceiptSchedule::Check>> {
            co_return co_await s->sendSpeakerReceipt(e, a);
        };
        auto running = step(self, epoch, after);
        co_return co_await self->onStrand(std::move(running));
    };
    SpeakerReceiptSchedule::FailureStep failed = [weak, epoch](std::exception_ptr error) -> asio::awaitable<void> {
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        auto step = [](std::shared_ptr<MicSession> s, std::uint64_t e, std::string reason) -> asio::awaitable<void> {
            // The epoch is tested again on the strand, because the failure may be delivered after
            // the stream ended. The 2 selects the speaker gate. pipelineFailed can be called
            // directly here because it spawns the shutdown itself.
            if (s->speakerGate_.accepts(e) && s->rxCodecEpoch_ == e) s->pipelineFailed(e, 2, std::move(reason));
            co_return;
        };
        auto running = step(self, epoch, localizedDescription(error));
        co_await self->onStrand(std::move(running));
    };
    receipts_.admit(end, negotiated_.supportsCombinedSpeakerFeedback, std::move(send), std::move(failed), strand(),
                    *dependencies_.continuousClock);
}

ReceiptState MicSession::receiptState() const {
    // The state is a snapshot that includes the time since the last progress, so it is built anew
    // for each decision and not kept across a suspension.
    ReceiptState state;
    state.cursor = receipts_.through;
    state.submittedThrough = speakerReceiptSubmittedThrough_;
    state.combinedFeedback = negotiated_.supportsCombinedSpeakerFeedback;
    state.adaptiveChecks = usesAdaptiveSpeakerReceiptChecks_;
    // The elapsed time stays unset until playback progress has been submitted, which tells "never"
    // apart from "just now".
    if (speakerProgressSubmittedAt_) state.sinceProgress = dependencies_.continuousClock->now() - *speakerProgressSubmittedAt_;
    return state;
}

bool MicSession::needsStandaloneSpeakerReceipt(std::uint64_t after) const {
    return needsStandaloneReceipt(receiptState(), after);
}

asio::awaitable<std::optional<SpeakerReceiptSchedule::Check>> MicSession::sendSpeakerReceipt(std::uint64_t epoch,
                                                                                             std::uint64_t after) {
    assertOnStrand("MicSession::sendSpeakerReceipt");
    auto current = [this, epoch] { return speakerGate_.accepts(epoch) && rxCodecEpoch_ == epoch; };
    if (!current()) co_return std::nullopt;
    // No pending playback progress exists in this system, so none is flushed before the receipt.
    if (!needsStandaloneSpeakerReceipt(after)) co_return SpeakerReceiptSchedule::Check{after, receiptCheckDelay(receiptState())};
    // Cancellation is checked right before the message is built. Since that check is awaited, the
    // epoch and the need for a receipt are both tested again after it.
    co_await platform::checkCancellation();
    if (!current()) co_return std::nullopt;
    if (!needsStandaloneSpeakerReceipt(after)) co_return SpeakerReceiptSchedule::Check{after, receiptCheckDelay(receiptState())};
    ControlMessage receipt;
    receipt.kind = ControlMessage::Kind::speakerReceipt;
    receipt.session = epoch;
    receipt.receivedThrough = receipts_.through;
    // The acknowledged position is kept because the cursor can advance while the send is
    // suspended. If 960 was sent and the cursor has since reached 1200, the next check still
    // starts from 960 and sees the newer frames as unacknowledged.
    const std::uint64_t through = receipts_.through;
    co_await sendBody(std::move(receipt), 0);
    if (!current()) co_return std::nullopt;
    co_return SpeakerReceiptSchedule::Check{through, receiptCheckDelay(receiptState())};
}

void MicSession::recordSpeakerFeedbackSubmission(std::optional<std::uint64_t> receivedThrough, bool includesPlayback) {
    // The maximum keeps a message with an older position from lowering the mark, which would cause
    // frames to be acknowledged again.
    if (receivedThrough) speakerReceiptSubmittedThrough_ = std::max(speakerReceiptSubmittedThrough_, *receivedThrough);
    if (includesPlayback) speakerProgressSubmittedAt_ = dependencies_.continuousClock->now();
}

void MicSession::recordSubmittedControlFeedback(const ControlMessage& message) {
    const auto kind = message.kind.value();
    if (kind != ControlMessage::Kind::speakerReceipt && kind != ControlMessage::Kind::speakerProgress) return;
    // Progress counts as combined only if that was negotiated and a played position is present.
    // Plain progress is counted as a write, but its receivedThrough is ignored and the progress
    // time isn't refreshed.
    const bool combined = kind == ControlMessage::Kind::speakerProgress &&
                          negotiated_.supportsCombinedSpeakerFeedback && message.playedFrames.has_value();
    std::optional<std::uint64_t> receivedThrough;
    if (kind == ControlMessage::Kind::speakerReceipt || combined) receivedThrough = message.receivedThrough;
    ++standaloneSpeakerFeedbackWrites_;
    // A duplex feedback record would take the submission here; this system never creates one.
    recordSpeakerFeedbackSubmission(receivedThrough, combined);
}

// The receipt position rides along only when it is news: with 480 submitted and a cursor of 720
// the message carries 720, while with equal values the field stays untouched. The submitted mark
// isn't raised here, because that happens in recordSubmittedControlFeedback.
void MicSession::prepareCombinedPlaybackProgress(ControlMessage& message, std::optional<std::uint64_t> epoch,
                                                 std::optional<std::uint64_t> played) {
    (void)played;
    // No pending playback progress exists in this system, so only the receipt cursor is merged.
    if (epoch && rxCodecEpoch_ == epoch && speakerReceiptSubmittedThrough_ < receipts_.through) {
        message.receivedThrough = receipts_.through;
    }
}

asio::awaitable<void> MicSession::receiveSpeakerDatagram(ALACAudioPacket packet) {
    assertOnStrand("MicSession::receiveSpeakerDatagram");
    const std::uint64_t epoch = packet.epoch;
    // The receiver must be prepared as well as the media channel. Datagrams that arrive before
    // prepareAudioReceiver has finished are dropped.
    if (!pairingReady() || mediaEpoch_ != epoch || !speakerGate_.accepts(epoch) || rxCodecEpoch_ != epoch) co_return;
    // The packet's own number is replaced by a count of admitted arrivals. If the second of three
    // datagrams is lost, the others get 0 and 1, and the loss shows only in the jump of
    // frameIndex.
    packet.sequence = mediaReceiveSequence_++;
    std::exception_ptr failure;
    try {
        auto receiving = audioPipelines_->receive(std::move(packet));
        co_await std::move(receiving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) pipelineFailed(epoch, 2, localizedDescription(failure));
}

// The message is taken by reference so that the media port can be filled in, and the caller must
// keep it alive until this coroutine has finished. The start message itself isn't sent here.
asio::awaitable<void> MicSession::sendSpeakerStart(ControlMessage& message) {
    assertOnStrand("MicSession::sendSpeakerStart");
    if (!pairingReady() || !negotiated_.supportsSpeaker || !message.session) throw MicError("扬声器会话已结束");
    const std::uint64_t epoch = *message.session;
    // Opening the gate is also the test for a running stream. It comes before the resets below, so
    // a refused second start leaves the receipt state of the active stream as it was.
    if (!traceSpeaker("begin", epoch, StateTraceFrequency::control, {},
                      [epoch](SpeakerEpochGate& gate) { return gate.open(epoch); })) {
        throw MicError("已有扬声器会话");
    }
    receipts_.resetCursor();
    speakerReceiptSubmittedThrough_ = 0;
    speakerProgressSubmittedAt_.reset();
    // The setting is read once per stream, so changing it in the middle of an epoch doesn't alter
    // how that epoch's receipts are checked.
    usesAdaptiveSpeakerReceiptChecks_ =
        negotiated_.supportsCombinedSpeakerFeedback &&
        platform::UserDefaults::standard().boolForKey("enableAdaptiveSpeakerReceiptChecks");
    if (!negotiated_.supportsSpeakerMediaDatagrams) co_return;

    const std::optional<SessionRouteHosts> hosts = progressHosts();
    std::exception_ptr failure;
    // The error is stored and not thrown, so missing endpoints and a failed preparation share the
    // clean-up at the end, which has to close the gate opened above.
    if (!hosts || !progressSecret_) failure = std::make_exception_ptr(MicError("媒体数据报缺少已配对端点"));
    if (!failure) {
        const bool windows = remotePlatform_ == AudioPeerPlatform::windows;
        SpeakerMediaChannel::ReceiverRequest request;
        request.epoch = epoch;
        request.exporter = *progressSecret_;
        request.local = platform::NetworkHost::parse(hosts->local);
        request.peer = platform::NetworkHost::parse(hosts->peer);
        request.ingressPacketCapacity = windows ? 88 : 12;
        request.includePeerToPeer = !windows;
        request.fragmented = negotiated_.supportsSpeakerFragmentedMedia;
        request.boundedInterface = boundedSpeakerReceiveInterface(request.local, request.peer);
        std::weak_ptr<MicSession> weak = weak_from_this();
        request.onPacket = [weak](ALACAudioPacket packet) -> asio::awaitable<void> {
            std::shared_ptr<MicSession> self = weak.lock();
            if (!self) co_return;
            auto receiving = self->receiveSpeakerDatagram(std::move(packet));
            co_await self->onStrand(std::move(receiving));
        };
        // The epoch is set before the receiver is prepared, because packets may come in before
        // that call returns. The local numbering starts again at 0 with it.
        mediaEpoch_ = epoch;
        mediaReceiveSequence_ = 0;
        try {
            auto preparing = speakerMedia_->prepareReceiver(std::move(request));
            message.mediaPort = co_await std::move(preparing);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) co_return;
    // No half-open datagram epoch: the gate closes again and the start is not sent.
    if (mediaEpoch_ == epoch) mediaEpoch_.reset();
    // The gate must be closed before the error is rethrown, or each later start would be refused
    // because a speaker session already exists.
    traceSpeaker("end", epoch, StateTraceFrequency::control, {},
                 [epoch](SpeakerEpochGate& gate) { return gate.retire(epoch); });
    std::rethrow_exception(failure);
}

// No pending playback progress, duplex feedback record or event playback check is ever created in this system;
// these operations find nothing to do.
void MicSession::discardPendingPlaybackProgress() {}
void MicSession::stopEventPlaybackChecks() {}
void MicSession::scheduleDuplexFeedback() {}

asio::awaitable<void> MicSession::endDuplexFeedback(platform::Task<void> after) {
    eligibleDuplexFeedback_.reset();
    duplexFeedback_.reset();
    // The task was normally cancelled just before, so it is expected to end with an exception,
    // which is swallowed. Only its completion matters to the caller.
    if (after.isValid()) {
        try {
            co_await after.value();
        } catch (...) {
        }
    }
}

// No inline microphone sender or inline speaker receiver is ever started in this system.
asio::awaitable<void> MicSession::stopInlineMicrophoneSender(std::optional<std::uint64_t> epoch) {
    (void)epoch;
    co_return;
}

asio::awaitable<void> MicSession::stopInlineSpeakerReceiver(std::optional<std::uint64_t> epoch) {
    (void)epoch;
    co_return;
}

} // namespace jorvale
