// The pure decisions of the session's audio streams: block lengths and encoder options, receiver admission,
// codec lines, the epoch gate traces and the bounded receive interface.
#include "Shared/Networking/SessionAudioRules.h"

#include <gtest/gtest.h>

#include "Shared/Networking/SessionDatagramHosts.h"
#include "Shared/Pipeline/ALACCodec.h"

namespace jorvale {
namespace {

using D = ALACBlockDuration;

// Base for both choice tables. Each row edits a fresh copy, so a row states only what differs. The
// sending and the negotiated block length are separate fields: the 20 ms sender row changes only
// the first, the "longer than negotiated" receiver row only the second.
NegotiatedCapabilities thirtyMillisecondPeer() {
    NegotiatedCapabilities n;
    n.supportsALAC = true;
    n.sendingALACBlockDuration = D::thirtyMilliseconds;
    n.negotiatedALACBlockDuration = D::thirtyMilliseconds;
    n.supportsSpeakerReceipts = true;
    n.supportsSpeakerDeadline = true;
    return n;
}

// One case of chooseAudioSender. The expected value lists the block length and then three flags,
// which the rows set in the order uncompressed, residual, inline.
struct SenderRow {
    const char* name;
    // Runs on default switches and the 30 ms peer just before the call, so it must make every
    // change the row's name speaks of.
    std::function<void(NegotiatedCapabilities&, SessionSwitches&)> setup;
    std::optional<std::uint64_t> duplexEpoch;
    std::uint8_t channels;
    AudioSenderChoice expected;
};

// Length and flags are settled together, so most rows come in near pairs that differ in one input.
// Uncompressed needs a duplex epoch, the switch on and no media datagrams. Losing it does not
// bring back the 30 ms length: aligned stereo without a duplex epoch still uses 1280 blocks.
TEST(SessionAudioRulesTests, SenderBlockLengthAndEncoderOptions) {
    const std::vector<SenderRow> rows{
        {"stereo duplex, 30 ms session, stream route: uncompressed", [](auto&, auto&) {}, 7, 2,
         {D::thirtyMilliseconds, true, false, false}},
        {"same with media datagrams: compressed",
         [](auto& n, auto&) { n.supportsSpeakerMediaDatagrams = true; }, 7, 2, {D::thirtyMilliseconds, false, false, false}},
        {"no duplex epoch: compressed", [](auto&, auto&) {}, std::nullopt, 2, {D::thirtyMilliseconds, false, false, false}},
        {"switch off: compressed", [](auto&, auto& s) { s.uncompressedDuplexALACEnabled = false; }, 7, 2,
         {D::thirtyMilliseconds, false, false, false}},
        {"20 ms session: compressed",
         [](auto& n, auto&) { n.sendingALACBlockDuration = D::twentyMilliseconds; }, 7, 2,
         {D::twentyMilliseconds, false, false, false}},
        {"mono is uncompressed too, at the session's own block", [](auto&, auto&) {}, 7, 1,
         {D::thirtyMilliseconds, true, false, false}},
        {"aligned 1280 blocks with residual", [](auto& n, auto& s) {
             // Both settings are needed here: the capability moves the block from 30 ms to 1280
             // frames, and the switch turns on the second flag.
             n.supportsAlignedSpeakerBlocks = true;
             s.stereoResidualSpeakerALACEnabled = true;
         }, 7, 2, {D::speakerAligned1280, true, true, false}},
        {"residual needs stereo", [](auto& n, auto& s) {
             // The same settings as the row before, but with one channel. The residual flag drops,
             // and so does the 1280 length, which falls back to the session's 30 ms; uncompressed
             // stays on.
             n.supportsAlignedSpeakerBlocks = true;
             s.stereoResidualSpeakerALACEnabled = true;
         }, 7, 1, {D::thirtyMilliseconds, true, false, false}},
        {"shorter duplex length wins over 1280", [](auto& n, auto&) {
             // Both lengths are on offer and the negotiated 20 ms one is taken, which is 960
             // frames at 48,000 Hz instead of 1280.
             n.supportsAlignedSpeakerBlocks = true;
             n.negotiatedShorterDuplexSpeakerDuration = D::twentyMilliseconds;
         }, 7, 2, {D::twentyMilliseconds, true, false, false}},
        {"inline encoding on 1280 blocks", [](auto& n, auto& s) {
             n.supportsAlignedSpeakerBlocks = true;
             s.speakerInlineEncodingEnabled = true;
         }, 7, 2, {D::speakerAligned1280, true, false, true}},
        {"inline encoding on the shorter duplex length", [](auto& n, auto& s) {
             // Aligned blocks stay off here, which shows that inline encoding depends on a short
             // block and not on the 1280 length itself.
             n.negotiatedShorterDuplexSpeakerDuration = D::twentyMilliseconds;
             s.speakerInlineEncodingEnabled = true;
         }, 7, 2, {D::twentyMilliseconds, true, false, true}},
        {"inline needs receipts", [](auto& n, auto& s) {
             // Only the receipts differ from the first inline row, so only the last flag may
             // change; length and uncompressed stay as they were.
             n.supportsAlignedSpeakerBlocks = true;
             n.supportsSpeakerReceipts = false;
             s.speakerInlineEncodingEnabled = true;
         }, 7, 2, {D::speakerAligned1280, true, false, false}},
        {"inline needs uncompressed", [](auto& n, auto& s) {
             // Without a duplex epoch the uncompressed flag goes, and inline encoding goes with it
             // although its own switch is on.
             n.supportsAlignedSpeakerBlocks = true;
             s.speakerInlineEncodingEnabled = true;
         }, std::nullopt, 2, {D::speakerAligned1280, false, false, false}},
        {"inline is off with the residual", [](auto& n, auto& s) {
             // With both switches on the residual wins. A change that let the two flags be true
             // together would break this row.
             n.supportsAlignedSpeakerBlocks = true;
             s.speakerInlineEncodingEnabled = true;
             s.stereoResidualSpeakerALACEnabled = true;
         }, 7, 2, {D::speakerAligned1280, true, true, false}},
        {"inline never on 30 ms blocks", [](auto&, auto& s) { s.speakerInlineEncodingEnabled = true; }, 7, 2,
         {D::thirtyMilliseconds, true, false, false}},
    };
    // Capabilities and switches are built anew for each row; otherwise a switch set by one row
    // would leak into those after it.
    for (const SenderRow& row : rows) {
        NegotiatedCapabilities n = thirtyMillisecondPeer();
        SessionSwitches s;
        row.setup(n, s);
        // A soft expectation, so one wrong row does not hide the others, and the row's name tells
        // which one failed.
        EXPECT_EQ(chooseAudioSender(n, s, row.duplexEpoch, row.channels), row.expected) << row.name;
    }
}

// Makes the stream configuration a receiver is asked to admit. It comes from a real encoder where
// one exists, so cookie and frame count agree with the codec name.
AudioCodecConfiguration configurationFor(D duration, std::uint8_t channels, std::uint32_t rate = 48'000) {
    // Speaker-only lengths take this path in stereo and the other lengths in both layouts: 1280
    // with two channels and 10 ms with one return here, 1280 with one channel goes on.
    if (!duration.isSpeakerOnly() || channels == 2) {
        return ALACCodec::makeEncoder(rate, channels, duration)->configuration();
    }
    // Speaker-only lengths have stereo encoders only: a mono configuration naming one is made by hand.
    AudioCodecConfiguration configuration = ALACCodec::makeEncoder(rate, channels, D::tenMilliseconds)->configuration();
    // Only the codec name and the frame count are replaced, for instance 480 by 1280 at 48,000 Hz.
    // The rest, the cookie included, stays that of the 10 ms encoder.
    configuration.codec = std::string(duration.rawValue());
    configuration.packetFrames = duration.frameCount(rate);
    return configuration;
}

// One case of chooseAudioReceiver. Duration and channels also build the configuration, so these
// two always agree with it; the rate is the one argument a row can set against it.
struct ReceiverRow {
    const char* name;
    std::function<void(NegotiatedCapabilities&)> setup;
    D duration;
    std::uint8_t channels;
    // The configuration is built at the default 48,000 Hz whatever stands here, so 44,100 yields a
    // mismatch between argument and configuration.
    std::uint32_t rateArgument;
    // Of the two epochs the rows vary only presence: 3 and 9 are arbitrary numbers, and an empty
    // value means no such epoch is open.
    std::optional<std::uint64_t> duplexEpoch;
    std::optional<std::uint64_t> mediaEpoch;
    // Empty means that the configuration is refused.
    std::optional<AudioReceiverChoice> expected;
};

// Admission and gap policy come back as one value, so a row checks both at once. The 448-frame
// rows show that a shorter duplex length needs an exact match and an open duplex epoch: 512 is
// refused when 448 was negotiated.
TEST(SessionAudioRulesTests, ReceiverFormatAdmissionAndGapPolicy) {
    // The three values rows can expect: three policy flags, then the channel count. The third flag
    // follows the microphone deadline in mono. It stays off in stereo, although the base peer
    // supports the speaker deadline.
    const AudioReceiverChoice mono{{false, false, false}, 1};
    const AudioReceiverChoice monoDeadline{{false, false, true}, 1};
    const AudioReceiverChoice stereo{{true, true, false}, 2};
    const auto none = std::optional<AudioReceiverChoice>();
    const std::vector<ReceiverRow> rows{
        {"10 ms mono within the negotiated 30 ms", [](auto&) {}, D::tenMilliseconds, 1, 48'000, {}, {}, mono},
        {"mono with microphone deadline allows gaps",
         [](auto& n) { n.supportsMicrophoneDeadline = true; }, D::thirtyMilliseconds, 1, 48'000, {}, {}, monoDeadline},
        {"rate argument differs", [](auto&) {}, D::tenMilliseconds, 1, 44'100, {}, {}, none},
        {"no ALAC", [](auto& n) { n.supportsALAC = false; }, D::tenMilliseconds, 1, 48'000, {}, {}, none},
        {"longer than negotiated",
         [](auto& n) { n.negotiatedALACBlockDuration = D::tenMilliseconds; }, D::twentyMilliseconds, 1, 48'000, {}, {},
         none},
        {"stereo 30 ms speaker receiver", [](auto&) {}, D::thirtyMilliseconds, 2, 48'000, {}, {}, stereo},
        {"1280 stereo with aligned blocks",
         [](auto& n) { n.supportsAlignedSpeakerBlocks = true; }, D::speakerAligned1280, 2, 48'000, {}, {}, stereo},
        {"1280 without aligned blocks", [](auto&) {}, D::speakerAligned1280, 2, 48'000, {}, {}, none},
        {"1280 while a media datagram epoch is open",
         [](auto& n) { n.supportsAlignedSpeakerBlocks = true; }, D::speakerAligned1280, 2, 48'000, {}, 9, none},
        {"1280 mono", [](auto& n) { n.supportsAlignedSpeakerBlocks = true; }, D::speakerAligned1280, 1, 48'000, {}, {},
         none},
        {"448 negotiated in duplex",
         [](auto& n) { n.negotiatedShorterDuplexSpeakerDuration = D::speaker448; }, D::speaker448, 2, 48'000, 3, {},
         stereo},
        {"448 without a duplex epoch",
         [](auto& n) { n.negotiatedShorterDuplexSpeakerDuration = D::speaker448; }, D::speaker448, 2, 48'000, {}, {},
         none},
        {"512 when 448 was negotiated",
         [](auto& n) { n.negotiatedShorterDuplexSpeakerDuration = D::speaker448; }, D::speaker512, 2, 48'000, 3, {},
         none},
    };
    for (const ReceiverRow& row : rows) {
        NegotiatedCapabilities n = thirtyMillisecondPeer();
        row.setup(n);
        const AudioCodecConfiguration configuration = configurationFor(row.duration, row.channels);
        // The two epochs have the same type, so swapping them would still compile; the duplex
        // epoch goes first, the media epoch second.
        EXPECT_EQ(chooseAudioReceiver(n, row.duplexEpoch, row.mediaEpoch, configuration, row.rateArgument, row.channels),
                  row.expected)
            << row.name;
    }
    // A configuration that is not valid is refused even when everything else fits.
    NegotiatedCapabilities n = thirtyMillisecondPeer();
    // Starts from the configuration that the first row admits, so the emptied cookie is the only
    // reason left for the refusal.
    AudioCodecConfiguration broken = configurationFor(D::tenMilliseconds, 1);
    broken.cookie.clear();
    EXPECT_FALSE(chooseAudioReceiver(n, {}, {}, broken, 48'000, 1));
}

// The lines are compared as whole strings, so a renamed, moved or newly added field fails here.
// Whoever reads these logs by their text depends on the same wording.
TEST(SessionAudioRulesTests, CodecLines) {
    const AudioCodecConfiguration stereo = configurationFor(D::speakerAligned1280, 2);
    // Between the two sender calls the uncompressed and the inline flag both change, and with them
    // "serial" becomes "split" and "true" becomes "false". Codec name and packetFrames stay, as
    // they come from the configuration.
    EXPECT_EQ(senderCodecLine(42, stereo, 48'000, 2, {D::speakerAligned1280, true, false, true}),
              "[TevraCodec] tx epoch=42 codec=alac-s24-spk1280 rate=48000 channels=2 packetFrames=1280 delivery=serial "
              "uncompressed=true");
    EXPECT_EQ(senderCodecLine(42, stereo, 48'000, 2, {D::speakerAligned1280, false, false, false}),
              "[TevraCodec] tx epoch=42 codec=alac-s24-spk1280 rate=48000 channels=2 packetFrames=1280 delivery=split "
              "uncompressed=false");
    // The receiving line has no "uncompressed" field, and its delivery reads "split". The 480
    // frames are 10 ms at 48,000 Hz.
    EXPECT_EQ(receiverCodecLine(7, configurationFor(D::tenMilliseconds, 1), 48'000, 1),
              "[TevraCodec] rx epoch=7 codec=alac-s24-t10 rate=48000 channels=1 packetFrames=480 delivery=split");
}

// MARK: - Gate traces

struct SpeakerTraceRow {
    const char* name;
    // The epoch opened before the traced operation; empty leaves the gate closed.
    std::optional<std::uint64_t> held;
    std::string event;
    std::optional<std::uint64_t> epoch;
    bool verbose;
    bool sinkLive;
    // What the operation itself returned. It is kept apart from the outcome because a quiet
    // refusal returns false and leaves no record.
    bool expectedResult;
    std::optional<StateTraceOutcome> expectedOutcome;  // absent: no record
    std::string expectedReason;
    // The gate's epoch after the operation. A refused begin or end has to leave the old one in
    // place.
    std::optional<std::uint64_t> heldAfter;
};

// The rows fix three rules. A change of the gate is recorded even when tracing is quiet, an
// operation that changes nothing is recorded only when verbose, and a sink that is not live
// suppresses the record but not the operation.
TEST(SessionAudioRulesTests, SpeakerGateTraces) {
    using O = StateTraceOutcome;
    const std::vector<SpeakerTraceRow> rows{
        {"begin on a closed gate", {}, "begin", 5, false, true, true, O::transition, "", 5},
        {"second begin, verbose", 5, "begin", 6, true, true, false, O::ignored, "guardOrDuplicate", 5},
        {"second begin, quiet", 5, "begin", 6, false, true, false, {}, "", 5},
        {"end of another epoch, verbose", 5, "end", 4, true, true, false, O::ignored, "guardOrDuplicate", 5},
        {"end without an epoch", 5, "end", {}, true, true, false, O::ignored, "guardOrDuplicate", 5},
        {"end of the held epoch", 5, "end", 5, false, true, true, O::transition, "", {}},
        {"reset of an open gate", 5, "reset", {}, false, true, true, O::transition, "", {}},
        {"reset of a closed gate, verbose", {}, "reset", {}, true, true, true, O::accepted, "", {}},
        {"reset of a closed gate, quiet", {}, "reset", {}, false, true, true, {}, "", {}},
        {"packet admission, quiet, admitted", 5, "packet.admission", 5, false, true, true, {}, "", 5},
        {"packet admission, quiet, refused", 5, "packet.admission", 6, false, true, false, {}, "", 5},
        {"packet admission, verbose", 5, "packet.admission", 5, true, true, true, O::accepted, "", 5},
        {"datagram admission, verbose, refused", 5, "datagram.admission", 6, true, true, false, O::ignored,
         "guardOrDuplicate", 5},
        {"sink not live: the change still happens", {}, "begin", 8, true, false, true, {}, "", 8},
    };
    for (const SpeakerTraceRow& row : rows) {
        SpeakerEpochGate gate;
        // Fatal on failure: had the gate not opened, the row would run from a closed gate and test
        // something else.
        if (row.held) {
            ASSERT_TRUE(gate.open(*row.held));
        }
        const std::string event = row.event;
        const std::optional<std::uint64_t> epoch = row.epoch;
        std::function<bool(SpeakerEpochGate&)> operation = [event, epoch](SpeakerEpochGate& g) {
            // Dereferences the epoch, so a begin row must carry one. The end row without an epoch
            // is allowed, because retire takes the optional as it is.
            if (event == "begin") return g.open(*epoch);
            if (event == "end") return g.retire(epoch);
            // reset returns nothing, so true is supplied here. That is why a verbose reset of a
            // closed gate is expected as accepted and not as ignored.
            if (event == "reset") {
                g.reset();
                return true;
            }
            // Both admission events end up here. accepts only judges, so heldAfter equals held in
            // those rows.
            return g.accepts(epoch);
        };
        const GateTraceSettings settings{row.verbose, row.sinkLive, "conn"};
        // Derived from the event name: packet and datagram admissions are frequent; begin, end and
        // reset are control events. The record must carry the same value on.
        const StateTraceFrequency frequency =
            event.find("admission") != std::string::npos ? StateTraceFrequency::frequent : StateTraceFrequency::control;
        SpeakerGateTrace traced =
            traceSpeakerGate(gate, event, epoch, frequency, {{"extra", "1"}}, operation, event == "reset", settings);
        EXPECT_EQ(traced.result, row.expectedResult) << row.name;
        // Result and state are checked before the record, so rows that expect no record still test
        // the operation.
        EXPECT_EQ(gate.epoch, row.heldAfter) << row.name;
        // Must be fatal, because the lines below dereference both optionals.
        ASSERT_EQ(traced.record.has_value(), row.expectedOutcome.has_value()) << row.name;
        if (!traced.record) continue;
        const StateTraceRecord& r = *traced.record;
        EXPECT_EQ(r.machine, "speaker.epoch") << row.name;
        EXPECT_EQ(r.event, event) << row.name;
        EXPECT_EQ(r.outcome, *row.expectedOutcome) << row.name;
        EXPECT_EQ(r.reason, row.expectedReason) << row.name;
        EXPECT_EQ(r.frequency, frequency) << row.name;
        EXPECT_EQ(r.context.connectionID, std::optional<std::string>("conn")) << row.name;
        // The context names the epoch that was asked for, not the one held. For the verbose second
        // begin it is 6, while the activeEpoch field below says 5.
        EXPECT_EQ(r.context.epoch, epoch ? std::optional<std::string>(std::to_string(*epoch)) : std::nullopt) << row.name;
        EXPECT_EQ(r.fields.at("extra"), "1") << row.name;
        // Read after the operation: the end of epoch 5 is recorded with "none", a successful begin
        // of 5 with "5".
        EXPECT_EQ(r.fields.at("activeEpoch"), gate.epoch ? std::to_string(*gate.epoch) : "none") << row.name;
    }
    // The record of a begin reads from "inactive" to "active.5".
    SpeakerEpochGate gate;
    SpeakerGateTrace traced = traceSpeakerGate(gate, "begin", 5, StateTraceFrequency::control, {},
                                               [](SpeakerEpochGate& g) { return g.open(5); }, false, {false, true, "c"});
    ASSERT_TRUE(traced.record);
    EXPECT_EQ(traced.record->from, "inactive");
    EXPECT_EQ(traced.record->to, "active.5");
}

// One gate is carried through epoch 7, then 8, then closed, then closed again, so the order of the
// steps matters. Unlike the speaker gate, a second begin here replaces the open epoch.
TEST(SessionAudioRulesTests, MicrophoneGateTraces) {
    const GateTraceSettings quiet{false, true, "conn"};
    const GateTraceSettings verbose{true, true, "conn"};
    MicrophoneEpochGate gate;
    gate.open(7, 48'000);
    // The operation gives no outcome of its own. The transition expected below therefore has to
    // come from the gate's state before and after it.
    auto begin8 = [](MicrophoneEpochGate& g) -> std::optional<StateTraceOutcome> {
        g.open(8, 44'100);
        return std::nullopt;
    };
    std::optional<StateTraceRecord> record = traceMicrophoneGate(gate, "begin", 8, StateTraceFrequency::control, begin8, quiet);
    EXPECT_EQ(gate.epoch, std::optional<std::uint64_t>(8));
    // The replaced epoch is remembered, so that its late packets can be told from those of an
    // unknown epoch.
    EXPECT_EQ(gate.retiredEpoch, std::optional<std::uint64_t>(7));
    EXPECT_EQ(gate.rate, std::optional<std::uint32_t>(44'100));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, StateTraceOutcome::transition);
    // The rate is part of the state text, so from and to show a change of rate as well as a change
    // of epoch.
    EXPECT_EQ(record->from, "active.7.rate=48000");
    EXPECT_EQ(record->to, "active.8.rate=44100");
    EXPECT_EQ(record->fields.at("retiredEpoch"), "7");

    auto end = [](MicrophoneEpochGate& g) -> std::optional<StateTraceOutcome> {
        g.retire();
        return std::nullopt;
    };
    // No epoch is passed, which is why the record's context has none, although epoch 8 was the one
    // that closed.
    record = traceMicrophoneGate(gate, "end", std::nullopt, StateTraceFrequency::control, end, quiet);
    EXPECT_EQ(gate.epoch, std::nullopt);
    EXPECT_EQ(gate.rate, std::nullopt);
    // Closing moves 8 into the retired place, and 7 is no longer held there.
    EXPECT_EQ(gate.retiredEpoch, std::optional<std::uint64_t>(8));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fields.at("activeEpoch"), "none");
    EXPECT_FALSE(record->context.epoch);

    // An end of a closed gate changes nothing: quiet runs record nothing, verbose ones an accepted record.
    EXPECT_FALSE(traceMicrophoneGate(gate, "end", std::nullopt, StateTraceFrequency::control, end, quiet));
    record = traceMicrophoneGate(gate, "end", std::nullopt, StateTraceFrequency::control, end, verbose);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, StateTraceOutcome::accepted);
}

// One packet judged by the gate. The admission has three answers where the speaker gate has two,
// and the record may be absent for any of them but a rejection.
struct AdmissionRow {
    const char* name;
    std::uint64_t epoch;
    std::uint32_t rate;
    bool verbose;
    bool sinkLive;
    MicrophoneEpochGate::Admission expected;
    std::optional<StateTraceOutcome> recorded;
    std::string reason;
};

// A rejection is recorded even when quiet and even with a sink that is not live; accepted and
// retired packets are recorded only when verbose. The reason depends on the mode too: a quiet
// rejection says "invalidEpochOrFormat", a verbose one has an empty reason.
TEST(SessionAudioRulesTests, MicrophonePacketAdmissionTraces) {
    using A = MicrophoneEpochGate::Admission;
    using O = StateTraceOutcome;
    const std::vector<AdmissionRow> rows{
        {"current", 8, 48'000, false, true, A::accepted, {}, ""},
        {"current, verbose", 8, 48'000, true, true, A::accepted, O::accepted, ""},
        {"current epoch at another rate", 8, 44'100, false, true, A::rejected, O::rejected, "invalidEpochOrFormat"},
        {"rejected while the sink is not live still goes to the logger", 9, 48'000, false, false, A::rejected,
         O::rejected, "invalidEpochOrFormat"},
        {"retired, quiet", 7, 48'000, false, true, A::retired, {}, ""},
        {"retired, verbose", 7, 48'000, true, true, A::retired, O::ignored, "guardOrDuplicate"},
        {"unknown epoch, verbose", 9, 48'000, true, true, A::rejected, O::rejected, ""},
    };
    for (const AdmissionRow& row : rows) {
        MicrophoneEpochGate gate;
        // Opening 7 and then 8 gives all three kinds of epoch for the rows: 8 is current, 7 is
        // retired and 9 was never opened.
        gate.open(7, 48'000);
        gate.open(8, 48'000);
        MicrophoneAdmissionTrace traced = traceMicrophoneAdmission(gate, row.epoch, row.rate,
                                                                   StateTraceFrequency::frequent,
                                                                   {row.verbose, row.sinkLive, "conn"});
        EXPECT_EQ(traced.admission, row.expected) << row.name;
        ASSERT_EQ(traced.record.has_value(), row.recorded.has_value()) << row.name;
        if (!traced.record) continue;
        EXPECT_EQ(traced.record->outcome, *row.recorded) << row.name;
        EXPECT_EQ(traced.record->reason, row.reason) << row.name;
        // Refusals of a faulty peer are frequent, so the logger folds their repeats.
        EXPECT_EQ(traced.record->frequency, StateTraceFrequency::frequent) << row.name;
        EXPECT_EQ(traced.record->context.epoch, std::optional<std::string>(std::to_string(row.epoch))) << row.name;
        EXPECT_EQ(traced.record->context.connectionID, std::optional<std::string>("conn")) << row.name;
        EXPECT_EQ(traced.record->machine, "microphone.epoch") << row.name;
        EXPECT_EQ(traced.record->event, "packet.admission") << row.name;
        // The quiet records here are the rejections. They carry no extra fields, which the verbose
        // ones are not held to.
        if (!row.verbose) {
            EXPECT_TRUE(traced.record->fields.empty()) << row.name;
            // A judgement leaves the gate as it was: from and to are both its state.
            EXPECT_EQ(traced.record->from, gate.traceState()) << row.name;
            EXPECT_EQ(traced.record->to, gate.traceState()) << row.name;
        }
    }
}

// MARK: - Receipts of the receiving side

struct ReceiptRow {
    const char* name;
    ReceiptState state;
    // Only needsStandaloneReceipt sees this value; the check delay depends on the state alone.
    std::uint64_t after;
    bool standalone;
    Duration delay;
};

// Each state goes through both functions, so a row shows whether a receipt is due now and how long
// to wait before looking again. The two answers are independent: "no combined feedback" is due,
// the adaptive row without it is not, and both wait 10 ms.
TEST(SessionAudioRulesTests, StandaloneReceiptsAndCheckDelays) {
    using ms = Duration;
    // Positional, and the two counters have the same type: first the cursor reached, then what was
    // already submitted, so their difference is what waits for a receipt.
    auto state = [](std::uint64_t cursor, std::uint64_t submitted, bool combined, bool adaptive,
                    std::optional<Duration> since) { return ReceiptState{cursor, submitted, combined, adaptive, since}; };
    // With combined feedback 10 ms old, 1,919 waiting frames are held back and 1,920 are sent. At
    // 25 ms, 10 frames are enough. In adaptive mode the delay is 25 ms after progress 5 ms old and
    // 15 ms after progress 20 ms old.
    const std::vector<ReceiptRow> rows{
        {"nothing new", state(1'440, 1'440, true, false, {}), 0, false, ms::milliseconds(15)},
        {"covered by `after`", state(1'440, 0, false, false, {}), 1'440, false, ms::milliseconds(10)},
        {"no combined feedback", state(1'440, 0, false, false, ms::milliseconds(1)), 0, true, ms::milliseconds(10)},
        {"combined, no progress submitted yet", state(1, 0, true, false, {}), 0, true, ms::milliseconds(15)},
        {"combined, progress 10 ms ago, 1919 waiting", state(1'919, 0, true, false, ms::milliseconds(10)), 0, false,
         ms::milliseconds(15)},
        {"combined, progress 10 ms ago, 1920 waiting", state(1'920, 0, true, false, ms::milliseconds(10)), 0, true,
         ms::milliseconds(15)},
        {"combined, progress 25 ms ago", state(10, 0, true, false, ms::milliseconds(25)), 0, true, ms::milliseconds(15)},
        {"adaptive, progress 5 ms ago", state(10, 0, true, true, ms::milliseconds(5)), 0, false, ms::milliseconds(25)},
        {"adaptive, progress 20 ms ago", state(10, 0, true, true, ms::milliseconds(20)), 0, false, ms::milliseconds(15)},
        {"adaptive without combined feedback", state(10, 10, false, true, ms::milliseconds(5)), 0, false,
         ms::milliseconds(10)},
        {"after a receipt for 1440, cursor at 1440", state(1'440, 1'440, true, false, ms::milliseconds(1)), 0, false,
         ms::milliseconds(15)},
    };
    for (const ReceiptRow& row : rows) {
        EXPECT_EQ(needsStandaloneReceipt(row.state, row.after), row.standalone) << row.name;
        EXPECT_EQ(receiptCheckDelay(row.state), row.delay) << row.name;
    }
}

// MARK: - Bounded receive interface

struct InterfaceRow {
    const char* name;
    std::vector<platform::NetworkInterface> interfaces;
    platform::NetworkPath::Status status;
    // Put on the local host only; the peer host keeps whatever parsing its address gave it.
    std::optional<std::uint32_t> localIndex;
    // Empty means that receiving is bound to no particular interface.
    std::optional<std::uint32_t> expected;
};

// A result needs exactly one candidate. Two that qualify are ambiguous unless the local host names
// one, and a cellular or other interface beside a good one rules out both. A host index that
// matches nothing in the path gives no result instead of the only candidate.
TEST(SessionAudioRulesTests, BoundedReceiveInterface) {
    using T = platform::NetworkInterfaceType;
    // The last value is the interface index, and it is what the function returns: 3 for this one.
    // The device names matter as well, since a Wi-Fi interface called "xyz0" is refused.
    const platform::NetworkInterface wifi{"wlp2s0", T::wifi, 3};
    const platform::NetworkInterface wired{"enp0s31f6", T::wiredEthernet, 2};
    const platform::NetworkInterface eth{"eth0", T::wiredEthernet, 4};
    const platform::NetworkInterface cellular{"wwan0", T::cellular, 5};
    const platform::NetworkInterface other{"tun0", T::other, 6};
    const platform::NetworkInterface loopback{"lo", T::loopback, 1};
    const auto satisfied = platform::NetworkPath::Status::satisfied;
    const std::vector<InterfaceRow> rows{
        {"one Wi-Fi interface", {wifi}, satisfied, {}, 3u},
        {"one wired interface", {eth}, satisfied, {}, 4u},
        {"two that qualify, hosts without interface", {wifi, wired}, satisfied, {}, {}},
        {"two that qualify, the local host names one", {wifi, wired}, satisfied, 2u, 2u},
        {"a cellular interface in use", {wifi, cellular}, satisfied, {}, {}},
        {"an interface of type other in use", {wired, other}, satisfied, {}, {}},
        {"loopback only", {loopback}, satisfied, {}, {}},
        {"host names another interface", {wifi}, satisfied, 9u, {}},
        {"unsatisfied path", {wifi}, platform::NetworkPath::Status::unsatisfied, {}, {}},
        {"Wi-Fi type without a device name", {{"xyz0", T::wifi, 7}}, satisfied, {}, {}},
    };
    for (const InterfaceRow& row : rows) {
        platform::NetworkPath path;
        path.status = row.status;
        path.availableInterfaces = row.interfaces;
        // The address text carries no interface, so the row's index is set afterwards, and an
        // empty one is set just the same.
        platform::NetworkHost local = platform::NetworkHost::parse("192.168.1.2");
        local.interfaceIndex = row.localIndex;
        const platform::NetworkHost peer = platform::NetworkHost::parse("192.168.1.3");
        EXPECT_EQ(boundedReceiveInterface(path, local, peer), row.expected) << row.name;
    }
    // Without a path there is nothing to choose from, so the answer is empty whatever the hosts
    // are.
    EXPECT_FALSE(boundedReceiveInterface(std::nullopt, platform::NetworkHost::parse("::1"),
                                         platform::NetworkHost::parse("::1")));
}

} // namespace
} // namespace jorvale
