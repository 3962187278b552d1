#pragma once
// The decisions of the session's audio streams that depend only on negotiated values and switches: which ALAC
// block length and encoder options a send pipeline gets, whether a peer's codec configuration may open a
// receive pipeline and with which gap policy, the codec console lines, and the trace records of the two epoch
// gates. Pure functions of their inputs; callable from any thread.
//
// 1. Nothing here reads a clock, a switch of the process or the trace sink: the session passes the verbose flag
//    and whether the trace sink is live, and records what it is handed.
// 2. The gate helpers run the caller's operation on the gate in place exactly once and return its result with
//    the record to write, if any.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Pipeline/ALACReceiveTimeline.h"
#include "Shared/Protocol/ALACBlockDuration.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"
#include "Shared/Protocol/MicrophoneEpochGate.h"
#include "Shared/Protocol/SpeakerEpochGate.h"

namespace jorvale {

// How a send pipeline of one epoch encodes.
struct AudioSenderChoice {
    ALACBlockDuration duration = ALACBlockDuration::legacy;
    bool encodesUncompressed = false;
    bool usesStereoResidual = false;
    bool inlineEncoding = false;

    bool operator==(const AudioSenderChoice&) const = default;
};

// How a receive pipeline of one epoch admits its timeline, and the channel count its failures are reported with.
struct AudioReceiverChoice {
    ALACGapPolicy gaps;
    std::uint8_t failureChannels = 1;

    bool operator==(const AudioReceiverChoice&) const = default;
};

// One channel is the microphone stream, two the speaker stream.
AudioSenderChoice chooseAudioSender(const NegotiatedCapabilities& negotiated, const SessionSwitches& switches,
                                    std::optional<std::uint64_t> duplexEpoch, std::uint8_t channels);

// Nothing when the configuration was not negotiated or does not match the stream ("ALAC格式未协商或不一致").
std::optional<AudioReceiverChoice> chooseAudioReceiver(const NegotiatedCapabilities& negotiated,
                                                       std::optional<std::uint64_t> duplexEpoch,
                                                       std::optional<std::uint64_t> mediaEpoch,
                                                       const AudioCodecConfiguration& configuration, std::uint32_t rate,
                                                       std::uint8_t channels);

// "[TevraCodec] tx epoch=… codec=… rate=… channels=… packetFrames=… delivery=serial|split uncompressed=…".
std::string senderCodecLine(std::uint64_t epoch, const AudioCodecConfiguration& configuration, std::uint32_t rate,
                            std::uint8_t channels, const AudioSenderChoice& choice);
// "[TevraCodec] rx epoch=… codec=… rate=… channels=… packetFrames=… delivery=split".
std::string receiverCodecLine(std::uint64_t epoch, const AudioCodecConfiguration& configuration, std::uint32_t rate,
                              std::uint8_t channels);

// The receiving side's receipts. A receipt goes out on its own when frames beyond `max(after, submitted)` are
// unreceipted and either progress reports do not carry receipts, none was submitted yet, the last one is 25 ms
// or more old, or 1,920 frames or more wait.
struct ReceiptState {
    std::uint64_t cursor = 0;             // received through
    std::uint64_t submittedThrough = 0;   // highest receipt submitted
    bool combinedFeedback = false;        // progress reports may carry a receipt
    bool adaptiveChecks = false;
    std::optional<Duration> sinceProgress;  // since the last progress report that counted as feedback
};
inline constexpr Duration kCombinedReceiptWait = Duration::milliseconds(25);
inline constexpr std::uint64_t kCombinedReceiptFrames = 1'920;
bool needsStandaloneReceipt(const ReceiptState& state, std::uint64_t after);
// The delay until the receipt schedule's next check.
Duration receiptCheckDelay(const ReceiptState& state);

// What the gate traces depend on besides the gate.
struct GateTraceSettings {
    bool verbose = false;
    // The trace sink takes records (log mode on, or a console that is not quiet).
    bool sinkLive = false;
    // The connection's trace identifier; it must outlive the settings (a session passes its own).
    std::string_view connectionID;
};

struct SpeakerGateTrace {
    bool result = false;
    std::optional<StateTraceRecord> record;
};

// "speaker.epoch": `operation` opens, retires or admits; `isReset` marks the unconditional close, whose
// outcome is accepted (transition when it closed an open gate).
SpeakerGateTrace traceSpeakerGate(SpeakerEpochGate& gate, std::string_view event, std::optional<std::uint64_t> epoch,
                                  StateTraceFrequency frequency, const StateTraceFields& fields,
                                  const std::function<bool(SpeakerEpochGate&)>& operation, bool isReset,
                                  const GateTraceSettings& settings);

// "microphone.epoch": `operation` changes or judges the gate and answers the outcome its result maps to, or
// nothing when the caller has no outcome rule (accepted).
std::optional<StateTraceRecord> traceMicrophoneGate(
    MicrophoneEpochGate& gate, std::string_view event, std::optional<std::uint64_t> epoch,
    StateTraceFrequency frequency, const std::function<std::optional<StateTraceOutcome>(MicrophoneEpochGate&)>& operation,
    const GateTraceSettings& settings);

// The admission of one received microphone packet, traced as "packet.admission" at the frequency given: a
// rejected packet is recorded even when the sink is not live (the trace logger gates it), with reason
// "invalidEpochOrFormat".
struct MicrophoneAdmissionTrace {
    MicrophoneEpochGate::Admission admission = MicrophoneEpochGate::Admission::rejected;
    std::optional<StateTraceRecord> record;
};
MicrophoneAdmissionTrace traceMicrophoneAdmission(MicrophoneEpochGate& gate, std::uint64_t epoch, std::uint32_t rate,
                                                  StateTraceFrequency frequency, const GateTraceSettings& settings);

} // namespace jorvale
