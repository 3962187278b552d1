/*
 * Turns negotiated capabilities, switches and epochs into the choices for the audio streams, and
 * wraps gate operations so that they yield trace records. The sender choice builds up in steps,
 * each flag depending on those before it, while the receiver choice rejects a configuration at the
 * first mismatch. The receipt helpers decide from one state snapshot whether a receipt goes out
 * alone and when to look again. The trace helpers read the gate's state before and after the
 * operation and build strings only where a record may result. No state is kept between calls.
 */
#include "Shared/Networking/SessionAudioRules.h"

#include <algorithm>

namespace jorvale {

namespace {

StateTraceRecord gateRecord(std::string machine, std::string_view event, std::string from, std::string to,
                            StateTraceOutcome outcome, std::string reason, std::optional<std::uint64_t> epoch,
                            StateTraceFields fields, StateTraceFrequency frequency, const GateTraceSettings& settings) {
    StateTraceContext context;
    // Copied into the record, which therefore does not depend on the lifetime of the view in the
    // settings.
    context.connectionID = std::string(settings.connectionID);
    if (epoch) context.epoch = std::to_string(*epoch);
    return StateTraceRecord(std::move(machine), std::string(event), std::move(from), std::move(to), outcome,
                            std::move(reason), std::move(context), std::move(fields), frequency, std::nullopt);
}

// These outcomes are kept in a microphone record even when the gate's state changed; the others
// are then replaced by transition.
bool isFailureOutcome(StateTraceOutcome outcome) {
    return outcome == StateTraceOutcome::rejected || outcome == StateTraceOutcome::cancelled ||
           outcome == StateTraceOutcome::failed;
}

} // namespace

AudioSenderChoice chooseAudioSender(const NegotiatedCapabilities& negotiated, const SessionSwitches& switches,
                                    std::optional<std::uint64_t> duplexEpoch, std::uint8_t channels) {
    AudioSenderChoice choice;
    // Only the two-channel stream can get a length of its own. The uncompressed rule below still
    // tests the negotiated 30 ms length, so a speaker stream shortened to 10 ms in duplex can
    // qualify.
    choice.duration = channels == 2 ? SessionCapabilities::speakerSendDuration(negotiated, duplexEpoch)
                                    : negotiated.sendingALACBlockDuration;
    // Uncompressed blocks only where the stream runs on the session connection with 30 ms blocks in duplex.
    choice.encodesUncompressed = switches.uncompressedDuplexALACEnabled && duplexEpoch.has_value() &&
                                 negotiated.sendingALACBlockDuration == ALACBlockDuration::thirtyMilliseconds &&
                                 !negotiated.supportsSpeakerMediaDatagrams;
    // Needs the 1280 length, so a shorter duplex length rules it out even with its switch on.
    choice.usesStereoResidual = choice.encodesUncompressed && channels == 2 &&
                                choice.duration == ALACBlockDuration::speakerAligned1280 &&
                                switches.stereoResidualSpeakerALACEnabled;
    // Either of the two special speaker lengths will do. With 10 ms negotiated as the shorter
    // duplex length and chosen above, the second test makes this true.
    const bool speakerLength =
        choice.duration == ALACBlockDuration::speakerAligned1280 ||
        (negotiated.negotiatedShorterDuplexSpeakerDuration &&
         choice.duration == *negotiated.negotiatedShorterDuplexSpeakerDuration);
    // Excludes the stereo residual. At the 1280 length with the other conditions met, turning the
    // residual switch on therefore turns inline encoding off.
    choice.inlineEncoding = channels == 2 && switches.speakerInlineEncodingEnabled &&
                            negotiated.supportsSpeakerReceipts && choice.encodesUncompressed &&
                            !choice.usesStereoResidual && speakerLength;
    return choice;
}

std::optional<AudioReceiverChoice> chooseAudioReceiver(const NegotiatedCapabilities& negotiated,
                                                       std::optional<std::uint64_t> duplexEpoch,
                                                       std::optional<std::uint64_t> mediaEpoch,
                                                       const AudioCodecConfiguration& configuration, std::uint32_t rate,
                                                       std::uint8_t channels) {
    if (!negotiated.supportsALAC || !configuration.isValid()) return std::nullopt;
    // The configuration must describe the very stream being opened, not just be valid in itself.
    if (configuration.rate != rate || configuration.channels != channels) return std::nullopt;
    const std::optional<ALACBlockDuration> duration = ALACBlockDuration::fromRawValue(configuration.codec);
    if (!duration) return std::nullopt;
    // The three special speaker lengths are refused for a one-channel stream and whenever a media
    // epoch is present.
    const bool speakerOnlyRule = channels == 2 && !mediaEpoch.has_value();
    switch (duration->value()) {
    case ALACBlockDuration::speaker448:
    case ALACBlockDuration::speaker512:
        // An empty negotiated value compares unequal to any length, so this also refuses the case
        // where no shorter length was agreed.
        if (negotiated.negotiatedShorterDuplexSpeakerDuration != *duration || !duplexEpoch) return std::nullopt;
        if (!speakerOnlyRule) return std::nullopt;
        break;
    // Unlike the 448 and 512 lengths, this one does not need a duplex epoch.
    case ALACBlockDuration::speakerAligned1280:
        if (!negotiated.supportsAlignedSpeakerBlocks || !speakerOnlyRule) return std::nullopt;
        break;
    // The remaining lengths, including 10 and 20 ms, are judged against the general negotiated
    // length and not against the shorter duplex one.
    default:
        if (!negotiated.negotiatedALACBlockDuration.allows(*duration)) return std::nullopt;
        break;
    }
    AudioReceiverChoice choice;
    choice.failureChannels = channels;
    // A stream gets only the gap rules of its own direction; the other flags keep the defaults of
    // the gap policy.
    if (channels == 2) {
        choice.gaps.allowTimelineGaps = negotiated.supportsSpeakerDeadline;
        choice.gaps.extendedRecovery = negotiated.supportsSpeakerReceipts;
    } else if (channels == 1) {
        choice.gaps.allowMicrophoneGaps = negotiated.supportsMicrophoneDeadline;
    }
    return choice;
}

std::string senderCodecLine(std::uint64_t epoch, const AudioCodecConfiguration& configuration, std::uint32_t rate,
                            std::uint8_t channels, const AudioSenderChoice& choice) {
    // std::to_string promotes the 8-bit channel count to int, so two channels print as "2" and not
    // as a control character.
    return "[TevraCodec] tx epoch=" + std::to_string(epoch) + " codec=" + configuration.codec +
           " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
           " packetFrames=" + std::to_string(configuration.packetFrames) +
           " delivery=" + (choice.inlineEncoding ? "serial" : "split") +
           " uncompressed=" + (choice.encodesUncompressed ? "true" : "false");
}

std::string receiverCodecLine(std::uint64_t epoch, const AudioCodecConfiguration& configuration, std::uint32_t rate,
                              std::uint8_t channels) {
    return "[TevraCodec] rx epoch=" + std::to_string(epoch) + " codec=" + configuration.codec +
           " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
           " packetFrames=" + std::to_string(configuration.packetFrames) + " delivery=split";
}

// Example with combined feedback: cursor 5000, submittedThrough 3000 and after 3500 give a base of
// 3500 and 1500 waiting frames. At 10 ms since progress that is false; at 25 ms, or with the
// cursor at 5420 (1920 frames), it is true.
bool needsStandaloneReceipt(const ReceiptState& state, std::uint64_t after) {
    const std::uint64_t base = std::max(after, state.submittedThrough);
    // Besides ending the call when nothing is waiting, this keeps the unsigned subtraction at the
    // end from wrapping.
    if (base >= state.cursor) return false;
    if (!state.combinedFeedback || !state.sinceProgress) return true;
    if (*state.sinceProgress >= kCombinedReceiptWait) return true;
    return state.cursor - base >= kCombinedReceiptFrames;
}

// The fixed delay is 15 ms with combined feedback and 10 ms without. Adaptive checks stretch only
// the combined case, to between 15 and 30 ms: 5 ms since progress gives 25 ms, while 20 ms gives
// 10 and is raised to 15.
Duration receiptCheckDelay(const ReceiptState& state) {
    if (!state.adaptiveChecks || !state.sinceProgress) {
        return state.combinedFeedback ? Duration::milliseconds(15) : Duration::milliseconds(10);
    }
    if (!state.combinedFeedback) return Duration::milliseconds(10);
    // A negative elapsed time counts as zero, which caps the delay at 30 ms.
    const Duration elapsed = std::max(*state.sinceProgress, Duration());
    return std::max(Duration::milliseconds(15), Duration::milliseconds(30) - elapsed);
}

SpeakerGateTrace traceSpeakerGate(SpeakerEpochGate& gate, std::string_view event, std::optional<std::uint64_t> epoch,
                                  StateTraceFrequency frequency, const StateTraceFields& fields,
                                  const std::function<bool(SpeakerEpochGate&)>& operation, bool isReset,
                                  const GateTraceSettings& settings) {
    SpeakerGateTrace trace;
    // Per packet outside verbose runs: one comparison, no strings.
    if (!settings.verbose && event == "packet.admission") {
        trace.result = operation(gate);
        return trace;
    }
    if (!settings.sinkLive) {
        trace.result = operation(gate);
        return trace;
    }
    // Must be read before the operation, which may change the gate; comparing the two states is
    // what detects a transition.
    std::string from = gate.traceState();
    trace.result = operation(gate);
    std::string to = gate.traceState();
    StateTraceOutcome outcome = isReset || trace.result ? StateTraceOutcome::accepted : StateTraceOutcome::ignored;
    // A state change outranks the result, so even an operation that returned false is recorded as
    // a transition.
    if (from != to) outcome = StateTraceOutcome::transition;
    // Ignored operations and resets of an already closed gate leave the state alone and thus reach
    // the trace only in verbose runs.
    if (!settings.verbose && from == to) return trace;
    StateTraceFields merged = gate.traceFields();
    // The caller's fields replace gate fields of the same key.
    for (const auto& [key, value] : fields) merged[key] = value;
    trace.record = gateRecord("speaker.epoch", event, std::move(from), std::move(to), outcome,
                              outcome == StateTraceOutcome::ignored ? "guardOrDuplicate" : "", epoch, std::move(merged),
                              frequency, settings);
    return trace;
}

std::optional<StateTraceRecord> traceMicrophoneGate(
    MicrophoneEpochGate& gate, std::string_view event, std::optional<std::uint64_t> epoch,
    StateTraceFrequency frequency, const std::function<std::optional<StateTraceOutcome>(MicrophoneEpochGate&)>& operation,
    const GateTraceSettings& settings) {
    if (!settings.verbose && event == "packet.admission") {
        std::string from = gate.traceState();
        const std::optional<StateTraceOutcome> rule = operation(gate);
        // An empty outcome also differs from rejected, so an operation without a rule yields no
        // record here.
        if (rule != StateTraceOutcome::rejected) return std::nullopt;
        return gateRecord("microphone.epoch", event, std::move(from), gate.traceState(), StateTraceOutcome::rejected,
                          "invalidEpochOrFormat", epoch, {}, frequency, settings);
    }
    if (!settings.sinkLive) {
        (void)operation(gate);
        return std::nullopt;
    }
    std::string from = gate.traceState();
    StateTraceOutcome outcome = operation(gate).value_or(StateTraceOutcome::accepted);
    std::string to = gate.traceState();
    const bool changed = from != to;
    // Outside verbose runs an unchanged gate is still recorded when the operation failed; only
    // accepted and ignored results are dropped.
    if (settings.verbose || changed) {
        if (!isFailureOutcome(outcome) && changed) outcome = StateTraceOutcome::transition;
    } else if (outcome == StateTraceOutcome::accepted || outcome == StateTraceOutcome::ignored) {
        return std::nullopt;
    }
    return gateRecord("microphone.epoch", event, std::move(from), std::move(to), outcome,
                      outcome == StateTraceOutcome::ignored ? "guardOrDuplicate" : "", epoch, gate.traceFields(),
                      frequency, settings);
}

MicrophoneAdmissionTrace traceMicrophoneAdmission(MicrophoneEpochGate& gate, std::uint64_t epoch, std::uint32_t rate,
                                                  StateTraceFrequency frequency, const GateTraceSettings& settings) {
    MicrophoneAdmissionTrace trace;
    // Per packet outside verbose runs: the judgement alone (it leaves the gate as it was), strings only for a
    // rejected packet.
    if (!settings.verbose) {
        trace.admission = gate.admission(epoch, rate);
        if (MicrophoneEpochGate::traceOutcome(trace.admission) == StateTraceOutcome::rejected) {
            const std::string state = gate.traceState();
            trace.record = gateRecord("microphone.epoch", "packet.admission", state, state, StateTraceOutcome::rejected,
                                      "invalidEpochOrFormat", epoch, {}, frequency, settings);
        }
        return trace;
    }
    // The lambda stores the admission as a side effect. traceMicrophoneGate() runs it on each of
    // its paths, so the admission is set even when no record comes back.
    trace.record = traceMicrophoneGate(
        gate, "packet.admission", epoch, frequency,
        [&](MicrophoneEpochGate& g) -> std::optional<StateTraceOutcome> {
            trace.admission = g.admission(epoch, rate);
            return MicrophoneEpochGate::traceOutcome(trace.admission);
        },
        settings);
    return trace;
}

} // namespace jorvale
