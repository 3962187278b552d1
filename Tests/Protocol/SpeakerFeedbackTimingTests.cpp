/*
 * Pins when pending speaker feedback has to go out on its own, and what each submission does to
 * that pending state. The tests set fields of a feedback record directly and pass times in as
 * plain milliseconds, so no clock is involved. Uplinks sent at a steady pace push a receipt's
 * deadline back, while submitted receipts and progress clear what they cover. A last test looks at
 * equality and trace output of the receive machine.
 */
#include "Shared/Protocol/DuplexSpeakerFeedback.h"

#include <gtest/gtest.h>

#include <functional>

#include "Shared/Protocol/SpeakerReceiveMachine.h"

namespace jorvale {
namespace {

Duration ms(std::int64_t value) { return Duration::milliseconds(value); }

// Epoch 4 with 4,800 frames received, ten blocks of 480, and no receipt submitted yet. The rows
// and calls below rely on these numbers.
DuplexSpeakerFeedback feedback() {
    DuplexSpeakerFeedback f;
    f.epoch = 4;
    f.blockFrames = 480;
    f.latestReceived = 4'800;
    return f;
}

// Three uplinks 30 ms apart give two timely intervals, the highest count the interval rows below
// reach. For lastMS 95 they fall at 35, 65 and 95.
void makeUplinkFresh(DuplexSpeakerFeedback& f, std::int64_t lastMS) {
    f.submittedUplink(4, ms(lastMS - 60));
    f.submittedUplink(4, ms(lastMS - 30));
    f.submittedUplink(4, ms(lastMS));
}

TEST(DuplexSpeakerFeedbackTests, StandaloneDeadlines) {
    // nowMS is the time of asking, and an empty deadline means nothing has to be sent. A receipt
    // waiting since 100 is due at 115 without recent uplinks.
    struct Row {
        const char* name;
        std::function<void(DuplexSpeakerFeedback&)> setUp;
        std::int64_t nowMS;
        std::optional<std::int64_t> deadlineMS;
    } rows[] = {
        {"nothing pending", [](auto&) {}, 100, std::nullopt},
        {"urgent receipt", [](auto& f) { f.urgentReceipt = true; f.oldestUnsubmittedReceipt = ms(0); }, 500, 500},
        {"urgent progress", [](auto& f) { f.pendingProgress = {ms(0), 10, true}; }, 500, 500},
        {"receipt, stale uplink", [](auto& f) { f.oldestUnsubmittedReceipt = ms(100); }, 100, 115},
        {"receipt, fresh uplink",
         [](auto& f) {
             // The same receipt as in the stale row, but the steady uplinks ending at 95 move its
             // deadline from 115 to 126.
             f.oldestUnsubmittedReceipt = ms(100);
             makeUplinkFresh(f, 95);
         },
         100, 126},
        {"progress capped by the interval",
         [](auto& f) {
             // Pending since 100 but last submitted at 60: the answer 110 lies 50 ms after that
             // submission.
             f.pendingProgress = {ms(100), 10, false};
             f.lastProgressSubmission = ms(60);
         },
         100, 110},
        {"progress from the record's start", [](auto& f) { f.pendingProgress = {ms(100), 10, false}; f.beganAt = ms(90); },
         100, 118},
        {"past deadline returns now", [](auto& f) { f.oldestUnsubmittedReceipt = ms(0); }, 100, 100},
        {"coalescing two blocks behind, stale", [](auto& f) {
             // The receipt lags by 960 frames, two blocks of 480, so it is due at once. One block
             // of lag in the next row leaves the 15 ms wait in place.
             f.coalescesShortBlockCredit = true;
             f.submittedReceipt = 4'800 - 960;
             f.oldestUnsubmittedReceipt = ms(100);
         },
         100, 100},
        {"coalescing one block behind, stale", [](auto& f) {
             f.coalescesShortBlockCredit = true;
             f.submittedReceipt = 4'800 - 480;
             f.oldestUnsubmittedReceipt = ms(100);
         },
         100, 115},
    };
    for (const auto& row : rows) {
        DuplexSpeakerFeedback f = feedback();
        row.setUp(f);
        std::optional<Duration> expected;
        if (row.deadlineMS) expected = ms(*row.deadlineMS);
        EXPECT_EQ(f.standaloneDeadline(ms(row.nowMS)), expected) << row.name;
    }
}

TEST(DuplexSpeakerFeedbackTests, UplinkIntervals) {
    struct Row {
        const char* name;
        std::vector<std::int64_t> intervals;
        // Expected count after the last interval. It stops at 2, and an interval of 20 or 40 puts
        // it back to 0, while 24 and 36 still count as timely.
        int timely;
    } rows[] = {
        {"30, 30, 30", {30, 30, 30}, 2},
        {"30", {30}, 1},
        {"30, 30, 40", {30, 30, 40}, 0},
        {"30, 20", {30, 20}, 0},
        {"24, 36", {24, 36}, 2},
    };
    for (const auto& row : rows) {
        DuplexSpeakerFeedback f = feedback();
        std::int64_t t = 1'000;
        f.submittedUplink(4, ms(t));
        EXPECT_EQ(f.timelyUplinkIntervals, 0) << "the first uplink only sets the time";
        for (auto interval : row.intervals) f.submittedUplink(4, ms(t += interval));
        EXPECT_EQ(f.timelyUplinkIntervals, row.timely) << row.name;
        f.submittedUplink(5, ms(t + 30));
        EXPECT_EQ(f.lastUplinkSubmission, ms(t)) << "another epoch is ignored";
        f.submittedUplink(4, ms(t - 1));
        EXPECT_EQ(f.lastUplinkSubmission, ms(t)) << "an earlier time changes nothing";
    }
}

TEST(DuplexSpeakerFeedbackTests, Submissions) {
    DuplexSpeakerFeedback f = feedback();
    f.oldestUnsubmittedReceipt = ms(10);
    f.urgentReceipt = true;
    f.pendingProgress = {ms(10), 2'000, false};
    f.submitted({4, 4'801, std::nullopt}, ms(20));
    EXPECT_EQ(f.submittedReceipt, 0u) << "beyond latestReceived is ignored";
    f.submitted({4, 2'400, std::nullopt}, ms(20));
    EXPECT_EQ(f.submittedReceipt, 2'400u);
    EXPECT_TRUE(f.urgentReceipt);
    // The receipt at 2,400 left half of the frames uncovered, so the urgency stayed. This one
    // reaches latestReceived and clears both the urgency and the waiting time.
    f.submitted({4, 4'800, 1'999}, ms(30));
    EXPECT_FALSE(f.oldestUnsubmittedReceipt);
    EXPECT_FALSE(f.urgentReceipt);
    EXPECT_TRUE(f.pendingProgress) << "progress below the pending cursor keeps it";
    // The time moves although 1,999 leaves the progress pending, so the interval cap counts from
    // the last progress sent, whether or not it was complete.
    EXPECT_EQ(f.lastProgressSubmission, ms(30));
    f.submitted({4, std::nullopt, 2'000}, ms(40));
    EXPECT_FALSE(f.pendingProgress);
    // Epoch 9 isn't the record's epoch 4, so this progress is dropped and the cursor stays.
    f.submitted({9, std::nullopt, 3'000}, ms(50));
    EXPECT_EQ(f.submittedProgress, 2'000u);
}

TEST(SpeakerReceiveMachineTests, EqualityAndTraceView) {
    SpeakerReceiveMachine fresh;
    EXPECT_EQ(fresh.traceState(), "idle");
    EXPECT_EQ(fresh.traceFields(), (StateTraceFields{{"frames", "0"}, {"packets", "0"}}));
    SpeakerReceiveMachine extended = fresh;
    extended.extendedRecovery = true;
    EXPECT_NE(fresh, extended);
    SpeakerReceiveMachine zero = fresh;
    // Setting 0 already breaks equality, so the epoch of a fresh machine is something other than
    // 0.
    zero.epoch = 0;
    EXPECT_NE(fresh, zero);
    zero.phase = SpeakerReceiveMachine::Phase::waitingForReady;
    EXPECT_EQ(zero.traceSnapshot(), "waitingForReady");
}

} // namespace
} // namespace jorvale
