// The speaker sender's plain values and the watchdog's decisions.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Apps/macOS/Audio/SpeakerSenderValues.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {
namespace {

Duration ms(std::int64_t v) { return Duration::milliseconds(v); }

// The table is flat: three rows (step deadline, progress freshness, stall limit) of three classes
// (good, typical, constrained). The single lookups below land on positions 0, 5 and 7, one in each
// row and each column, so swapped rows or columns would show.
TEST(SpeakerTimingTableTest, NineValuesRowByRowInLinkClassOrder) {
    const std::array<Duration, 9> expected{ms(1'500), ms(2'250), ms(3'500), ms(90),    ms(200),
                                           ms(450),   ms(1'200), ms(2'000), ms(3'000)};
    EXPECT_EQ(SpeakerTimingTable::kValues, expected);
    EXPECT_EQ(SpeakerTimingTable::stepDeadline(LinkQuality::good), ms(1'500));
    EXPECT_EQ(SpeakerTimingTable::progressFreshness(LinkQuality::constrained), ms(450));
    EXPECT_EQ(SpeakerTimingTable::stallLimit(LinkQuality::typical), ms(2'000));
}

// The score is the integer mean of the samples, and both limits are inclusive: 80 is still good
// and 45 still typical. With too few samples the class is typical, however good they are.
TEST(SpeakerLinkClassTest, ScoresAndSampleCounts) {
    struct Row {
        const char* name;
        std::vector<int> samples;
        LinkQuality expected;
    };
    // The sums sit right at the limits: 400 / 5 = 80, 399 / 5 = 79.8 cut to 79, and 134 / 3 =
    // 44.67 cut to 44. Rounding to nearest would move the last two into the better class. The rows
    // with three samples also show that three are enough for a verdict.
    const std::vector<Row> rows{
        {"no samples", {}, LinkQuality::typical},
        {"two excellent samples are too few", {100, 100}, LinkQuality::typical},
        {"score exactly 80", {100, 75, 75, 75, 75}, LinkQuality::good},
        {"score 79 (truncated mean)", {100, 75, 75, 75, 74}, LinkQuality::typical},
        {"score exactly 45", {45, 45, 45}, LinkQuality::typical},
        {"score 44", {45, 45, 44}, LinkQuality::constrained},
        {"lost probes", {0, 0, 0}, LinkQuality::constrained},
    };
    for (const auto& row : rows) {
        LinkQualityMonitor monitor;
        monitor.samples = row.samples;
        EXPECT_EQ(speakerLinkClass(monitor), row.expected) << row.name;
    }
}

// Forcing constrained and releasing it each take two evaluations, so a single late report does not
// flip the class back and forth.
TEST(SpeakerLinkGradingTest, StrikesForceAndReleaseConstrained) {
    // Measured class good throughout; trouble is a stale progress report.
    SpeakerLinkGrading grading;
    auto step = [&](bool trouble) {
        SpeakerLinkGrading::Input input;
        input.measured = LinkQuality::good;
        // The good class allows a progress age of 90 ms, so 90 and 91 lie on either side of the
        // limit.
        input.progressAge = trouble ? ms(91) : ms(90);
        auto result = grading.evaluate(input);
        EXPECT_EQ(result.trouble, trouble);
        // The strikes travel in the returned state. Without this assignment each step would start
        // again from none, and the second troubled one could not force the class.
        grading = result.next;
        return result.quality;
    };
    EXPECT_EQ(step(true), LinkQuality::good) << "one troubled evaluation keeps the measured class";
    EXPECT_EQ(step(true), LinkQuality::constrained) << "two in a row force constrained";
    EXPECT_EQ(step(false), LinkQuality::constrained) << "one clean evaluation keeps it";
    EXPECT_EQ(step(false), LinkQuality::good) << "the second releases it";
    EXPECT_EQ(grading.strikes, 0);
    EXPECT_EQ(step(true), LinkQuality::good);
    EXPECT_EQ(step(false), LinkQuality::good) << "floor stays at good with one strike gone";
}

// Apart from the measured class, each row changes as little as possible from a calm input, so a
// failing row points at one sign of trouble.
TEST(SpeakerLinkGradingTest, TroubleSigns) {
    struct Row {
        const char* name;
        LinkQuality measured;
        std::int64_t ageMS;
        bool observing;
        std::uint64_t discarded;
        std::uint64_t sent;
        bool trouble;
    };
    // Discards count from a tenth of the sent frames on: 96 of 960 is trouble, 95 is not. One
    // discard with nothing sent counts too, while no discards with nothing sent does not, so zero
    // discards need a case of their own: a bare "at least a tenth" would hold for 0 of 0.
    const std::vector<Row> rows{
        {"fresh, nothing else", LinkQuality::typical, 200, false, 0, 0, false},
        {"older than the measured class allows", LinkQuality::typical, 201, false, 0, 0, true},
        {"constrained class allows 450 ms", LinkQuality::constrained, 450, false, 0, 0, false},
        {"credit shortage observed", LinkQuality::good, 0, true, 0, 0, true},
        {"one discarded frame and nothing sent", LinkQuality::good, 0, false, 1, 0, true},
        {"a tenth of the sent frames discarded", LinkQuality::good, 0, false, 96, 960, true},
        {"less than a tenth discarded", LinkQuality::good, 0, false, 95, 960, false},
        {"no discards", LinkQuality::good, 0, false, 0, 960, false},
    };
    for (const auto& row : rows) {
        SpeakerLinkGrading::Input input;
        input.measured = row.measured;
        input.progressAge = ms(row.ageMS);
        input.observingCreditShortage = row.observing;
        input.discardDelta = row.discarded;
        input.sentDelta = row.sent;
        // A new grading for each row keeps strikes of earlier rows out of the result.
        EXPECT_EQ(SpeakerLinkGrading{}.evaluate(input).trouble, row.trouble) << row.name;
    }
}

// The wake time is the earliest of three deadlines: the stall limit counted from the last
// progress, the next evaluation and the next metrics. Each of the last three cases makes a
// different one win.
TEST(SpeakerWatchdogRulesTest, StallThresholdMessageAndWake) {
    for (auto q : {LinkQuality::good, LinkQuality::typical, LinkQuality::constrained}) {
        // With the first argument true the limit is 5 s for each class; with false it comes from
        // the timing table.
        EXPECT_EQ(SpeakerWatchdogRules::stallThreshold(true, q), Duration::seconds(5)) << q;
        EXPECT_EQ(SpeakerWatchdogRules::stallThreshold(false, q), SpeakerTimingTable::stallLimit(q)) << q;
    }
    EXPECT_EQ(SpeakerWatchdogRules::stallMessage(true, false), "iPhone 音频接收额度持续停滞");
    EXPECT_EQ(SpeakerWatchdogRules::stallMessage(true, true), "iPhone 播放进度持续停滞");
    EXPECT_EQ(SpeakerWatchdogRules::stallMessage(false, false), "iPhone 播放进度持续停滞");

    // An origin well above zero leaves room for the instants before t0 used below.
    const Instant t0 = Instant::fromOrigin(Duration::seconds(100));
    // Outside deadline mode, or when not running, the watchdog simply looks again after 20 ms and
    // the other times play no part.
    EXPECT_EQ(SpeakerWatchdogRules::nextWake(false, true, t0, t0, ms(1'200), t0, t0), t0 + ms(20));
    EXPECT_EQ(SpeakerWatchdogRules::nextWake(true, false, t0, t0, ms(1'200), t0, t0), t0 + ms(20))
        << "deadline mode sleeps to deadlines only while running";
    // Last progress 1,100 ms ago with a limit of 1,200 ms leaves 100 ms, ahead of the evaluation
    // and the metrics.
    EXPECT_EQ(SpeakerWatchdogRules::nextWake(true, true, t0, t0 - ms(1'100), ms(1'200), t0, t0), t0 + ms(100))
        << "the stall deadline is the earliest";
    // Evaluations are 250 ms apart: the last was 10 ms ago, so the next is due in 240.
    EXPECT_EQ(SpeakerWatchdogRules::nextWake(true, true, t0, t0, ms(1'200), t0 - ms(10), t0), t0 + ms(240))
        << "the next evaluation is the earliest";
    // Metrics are 1 s apart: the last were 900 ms ago, so 100 ms remain. The stall limit and the
    // evaluation time are pushed back so that they cannot win.
    EXPECT_EQ(SpeakerWatchdogRules::nextWake(true, true, t0, t0, ms(3'000), t0 + ms(900), t0 - ms(900)),
              t0 + ms(100))
        << "the metrics are the earliest";
}

TEST(SpeakerWatchdogRulesTest, StallNeedsARunningStreamAndTheWholeThreshold) {
    SpeakerSendMachine flow;
    flow.begin({.epoch = 7, .packetFrames = 480, .supportsDeadline = true, .supportsReceipts = true,
                .supportsMediaDatagrams = true});
    const Instant t0 = Instant::fromOrigin(Duration::seconds(100));
    // Takes the flow through its preparation steps in order. The epoch passed here matches the one
    // given to begin().
    for (int step = 1; step <= 6; ++step) flow.advance(*SpeakerSendMachine::preparationFromRawValue(step), 7);
    // A full minute without progress is no stall in this phase, so slow preparation is not
    // reported as lost playback.
    EXPECT_FALSE(SpeakerWatchdogRules::stalled(flow, t0 + Duration::seconds(60), t0, Duration::seconds(5)))
        << "no stall before the phone plays";
    flow.progress(0, 7);
    // Set by hand, so the check depends on the stall rule alone and not on how the flow gets to
    // running.
    flow.phase = SpeakerSendMachine::Phase::running();
    EXPECT_FALSE(SpeakerWatchdogRules::stalled(flow, t0 + ms(4'999), t0, Duration::seconds(5)));
    // The limit is inclusive: 4,999 ms is still in order and 5,000 ms is a stall.
    EXPECT_TRUE(SpeakerWatchdogRules::stalled(flow, t0 + ms(5'000), t0, Duration::seconds(5)));
}

// With the first argument false the route is polled from the capture step on, but not while it is
// still being activated or once the flow is stopping. With true it is not polled even while
// running.
TEST(SpeakerWatchdogRulesTest, RoutePollByPhaseAndMode) {
    using Phase = SpeakerSendMachine::Phase;
    using Step = SpeakerSendMachine::Preparation;
    EXPECT_TRUE(SpeakerWatchdogRules::pollsRoute(false, Phase::running()));
    EXPECT_TRUE(SpeakerWatchdogRules::pollsRoute(false, Phase::preparing(Step::captureFrames)));
    EXPECT_TRUE(SpeakerWatchdogRules::pollsRoute(false, Phase::preparing(Step::playback)));
    EXPECT_FALSE(SpeakerWatchdogRules::pollsRoute(false, Phase::preparing(Step::routeActivation)));
    EXPECT_FALSE(SpeakerWatchdogRules::pollsRoute(false, Phase::stopping()));
    EXPECT_FALSE(SpeakerWatchdogRules::pollsRoute(true, Phase::running()));
}

// Counts the defaults that are read as well as checking the result, so a mode that needs no
// options has to decide without touching the defaults at all.
TEST(SpeakerCaptureOptionsTest, DecidedByModeBlockLengthAndDefaults) {
    struct Row {
        const char* name;
        bool receipts, datagrams;
        std::uint32_t block;
        bool matchesShorter, retaining;
        std::map<std::string, bool> defaults;
        SpeakerCaptureOptions expected;
        std::size_t keysRead;
    };
    // Two of the three keys are read when options apply. With headroom on, the second is the
    // batched wait; with headroom off, it is the pre-read expiry, as the 448-frame row shows. The
    // third option comes out true through either headroom or pre-read expiry.
    const std::vector<Row> rows{
        {"datagrams: nothing read, all false", true, true, 1'280, false, false,
         {{"enableSpeakerCaptureExpiryHeadroom", true}}, {}, 0},
        {"progress credit: nothing read", false, false, 1'280, false, false, {}, {}, 0},
        {"receipts with a 480-frame block", true, false, 480, false, false, {}, {}, 0},
        {"1280 with headroom and batched wait", true, false, 1'280, false, false,
         {{"enableSpeakerCaptureExpiryHeadroom", true}, {"enableBatchedSpeakerCreditWait", true}},
         {true, true, true, true, true}, 2},
        {"1440 with headroom, no batched wait", true, false, 1'440, false, false,
         {{"enableSpeakerCaptureExpiryHeadroom", true}}, {true, true, true, false, true}, 2},
        {"shorter duration without headroom, pre-read expiry", true, false, 448, true, false,
         {{"enableSpeakerCapturePreReadExpiry", true}}, {true, false, true, false, true}, 2},
        {"retained output never uses the shared ring", true, false, 1'280, false, true, {},
         {true, false, false, false, false}, 2},
    };
    for (const auto& row : rows) {
        std::size_t reads = 0;
        const auto options = SpeakerCaptureOptions::decide(row.receipts, row.datagrams, row.block, row.matchesShorter,
                                                           row.retaining, [&](const char* key) {
                                                               ++reads;
                                                               auto it = row.defaults.find(key);
                                                               // A key that is not listed reads as false, so each
                                                               // row names only the defaults it turns on.
                                                               return it != row.defaults.end() && it->second;
                                                           });
        EXPECT_EQ(options, row.expected) << row.name;
        EXPECT_EQ(reads, row.keysRead) << row.name;
    }
}

// Builds a piece with two samples per frame that starts at the given device frame and expires at a
// time counted from the clock's origin.
SpeakerCaptureBlock captured(std::optional<std::uint64_t> frame, std::size_t frames, std::int64_t expiresMS,
                             std::uint64_t dropped = 0) {
    SpeakerCaptureBlock block;
    block.samples.assign(frames * 2, 0.25f);
    block.expiresAt = Instant::fromOrigin(ms(expiresMS));
    block.droppedBefore = dropped;
    block.deviceInputFrame = frame;
    return block;
}

// Returns an empty string when nothing is thrown, so comparing with a message also fails if the
// call wrongly succeeds. Exceptions of other types pass through and fail the test.
std::string micError(const std::function<void()>& body) {
    try {
        body();
    } catch (const MicError& e) {
        return e.message();
    }
    return "";
}

// A piece is accepted only if it starts exactly where the gathered ones end and reports no dropped
// frames. The first piece has to have a device frame and no drops as well, since later ones are
// measured from it.
TEST(PendingSpeakerBlockTest, GathersPiecesThatFollowOnAndRefusesOthers) {
    EXPECT_EQ(micError([] { PendingSpeakerBlock(captured(std::nullopt, 10, 80), 1'280); }),
              "扬声器采集片段缺少连续设备坐标");
    EXPECT_EQ(micError([] { PendingSpeakerBlock(captured(100, 10, 80, 3), 1'280); }), "扬声器采集片段缺少连续设备坐标");

    PendingSpeakerBlock pending(captured(100, 10, 80), 1'280);
    // Room for the whole block, 1,280 frames of two samples, is reserved at the start, so
    // gathering up to that size does not reallocate.
    EXPECT_GE(pending.samples.capacity(), 2'560u);
    // The pieces join up: 100 + 10 = 110, then 110 + 20 = 130, then 130 + 5 = 135, the only start
    // accepted next.
    pending.append(captured(110, 20, 70));
    EXPECT_EQ(pending.frames(), 30u);
    EXPECT_EQ(pending.expiresAt, Instant::fromOrigin(ms(70))) << "the earliest expiry of the pieces";
    pending.append(captured(130, 5, 90));
    EXPECT_EQ(pending.expiresAt, Instant::fromOrigin(ms(70)));

    // A copy and not a reference, so the comparison below would notice samples added by a refused
    // piece.
    const auto before = pending.samples;
    EXPECT_EQ(micError([&] { pending.append(captured(136, 5, 90)); }), "扬声器采集片段未按源帧接续")
        << "one frame late";
    EXPECT_EQ(micError([&] { pending.append(captured(135, 5, 90, 1)); }), "扬声器采集片段未按源帧接续")
        << "frames dropped before it";
    EXPECT_EQ(micError([&] { pending.append(captured(std::nullopt, 5, 90)); }), "扬声器采集片段未按源帧接续");
    EXPECT_EQ(pending.samples, before) << "a refused piece changes nothing";
    EXPECT_EQ(pending.frame, 100u);
}

// Raw values outside the known range give an empty result instead of being mapped to some reason.
TEST(SpeakerCaptureDiscardTest, RawValuesAndNames) {
    EXPECT_EQ(speakerCaptureDiscardFromRawValue(0), SpeakerCaptureDiscard::legacyCredit);
    EXPECT_EQ(speakerCaptureDiscardFromRawValue(3), SpeakerCaptureDiscard::recoveryReserve);
    EXPECT_EQ(speakerCaptureDiscardFromRawValue(4), std::nullopt);
    EXPECT_EQ(speakerCaptureDiscardName(SpeakerCaptureDiscard::overflow), "overflow");
    EXPECT_EQ(speakerCaptureDiscardName(SpeakerCaptureDiscard::age), "age");
}

// Checks which fields are left out and which hold a zero: without receipts the received frames are
// absent, while with receipts they are present and start at 0.
TEST(SpeakerMetricsRecordTest, FilledFromTheFlowAndTheCounters) {
    SpeakerSendMachine progressFlow;
    progressFlow.begin({.epoch = 9, .packetFrames = 480});
    SpeakerMetricsInput input;
    input.epoch = 9;
    input.packets = 4;
    input.progressAge = ms(12);
    input.maximumProgressAgeMS = 30;
    input.thirtyMillisecondWindow = true;
    input.timestamp = "2026-12-26T21:00:00Z";
    SpeakerMetrics metrics = makeSpeakerMetrics(progressFlow, input);
    EXPECT_EQ(metrics.epoch, "9");
    EXPECT_EQ(metrics.receivedFrames, std::nullopt) << "progress releases the credit: no received frames";
    // The larger of the recorded maximum and the current age: 30 against 12 here, and 45 against
    // 30 in the second half.
    EXPECT_EQ(metrics.maximumProgressAgeMS, 30.0);
    EXPECT_EQ(metrics.captureWaitCapMicroseconds, 32'000u);
    EXPECT_EQ(metrics.status, "sending");
    EXPECT_EQ(metrics.playoutCursor, std::nullopt);

    SpeakerSendMachine receiptFlow;
    receiptFlow.begin({.epoch = 9, .packetFrames = 480, .supportsDeadline = true, .supportsReceipts = true});
    // The same input is used again with the 30 ms window still set, so the missing cap below comes
    // from prediction being off.
    input.waitPrediction = false;
    input.progressAge = ms(45);
    metrics = makeSpeakerMetrics(receiptFlow, input);
    EXPECT_EQ(metrics.receivedFrames, 0u);
    EXPECT_EQ(metrics.captureWaitCapMicroseconds, std::nullopt);
    EXPECT_EQ(metrics.maximumProgressAgeMS, 45.0) << "the current age when it is larger";
}

TEST(SpeakerSenderDecimalTest, MillisecondsAndShortestText) {
    EXPECT_EQ(speakerMilliseconds(Duration::microseconds(12'500)), 12.5);
    EXPECT_EQ(shortestDecimal(12.5), "12.5");
    EXPECT_EQ(shortestDecimal(0.0), "0");
    EXPECT_EQ(shortestDecimal(0.1), "0.1");
    EXPECT_EQ(SpeakerSenderPhase::failed("a"), SpeakerSenderPhase::failed("a"));
    EXPECT_NE(SpeakerSenderPhase::failed("a"), SpeakerSenderPhase::failed("b"));
    EXPECT_NE(SpeakerSenderPhase::failed("a"), SpeakerSenderPhase::recoveryRequired("a"));
}

} // namespace
} // namespace jorvale
