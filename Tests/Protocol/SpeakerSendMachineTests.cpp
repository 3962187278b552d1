/*
 * Walks the sender's state machine through preparing, running and stopping, and checks its
 * flow-control arithmetic. A stream begins under one epoch, advances step by step, needs a
 * progress report on the way, and runs once something has been played. Sent frames stay
 * outstanding until progress, a receipt or a datagram submission retires them, depending on the
 * mode, and may not exceed 3,840. credit() and captureAction() weigh that figure and the capture
 * queue to say what may happen next. Calls that name a different epoch are refused or ignored.
 */
#include "Shared/Protocol/SpeakerSendMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace jorvale {
namespace {

using Machine = SpeakerSendMachine;
using Prep = Machine::Preparation;
constexpr std::uint64_t kEpoch = 7;

// Ordered so that each mode offers what the one before it does and one capability more. request()
// relies on this when it sets the flags.
enum class Mode { progressCredit, deadline, receipts, datagrams };

Machine::BeginRequest request(Mode mode, std::uint64_t packetFrames = 120) {
    Machine::BeginRequest r;
    r.epoch = kEpoch;
    r.packetFrames = packetFrames;
    r.supportsDeadline = mode != Mode::progressCredit;
    r.supportsReceipts = mode == Mode::receipts || mode == Mode::datagrams;
    r.supportsMediaDatagrams = mode == Mode::datagrams;
    return r;
}

// A machine walked to preparing(playback) (and running when asked), acknowledged by one progress report.
Machine machineAt(Mode mode, bool running, std::uint64_t packetFrames = 120) {
    Machine m;
    EXPECT_TRUE(m.begin(request(mode, packetFrames)));
    EXPECT_TRUE(m.advance(Prep::receiver, kEpoch));
    // A report of 0 frames is enough to acknowledge the receiver. Without it the machine refuses
    // to go on to the next step.
    EXPECT_EQ(m.progress(0, kEpoch), Machine::Progress::accepted);
    // 2 to 6 are the remaining preparation steps, and advance() takes them strictly one after
    // another.
    for (int step = 2; step <= 6; ++step) EXPECT_TRUE(m.advance(static_cast<Prep>(step), kEpoch));
    if (running) {
        // Leaves 120 frames sent and one played, which markRunning() requires. In the progress and
        // deadline modes that one frame is retired, so 119 are outstanding; with receipts or
        // datagrams all 120 still are.
        EXPECT_TRUE(m.sent(120, kEpoch));
        EXPECT_EQ(m.progress(1, kEpoch), Machine::Progress::accepted);
        EXPECT_TRUE(m.markRunning(kEpoch));
    }
    return m;
}

TEST(SpeakerSendMachineTests, InitialValueAndTraceView) {
    Machine m;
    EXPECT_EQ(m.phase, Machine::Phase::idle());
    EXPECT_EQ(m.packetFrames, 120u);
    EXPECT_EQ(m.traceState(), "idle.ack=false.observing=false");
    StateTraceFields expected{{"sent", "0"},          {"retired", "0"}, {"creditCursor", "0"},
                              {"playoutCursor", "0"}, {"expired", "0"}, {"receiverAcknowledged", "false"}};
    EXPECT_EQ(m.traceFields(), expected);
    ASSERT_TRUE(m.begin(request(Mode::receipts)));
    ASSERT_TRUE(m.advance(Prep::receiver, kEpoch));
    EXPECT_EQ(m.traceState(), "preparing(Jorvale.SpeakerSendMachine.Preparation.receiver).ack=false.observing=false");
    EXPECT_EQ(machineAt(Mode::receipts, true).traceState(), "running.ack=true.observing=false");
}

TEST(SpeakerSendMachineTests, PreparationRawValues) {
    for (int raw = 0; raw <= 6; ++raw) EXPECT_EQ(int(*Machine::preparationFromRawValue(raw)), raw);
    EXPECT_FALSE(Machine::preparationFromRawValue(-1));
    EXPECT_FALSE(Machine::preparationFromRawValue(7));
}

TEST(SpeakerSendMachineTests, BeginSetsTheModeFlags) {
    // A capability takes effect only if the one below it is offered too: receipts need deadline,
    // and datagrams need receipts. Offering deadline and datagrams without receipts gives plain
    // deadline mode.
    struct Row {
        const char* name;
        bool deadline, receipts, datagrams;
        bool expectDeadline, expectReceipts, expectDatagrams;
    } rows[] = {
        {"none", false, false, false, false, false, false},
        {"receipts without deadline", false, true, true, false, false, false},
        {"deadline", true, false, true, true, false, false},
        {"receipts", true, true, false, true, true, false},
        {"datagrams", true, true, true, true, true, true},
    };
    for (const auto& row : rows) {
        Machine m;
        ASSERT_TRUE(m.begin({kEpoch, 120, row.deadline, row.receipts, row.datagrams})) << row.name;
        EXPECT_EQ(m.deadlineRecovery, row.expectDeadline) << row.name;
        EXPECT_EQ(m.receiptFlowControl, row.expectReceipts) << row.name;
        EXPECT_EQ(m.usesDatagrams, row.expectDatagrams) << row.name;
    }
}

TEST(SpeakerSendMachineTests, TransitionGuards) {
    // Each act gets an idle machine. Packet sizes from 1 to 1,440 frames are accepted. advance()
    // goes to the following step and no other, so naming the current one, as in the routeHelper
    // row, fails just like skipping ahead.
    struct Row {
        const char* name;
        std::function<bool(Machine&)> act;
        bool expected;
    } rows[] = {
        {"begin epoch 0", [](Machine& m) { return m.begin({0, 120, true, true, true}); }, false},
        {"begin packet 0", [](Machine& m) { return m.begin({kEpoch, 0, true, true, true}); }, false},
        {"begin packet 1441", [](Machine& m) { return m.begin({kEpoch, 1441, true, true, true}); }, false},
        {"begin packet 1440", [](Machine& m) { return m.begin({kEpoch, 1440, true, true, true}); }, true},
        {"begin twice", [](Machine& m) { return m.begin(request(Mode::deadline)) && m.begin(request(Mode::deadline)); }, false},
        {"advance skipping a step",
         [](Machine& m) { return m.begin(request(Mode::deadline)) && m.advance(Prep::warming, kEpoch); }, false},
        {"advance to warming unacknowledged",
         [](Machine& m) {
             return m.begin(request(Mode::deadline)) && m.advance(Prep::receiver, kEpoch) &&
                    m.advance(Prep::warming, kEpoch);
         },
         false},
        {"advance other epoch", [](Machine& m) { return m.begin(request(Mode::deadline)) && m.advance(Prep::receiver, 8); },
         false},
        {"advance to routeHelper", [](Machine& m) { return m.begin(request(Mode::deadline)) && m.advance(Prep::routeHelper, kEpoch); },
         false},
        {"markRunning before anything played",
         [](Machine& m) {
             // Preparation is complete, but no frame has been played, so the machine may not run
             // yet.
             m = machineAt(Mode::deadline, false);
             return m.markRunning(kEpoch);
         },
         false},
        {"beginStopping idle", [](Machine& m) { return m.beginStopping(kEpoch); }, false},
        {"finishStopping while running",
         [](Machine& m) {
             // Stopping has two parts, and the second is refused unless beginStopping() came
             // first.
             m = machineAt(Mode::deadline, true);
             return m.finishStopping(kEpoch, false);
         },
         false},
    };
    for (const auto& row : rows) {
        Machine m;
        EXPECT_EQ(row.act(m), row.expected) << row.name;
    }
}

TEST(SpeakerSendMachineTests, StoppingResetsOrKeepsForRecovery) {
    Machine clean = machineAt(Mode::receipts, true);
    ASSERT_TRUE(clean.beginStopping(kEpoch));
    ASSERT_TRUE(clean.finishStopping(kEpoch, false));
    // After a clean stop the machine equals a new one, so no counter or mode flag of the old
    // stream carries over to the next begin().
    EXPECT_EQ(clean, Machine());

    Machine failed = machineAt(Mode::receipts, true);
    ASSERT_TRUE(failed.beginStopping(kEpoch));
    // A foreign epoch is refused and leaves the stop unfinished, so the same call with the right
    // epoch still succeeds.
    EXPECT_FALSE(failed.finishStopping(8, true));
    ASSERT_TRUE(failed.finishStopping(kEpoch, true));
    EXPECT_EQ(failed.phase, Machine::Phase::recoveryRequired());
    // A failed stop keeps the counters instead of clearing them, and begin() stays blocked until
    // reset().
    EXPECT_EQ(failed.sentFrames, 120u);
    EXPECT_FALSE(failed.begin(request(Mode::receipts)));
    failed.reset();
    EXPECT_TRUE(failed.begin(request(Mode::receipts)));
}

TEST(SpeakerSendMachineTests, ProgressResults) {
    Machine atRouteHelper;
    ASSERT_TRUE(atRouteHelper.begin(request(Mode::progressCredit)));
    // Before the receiver step a report for the current epoch is invalid, while one for a foreign
    // epoch is merely ignored. A stray report from another stream is therefore not taken as an
    // error in this one.
    EXPECT_EQ(atRouteHelper.progress(0, kEpoch), Machine::Progress::invalid);
    EXPECT_EQ(atRouteHelper.progress(0, 8), Machine::Progress::ignored);

    Machine m = machineAt(Mode::progressCredit, true);  // 120 sent, played 1
    // Playback can't pass what was sent, so 121 of 120 is invalid. Going back from 1 to 0 is
    // ignored, but repeating 1 is accepted.
    EXPECT_EQ(m.progress(121, kEpoch), Machine::Progress::invalid);
    EXPECT_EQ(m.progress(0, kEpoch), Machine::Progress::ignored);
    EXPECT_EQ(m.progress(1, kEpoch), Machine::Progress::accepted);
    EXPECT_EQ(m.progress(120, kEpoch), Machine::Progress::accepted);
    EXPECT_EQ(m.retiredFrames, 120u);
    EXPECT_EQ(m.acknowledgedCursor, 120u);

    Machine receipts = machineAt(Mode::receipts, true);
    EXPECT_EQ(receipts.progress(120, kEpoch), Machine::Progress::accepted);
    EXPECT_EQ(receipts.retiredFrames, 0u);  // progress only moves the cursor
    EXPECT_EQ(receipts.playoutCursor, 120u);
}

TEST(SpeakerSendMachineTests, ReceiptsAndDatagramSubmissionsByMode) {
    struct Row {
        Mode mode;
        Machine::Progress receipt;
        // The 1 in the first two modes comes from the set-up's progress report, which retires
        // frames there. With receipts the 100 come from the receipt itself. With datagrams a
        // receipt is invalid, and frames retire as soon as they are submitted.
        std::uint64_t retiredAfterReceipt;
        std::uint64_t retiredAfterSubmission;
    } rows[] = {
        {Mode::progressCredit, Machine::Progress::invalid, 1, 1},
        {Mode::deadline, Machine::Progress::invalid, 1, 1},
        {Mode::receipts, Machine::Progress::accepted, 100, 100},
        {Mode::datagrams, Machine::Progress::invalid, 0, 120},
    };
    for (const auto& row : rows) {
        Machine m = machineAt(row.mode, true);
        EXPECT_EQ(m.receipt(100, kEpoch), row.receipt) << int(row.mode);
        EXPECT_EQ(m.retiredFrames, row.retiredAfterReceipt) << int(row.mode);
        m.datagramSubmitted(120, kEpoch);
        EXPECT_EQ(m.retiredFrames, row.retiredAfterSubmission) << int(row.mode);
    }
    Machine receipts = machineAt(Mode::receipts, true);
    EXPECT_EQ(receipts.receipt(121, kEpoch), Machine::Progress::invalid);
    EXPECT_EQ(receipts.receipt(60, kEpoch), Machine::Progress::accepted);
    // A repeated receipt is ignored, unlike repeated progress, which is accepted.
    EXPECT_EQ(receipts.receipt(60, kEpoch), Machine::Progress::ignored);
    EXPECT_EQ(receipts.receipt(60, 8), Machine::Progress::ignored);
    Machine datagrams = machineAt(Mode::datagrams, true);
    // One frame more than the 120 sent, so the submission has no effect at all; it isn't cut down
    // to 120.
    datagrams.datagramSubmitted(121, kEpoch);
    EXPECT_EQ(datagrams.retiredFrames, 0u);
}

TEST(SpeakerSendMachineTests, SentBlockSizeAndWindowLimits) {
    Machine small = machineAt(Mode::receipts, true);
    // With 120-frame packets a block may hold 240 frames but not 241, and an empty one is refused.
    // With 480-frame packets a block of 480 passes.
    EXPECT_FALSE(small.sent(241, kEpoch));
    EXPECT_TRUE(small.sent(240, kEpoch));
    EXPECT_FALSE(small.sent(0, kEpoch));

    Machine large = machineAt(Mode::receipts, true, 480);
    EXPECT_TRUE(large.sent(480, kEpoch));

    Machine full = machineAt(Mode::receipts, true, 480);
    // 120 outstanding after the set-up; fill to 3,800.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(full.sent(480, kEpoch));
    ASSERT_TRUE(full.sent(320, kEpoch));
    ASSERT_EQ(full.outstanding(), 3'800u);
    EXPECT_FALSE(full.sent(41, kEpoch));
    EXPECT_TRUE(full.sent(40, kEpoch));
    EXPECT_FALSE(full.sent(1, kEpoch));
}

TEST(SpeakerSendMachineTests, TimelineSkips) {
    struct Row {
        const char* name;
        Mode mode;
        bool running;
        // Frames left out between the timeline's end and the new block. With receipts up to 96,000
        // may be skipped, even while preparing. Deadline mode allows 48,000 and only while
        // running, and the progress mode refuses a gap of one.
        std::uint64_t gap;
        bool accepted;
    } rows[] = {
        {"receipts 96,000", Mode::receipts, true, 96'000, true},
        {"receipts 96,001", Mode::receipts, true, 96'001, false},
        {"receipts while preparing", Mode::receipts, false, 1'000, true},
        {"deadline 48,000", Mode::deadline, true, 48'000, true},
        {"deadline 48,001", Mode::deadline, true, 48'001, false},
        {"deadline while preparing", Mode::deadline, false, 1, false},
        {"progress credit", Mode::progressCredit, true, 1, false},
    };
    for (const auto& row : rows) {
        Machine m = machineAt(row.mode, row.running);
        std::uint64_t end = m.timelineEnd;
        EXPECT_EQ(m.sent(120, kEpoch, end + row.gap), row.accepted) << row.name;
    }
    Machine backwards = machineAt(Mode::receipts, true);
    // The set-up left the timeline's end at 120, so a start of 0 would go back over frames already
    // sent.
    EXPECT_FALSE(backwards.sent(60, kEpoch, 0));
    Machine beyondTracked = machineAt(Mode::receipts, true);
    // 101 frames from 100 below the limit would end one frame past it.
    beyondTracked.timelineEnd = Machine::kTrackedTimelineLimit - 100;
    EXPECT_FALSE(beyondTracked.sent(101, kEpoch, Machine::kTrackedTimelineLimit - 100));
}

TEST(SpeakerSendMachineTests, PendingRangesMergeSplitAndExpire) {
    Machine m = machineAt(Mode::receipts, true);  // pending [0,120)
    ASSERT_TRUE(m.sent(120, kEpoch));              // [0,240)
    // The two adjacent blocks above merged into one range. A start of 1,000 leaves 240 to 999
    // unsent and opens a second range.
    ASSERT_TRUE(m.sent(120, kEpoch, 1'000));        // skip: [0,240) [1000,1120)
    ASSERT_EQ(m.pending, (std::vector<Machine::Pending>{{0, 240}, {1000, 1120}}));
    EXPECT_FALSE(m.expire(200, 900, kEpoch)) << "across two ranges";
    EXPECT_FALSE(m.expire(0, 0, kEpoch));
    EXPECT_FALSE(m.expire(1100, 21, kEpoch)) << "past the timeline end";
    // Takes 100 to 139 out of the middle of the first range, which leaves a piece on each side.
    EXPECT_TRUE(m.expire(100, 40, kEpoch));
    EXPECT_EQ(m.pending, (std::vector<Machine::Pending>{{0, 100}, {140, 240}, {1000, 1120}}));
    EXPECT_EQ(m.expiredFrames, 40u);
    // A receipt names a timeline position, so 1,120 covers everything although just 360 frames
    // were sent. It retires 100 + 100 + 120 = 320, and the 40 expired frames account for the rest.
    EXPECT_EQ(m.receipt(1'120, kEpoch), Machine::Progress::accepted);
    EXPECT_EQ(m.retiredFrames, 320u) << "the expired span never counts as retired";
    EXPECT_EQ(m.outstanding(), 0u);

    Machine progressOnly = machineAt(Mode::deadline, true);
    EXPECT_FALSE(progressOnly.expire(0, 60, kEpoch)) << "expire needs receipt flow control";
}

TEST(SpeakerSendMachineTests, CreditAnswers) {
    Machine m = machineAt(Mode::receipts, true);
    // The last argument is compared with the sent count. When they differ the answer is wait,
    // however much of the window is free.
    EXPECT_EQ(m.credit(0, 120, m.sentFrames + 1), Machine::Credit::wait) << "stale queue read";
    EXPECT_EQ(m.credit(10'000, 120), Machine::Credit::granted) << "receipt mode ignores the queue";
    // 120 outstanding plus 3,721 wanted is 3,841, one over the window.
    EXPECT_EQ(m.credit(0, 3'721), Machine::Credit::wait);

    Machine p = machineAt(Mode::progressCredit, true);  // 119 outstanding
    // In this mode the queue counts as well: 119 + 3,722 = 3,841 is an overrun. The same 3,722 as
    // the wanted amount in the next call only means wait.
    EXPECT_EQ(p.credit(3'722, 120), Machine::Credit::overrun);
    EXPECT_EQ(p.credit(100, 3'722), Machine::Credit::wait);
    EXPECT_EQ(p.credit(100, 120), Machine::Credit::granted);
}

TEST(SpeakerSendMachineTests, CaptureActionRecoveryRead) {
    const Duration t0 = Duration::seconds(5);
    Machine m = machineAt(Mode::deadline, true, 480);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(m.sent(480, kEpoch));
    ASSERT_TRUE(m.sent(360, kEpoch));  // 3,839 outstanding: window short
    // The first short window sets the mark at t0. A recovery read needs 20 ms since then and more
    // than 960 frames queued, so 19 ms or exactly 960 frames still give wait. The reading of 960
    // doesn't clear the mark, since 961 succeeds at the same moment.
    EXPECT_EQ(m.captureAction(961, t0), Machine::CaptureAction::wait());
    EXPECT_TRUE(m.observingSince);
    EXPECT_EQ(m.captureAction(961, t0 + Duration::milliseconds(19)), Machine::CaptureAction::wait());
    EXPECT_EQ(m.captureAction(960, t0 + Duration::milliseconds(20)), Machine::CaptureAction::wait());
    EXPECT_EQ(m.captureAction(961, t0 + Duration::milliseconds(20)), Machine::CaptureAction::readAtMost(960));
    EXPECT_EQ(m.traceState(), "running.ack=true.observing=true");
    // Credit returns: a deep queue keeps the recovery read, a short one clears the mark.
    ASSERT_EQ(m.progress(m.timelineEnd, kEpoch), Machine::Progress::accepted);
    EXPECT_EQ(m.captureAction(961, t0 + Duration::milliseconds(30)), Machine::CaptureAction::readAtMost(960));
    EXPECT_EQ(m.captureAction(100, t0 + Duration::milliseconds(31)), Machine::CaptureAction::read());
    EXPECT_FALSE(m.observingSince);

    Machine receipts = machineAt(Mode::receipts, true, 480);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(receipts.sent(480, kEpoch));
    // Progress retires nothing in this mode, so the same blocks fill the window to 3,840 rather
    // than 3,839.
    ASSERT_TRUE(receipts.sent(360, kEpoch));
    EXPECT_EQ(receipts.captureAction(5'000, t0), Machine::CaptureAction::wait());
    EXPECT_EQ(receipts.captureAction(5'000, t0 + Duration::seconds(1)), Machine::CaptureAction::wait())
        << "receipt mode never reads at most 960";

    Machine preparing = machineAt(Mode::deadline, false);
    // While preparing there is no recovery read: a queue of 5,000 frames is an overrun at once,
    // and no observation starts.
    EXPECT_EQ(preparing.captureAction(5'000, t0), Machine::CaptureAction::overrun());
    EXPECT_FALSE(preparing.observingSince);
}

} // namespace
} // namespace jorvale
