// The speaker sender on a manual clock against a session, route client and capture of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"
#include "Platform/Network/NetworkError.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Protocol/SessionTransportEnded.h"
#include "Tests/SpeakerSender/SpeakerSenderFakes.h"

namespace jorvale::testing {
namespace {

using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;
using CK = ControlMessage::Kind;

// Zero is refused as an epoch, so the shared one is nonzero. Tests that need a second or foreign
// epoch add to it, as in kEpoch + 1.
constexpr std::uint64_t kEpoch = 41;

void goodLink(FakeSenderSession& session) { session.monitor.samples = {100, 100, 100}; }

// Counts traces of the speaker.send machine by event name. Without an outcome, a rejected and an
// applied event count alike, so tests that care which one happened pass the outcome.
std::size_t countTraces(const SenderWorld& w, const std::string& event, std::optional<StateTraceOutcome> outcome = {}) {
    std::size_t n = 0;
    for (const auto& r : w.traces) {
        if (r.machine == "speaker.send" && r.event == event && (!outcome || r.outcome == *outcome)) ++n;
    }
    return n;
}

// Brings an epoch to running with a peer that acknowledges at once and reports its playback every 10 ms.
void startRunning(SenderWorld& w, std::uint64_t epoch = kEpoch) {
    // The peer has to be in place before the start is delivered, because the first speakerReady
    // goes out without the clock moving.
    w.installAcknowledgingPeer();
    // A fatal assertion returns from this helper alone, which is why it returns void. The calling
    // test carries on, so its own later checks then fail as well.
    ASSERT_EQ(w.deliver(w.start(epoch)), nullptr);
    // playUntil moves the clock and reports the peer's playback as it goes. Advancing the clock
    // alone would leave the warm-up without the fresh progress it needs, and the start would fail.
    ASSERT_TRUE(w.playUntil(epoch, [&] { return w.phase().kind == Kind::running; }, Duration::seconds(3)))
        << w.phase().text() << " " << (w.states.empty() ? std::string() : w.states.back().first);
}

// Follows one start from the first ready message to running, checking the timing of the warm-up
// first and then what the owner, the route, the capture and the peer each saw.
TEST(MacSpeakerSenderStartTest, AcknowledgedPeerReachesRunningWithFifteenWarmupSends) {
    SenderWorld w;
    goodLink(*w.session);
    w.make();
    w.installAcknowledgingPeer();
    ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr);
    ASSERT_TRUE(w.advanceUntil([&] { return w.phase() == SpeakerSendMachine::Phase::preparing(Step::warming); },
                               ms(100)));
    // Ready messages are also sent while the acknowledgement is awaited. Taking the count here
    // lets the warm-up's fifteen be told apart from those.
    const std::size_t readyBefore = w.session->count(CK::speakerReady);
    const Instant warmingAt = w.clock.now();
    // Fresh progress already arrives in the middle of the warm-up: the warm-up still sends all fifteen.
    w.advance(ms(250));
    w.deliver(w.progress(kEpoch, 0));
    ASSERT_TRUE(w.advanceUntil([&] { return w.phase() != SpeakerSendMachine::Phase::preparing(Step::warming); },
                               ms(200)));
    EXPECT_EQ(w.clock.now() - warmingAt, ms(300)) << "the warm-up ends 20 ms after its fifteenth send";
    // Fifteen sends leave fourteen gaps of 20 ms, 280 ms in total. The closing 20 ms after the
    // last send bring the warm-up to the 300 ms checked above.
    const auto readies = w.session->of(CK::speakerReady);
    EXPECT_EQ(readies.size() - readyBefore, 15u);
    // Starts one past the first warm-up send so that both ends of each gap lie in the warm-up. The
    // ready count can serve as an index into sentAt as long as nothing but speakerReady has been
    // sent.
    for (std::size_t i = readyBefore + 1; i < w.session->sentAt.size(); ++i) {
        EXPECT_EQ(w.session->sentAt[i] - w.session->sentAt[i - 1], ms(20)) << "send " << i;
    }
    for (const auto& ready : readies) {
        EXPECT_EQ(ready.rate, 48'000u);
        EXPECT_EQ(ready.channels, 2u);
        EXPECT_EQ(ready.session, kEpoch);
        // These fields belong to other messages. An optional tests true when it holds a value, so
        // even an empty reason would fail here.
        EXPECT_FALSE(ready.reason || ready.playedFrames || ready.audioFailed);
    }
    // The warm-up is over, but activation and the wait for playback still need the peer's
    // progress, so the clock now moves through playUntil. The texts printed on failure show where
    // the start got stuck.
    ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.phase().kind == Kind::running; }, Duration::seconds(2)))
        << w.phase().text() << " " << (w.traces.empty() ? std::string() : w.traces.back().event) << " "
        << (w.session->sent.empty() ? std::string() : w.session->sent.back().reason.value_or(""));
    // The preparation steps stay internal: the owner sees a single preparing phase followed by
    // running, however many steps the machine went through.
    EXPECT_EQ(w.phases, (std::vector{SpeakerSenderPhase::preparing(), SpeakerSenderPhase::running()}));
    // The flag beside each text turns true just with the last one. While the output is already
    // switched but playback is unconfirmed, the state still counts as not sending.
    ASSERT_EQ(w.states.size(), 3u);
    EXPECT_EQ(w.states[0], std::make_pair(std::string("正在准备虚拟扬声器"), false));
    EXPECT_EQ(w.states[1], std::make_pair(std::string("Mac 输出已切换至移动设备，正在等待播放"), false));
    EXPECT_EQ(w.states[2], std::make_pair(std::string("正在发送 Mac 音频 · 48 kHz · 立体声"), true));
    // The helper is prepared before any other route call, and the output is switched a single time
    // for the whole start.
    EXPECT_EQ(w.route->calls.front(), "prepare");
    EXPECT_EQ(w.route->count("activate"), 1u);
    // With 480-frame blocks both start arguments are absent. Blocks of 1'280 frames pass a shared
    // input in the second place instead.
    EXPECT_EQ(w.capture().calls.front(), "start(-,-)");
    ASSERT_GE(w.session->audio.size(), 2u);
    // The sequence counts blocks while the frame index counts frames, so the second block has
    // sequence 1 and index 480, which is 10 ms at 48 kHz. Both begin at zero for the epoch.
    EXPECT_EQ(w.session->audio[0].sequence, 0u);
    EXPECT_EQ(w.session->audio[0].frameIndex, 0u);
    EXPECT_EQ(w.session->audio[1].sequence, 1u);
    EXPECT_EQ(w.session->audio[1].frameIndex, 480u);
    // Progress keeps arriving after the first confirmation. One transition of each kind shows that
    // later reports do not confirm the playback again.
    EXPECT_EQ(countTraces(w, "advance.playback", StateTraceOutcome::transition), 1u);
    EXPECT_EQ(countTraces(w, "markRunning", StateTraceOutcome::transition), 1u);
}

// No peer is installed, so the ready message stays unanswered. The step deadline then depends on
// the link class alone, and each row gets a fresh world so that nothing carries over.
TEST(MacSpeakerSenderStartTest, PeerThatNeverAcknowledgesFailsAtTheStepDeadlineOfItsLinkClass) {
    struct Row {
        const char* name;
        std::vector<int> samples;
        Duration deadline;
    };
    for (const Row& row : {Row{"good", {100, 100, 100}, ms(1'500)}, Row{"typical", {}, ms(2'250)},
                           Row{"constrained", {15, 15, 15}, ms(3'500)}}) {
        SenderWorld w;
        // The class is derived from these samples, so they are filled in before the start that
        // picks the deadline.
        w.session->monitor.samples = row.samples;
        w.make();
        ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr) << row.name;
        // Runs the ready work without moving the clock, which proves that the first ready message
        // is sent at once and not on the first 20 ms pass. The deadline is measured from that
        // send.
        w.pump();
        ASSERT_EQ(w.session->count(CK::speakerReady), 1u) << row.name;
        const Instant firstSend = w.session->sentAt.front();
        ASSERT_TRUE(w.advanceUntil([&] { return w.session->count(CK::speakerStop) > 0; }, row.deadline + ms(100)))
            << row.name;
        // The deadline is checked on the 20 ms passes: the first pass at or after it fails.
        const std::int64_t passes = (row.deadline.toMilliseconds() + 19) / 20;
        const Instant failedAt = w.session->sentAt.back();
        // The division rounds the deadline up to whole passes. For the typical class, (2'250 + 19)
        // / 20 is 113, so the failure comes at 2'260 ms. 1'500 and 3'500 are multiples of 20 and
        // fail exactly on time, at passes 75 and 175.
        EXPECT_EQ(failedAt - firstSend, ms(passes * 20)) << row.name;
        const auto stop = w.session->of(CK::speakerStop).front();
        EXPECT_EQ(stop.reason, "iPhone 未确认接收就绪") << row.name;
        // The flag tells the peer that this is a failure. An ordinary stop by the owner sends the
        // same kind of message with false.
        EXPECT_EQ(stop.audioFailed, true) << row.name;
        EXPECT_EQ(w.session->count(CK::speakerReady), static_cast<std::size_t>(passes))
            << row.name << ": the first send and one per pass before the last";
        EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::failed("iPhone 未确认接收就绪")) << row.name;
        EXPECT_EQ(countTraces(w, "preparationTimeout", StateTraceOutcome::rejected), 1u) << row.name;
        EXPECT_EQ(countTraces(w, "failed", StateTraceOutcome::failed), 1u) << row.name;
        // The step fails before the output was switched, yet the route client is still asked to
        // stop, since the helper may already have been prepared. The machine ends in idle and not
        // in recoveryRequired, so a new start is possible.
        EXPECT_EQ(w.route->count("stop"), 1u) << row.name;
        EXPECT_EQ(w.phase().kind, Kind::idle) << row.name;
    }
}

// The clock moves through advanceUntil, so the peer acknowledges but reports no progress.
// Acknowledgements alone must not carry the start past the warm-up, because the Mac's output would
// then move to a link that is not proven.
TEST(MacSpeakerSenderStartTest, WarmupWithoutFreshProgressFailsAfterItsDeadline) {
    SenderWorld w;
    w.make();
    w.installAcknowledgingPeer();
    ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr);
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->count(CK::speakerStop) > 0; }, Duration::seconds(4)));
    EXPECT_EQ(w.session->of(CK::speakerStop).front().reason, "无线链路启动回执未稳定，未切换 Mac 输出");
    EXPECT_EQ(w.route->count("activate"), 0u) << "the output is never switched";
    EXPECT_TRUE(w.captures.empty()) << "no capture was made";
}

// The peer does its part here and the capture yields nothing, so the start gets past the warm-up
// and fails at the wait for captured frames.
TEST(MacSpeakerSenderStartTest, SilentCaptureFailsTheCapturedFramesWait) {
    SenderWorld w;
    // The hook receives the fake capture that the start creates, so it is set before there is one.
    w.configureCapture = [](FakeSenderCapture& c) { c.silent = true; };
    w.make();
    w.installAcknowledgingPeer();
    ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr);
    ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.session->count(CK::speakerStop) > 0; }, Duration::seconds(4)));
    EXPECT_EQ(w.session->of(CK::speakerStop).front().reason,
              "虚拟扬声器尚未产出音频或链路未就绪，请检查 Mac 输出后手动重试");
    // While the sender waits for the first frames it keeps discarding what the capture holds, so
    // the call recurs with the polling and is not a single clean-up. More than ten calls show that
    // the wait really ran.
    EXPECT_GT(std::count(w.capture().calls.begin(), w.capture().calls.end(), "discard"), 10);
    EXPECT_EQ(w.capture().stops, 1) << "the failed stop releases the capture";
    EXPECT_EQ(w.route->count("stop"), 1u) << "and restores the output";
}

// The peer acknowledges and sends no playback progress. The start has to fail by its own
// preparation deadline, with the text for an unconfirmed playback.
TEST(MacSpeakerSenderStartTest, PlaybackNeverConfirmedFailsWithoutAStallBeforehand) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 480};  // receipts: the window waits instead of overrunning
    w.make();
    w.peerPlays = false;
    w.installAcknowledgingPeer();
    ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr);
    ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.session->count(CK::speakerStop) > 0; }, Duration::seconds(6)));
    EXPECT_EQ(w.session->of(CK::speakerStop).front().reason, "iPhone 未按时确认播放，请重新开启无线音频");
    // The stall check belongs to a stream whose playback was confirmed. If it acted during the
    // preparation, the user would read about a stall instead of a playback that never began.
    EXPECT_EQ(countTraces(w, "progressTimeout", StateTraceOutcome::rejected), 0u);
    EXPECT_FALSE(w.session->audio.empty()) << "the pump already sends while playback is awaited";
}

// Refusals are returned to the caller as errors and leave the machine as it was: after the refused
// attempts the same epoch still starts, and after the later ones the running stream goes on.
TEST(MacSpeakerSenderStartTest, RefusedStarts) {
    SenderWorld w;
    w.make();
    // A start without an epoch is answered with the text for a running speaker, while epoch zero
    // counts as an illegal start state.
    ControlMessage noEpoch = w.start(kEpoch);
    noEpoch.session.reset();
    EXPECT_EQ(SenderWorld::message(w.deliver(noEpoch)), "扬声器正在运行");
    EXPECT_EQ(SenderWorld::message(w.deliver(w.start(0))), "扬声器启动状态不合法");
    // At 48 kHz, 1'440 frames last 30 ms, so this block is one frame longer than that. The size
    // goes back to 480 below so that the next start can succeed.
    w.session->capabilities.blockFrames = 1'441;
    EXPECT_EQ(SenderWorld::message(w.deliver(w.start(kEpoch))), "扬声器启动状态不合法");
    w.session->capabilities.blockFrames = 480;
    startRunning(w);
    // Repeating the running epoch is refused just like a new one. A start does not restart or
    // replace a stream.
    EXPECT_EQ(SenderWorld::message(w.deliver(w.start(kEpoch))), "扬声器正在运行");
    EXPECT_EQ(SenderWorld::message(w.deliver(w.start(kEpoch + 1))), "扬声器正在运行");
    EXPECT_EQ(w.phase().kind, Kind::running);
}

// A refused authorization is told to the peer as a stop message, so delivering the start returns
// no error.
TEST(MacSpeakerSenderStartTest, AuthorizationStandIn) {
    // The test sets the status by hand and the request merely counts itself. Granting a request
    // does not change the status.
    struct Scripted final : SpeakerCaptureAuthorization {
        Status answer = Status::notDetermined;
        int requests = 0;
        Status status() override { return answer; }
        asio::awaitable<bool> request() override {
            ++requests;
            co_return true;
        }
    };
    auto scripted = std::make_shared<Scripted>();
    SenderWorld w;
    w.isApp = true;
    w.authorization = scripted;
    w.make();
    ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr);
    w.advance(ms(10));
    // Even though the request answers true, this start ends and the user is asked to begin again.
    // The audio does not start behind a permission dialog.
    EXPECT_EQ(w.session->of(CK::speakerStop).at(0).reason, "请在 Mac 允许 Kelvane 访问音频输入，再重新开启音频。");
    // A denied status leads to the text that points to the system settings, and no further request
    // is made, so the counter stays at 1 across both starts.
    scripted->answer = SpeakerCaptureAuthorization::Status::denied;
    ASSERT_EQ(w.deliver(w.start(kEpoch + 1)), nullptr);
    w.advance(ms(10));
    EXPECT_EQ(w.session->of(CK::speakerStop).at(1).reason,
              "请在 Mac 的「系统设置 → 隐私与安全性 → 麦克风」允许 Kelvane，再重新开启音频。");
    EXPECT_EQ(scripted->requests, 1);
    EXPECT_EQ(w.route->count("prepare"), 0u) << "nothing is launched before the authorization";
}

// Checks which messages and expiry notices may touch the credit. A foreign epoch is ignored
// without an error, while an impossible receipt for the running epoch is an error.
TEST(MacSpeakerSenderIntakeTest, ProgressReceiptAndExpiryRules) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 480};
    w.make();
    w.installAcknowledgingPeer();
    ASSERT_EQ(w.deliver(w.start(kEpoch)), nullptr);
    ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.phase().kind == Kind::running; }, Duration::seconds(3)));
    // Two blocks put at least 960 frames on the timeline, so the expiry of frames 0 to 480 booked
    // at the end of the test lies within audio that exists.
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->audio.size() >= 2; }, ms(50)));
    const auto before = w.snapshot();
    EXPECT_EQ(w.deliver(w.progress(kEpoch + 1, 480)), nullptr) << "another epoch is ignored";
    EXPECT_EQ(w.deliver(w.receipt(kEpoch + 1, 480)), nullptr);
    // timelineEnd is the end of the audio the sender has put on its timeline. A receipt one frame
    // past it claims audio that does not exist, and accepting it would open the credit window too
    // far.
    EXPECT_EQ(SenderWorld::message(w.deliver(w.receipt(kEpoch, before.flow.timelineEnd + 1))), "接收额度不合法");
    ControlMessage combined = w.progress(kEpoch, 0);
    // One message can carry progress and a receipt together. The receipt is checked first, so a
    // bad one rejects the whole message and no half of it is applied.
    combined.receivedThrough = before.flow.timelineEnd + 1;
    const std::size_t progressTraces = countTraces(w, "progress");
    EXPECT_EQ(SenderWorld::message(w.deliver(combined)), "接收额度不合法");
    EXPECT_EQ(countTraces(w, "progress"), progressTraces) << "the progress is not applied after a bad receipt";
    // Expiries: a refused one changes nothing, a booked one counts by stage.
    w.run(w.sender->expired({kEpoch + 1, 0, 480, SpeakerExpiryStage::encoding}));
    // This range has the right epoch but begins where the timeline ends, so there is nothing there
    // to expire.
    w.run(w.sender->expired({kEpoch, before.flow.timelineEnd, 480, SpeakerExpiryStage::network}));
    EXPECT_EQ(w.snapshot().expiredBeforeEncoding, 0u);
    EXPECT_EQ(w.snapshot().expiredBeforeNetworkSubmit, 0u);
    w.run(w.sender->expired({kEpoch, 0, 480, SpeakerExpiryStage::network}));
    EXPECT_EQ(w.snapshot().expiredBeforeNetworkSubmit, 480u);
}

// The peer goes on acknowledging and reporting after the stream runs. Exactly one line of each
// kind shows that just the first event is logged.
TEST(MacSpeakerSenderIntakeTest, VerboseLinesOfTheFirstAcknowledgementAndTheFirstPlayback) {
    SenderWorld w;
    w.verboseRun = true;
    w.make();
    startRunning(w);
    w.advance(ms(50));
    // rfind with position 0 tries the match at the start of the line and nowhere else, which makes
    // it a prefix test.
    auto starts = [&](const std::string& prefix) {
        return std::count_if(w.lines.begin(), w.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(starts("[TevraSpeaker] readyAckMS="), 1);
    EXPECT_EQ(starts("[TevraSpeaker] firstPlayedAckMS="), 1);
    EXPECT_EQ(starts("[TevraSpeaker] controlWarmupComplete progressCount="), 1);
}

// Takes one parked credit wait after another through its four ways out: the time limit, a receipt,
// a booked expiry and a stop. nextCreditWaitID tells a wait that went on from one that ended and
// was replaced.
TEST(MacSpeakerSenderCreditTest, PumpParkedOnAFullWindowResumesByCreditTimerOrStop) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 1'280};  // long blocks over the session: batched credit waits
    // Both switches are stored before make(), so the sender is built with the batched wait turned
    // on.
    w.defaults.setBool("enableSpeakerCaptureExpiryHeadroom", true);
    w.defaults.setBool("enableBatchedSpeakerCreditWait", true);
    w.make();
    startRunning(w);
    // The pump fills the window and parks on it; the capture then holds its blocks until the test hands one.
    ASSERT_TRUE(w.advanceUntil([&] { return w.snapshot().hasCreditWait; }, ms(200)));
    w.capture().waitWhenUnscripted = true;
    const std::uint64_t block = 1'280;
    // The room is what the window leaves after the frames sent but not yet acknowledged. The pump
    // needs room for a whole block before it goes on.
    auto room = [&] {
        const auto s = w.snapshot();
        return SpeakerCreditRoom::kWindowFrames - s.flow.outstanding();
    };
    // A receipt names a cursor and not an amount, so the frames to free are added to the last
    // acknowledged cursor. pump() then runs the resumed work without moving the clock.
    auto receiptFreeing = [&](std::uint64_t frames) {
        w.deliver(w.receipt(kEpoch, w.snapshot().flow.acknowledgedCursor + frames));
        w.pump();
    };
    // Samples are interleaved stereo, so 1'280 frames take 2'560 floats. The 80 ms life is far
    // longer than the 5 ms limits below, so the block does not expire under the test.
    auto handBlock = [&] {
        SpeakerCaptureBlock b;
        b.samples.assign(block * 2, 0.1f);
        b.deviceInputFrame = 50'000;
        b.expiresAt = w.clock.now() + ms(80);
        w.capture().script.push_back(SpeakerCaptureRead::block(std::move(b)));
    };
    // This is why the pump is parked. It also keeps the unsigned subtraction in the next step from
    // wrapping below zero.
    ASSERT_LT(room(), block);

    // A receipt freeing less than a block keeps the wait parked; the 16 ms limit ends it, and the pump, still
    // without room, parks a new one.
    receiptFreeing(block - 1 - room());
    // The receipt left room for 1'279 frames. With 400 frames free before, it acknowledged 879
    // more. One frame short of a block is still not enough to resume.
    EXPECT_TRUE(w.snapshot().hasCreditWait);
    // The snapshot holds the id the next wait will take, so the number rises by one whenever a
    // wait is parked and stays put while one goes on.
    const std::uint64_t firstID = w.snapshot().nextCreditWaitID;
    // 15 ms lie just inside the limit and the next millisecond reaches 16. The two steps together
    // pin the limit to the exact millisecond.
    w.advance(ms(15));
    EXPECT_EQ(w.snapshot().nextCreditWaitID, firstID) << "still the first wait";
    w.advance(ms(1));
    EXPECT_EQ(w.snapshot().nextCreditWaitID, firstID + 1) << "the limit ended the first wait";
    EXPECT_TRUE(w.snapshot().hasCreditWait);

    // A receipt that frees enough resumes it at once, without the clock moving.
    const std::size_t sentBefore = w.session->audio.size();
    receiptFreeing(1);
    // One more frame turns 1'279 into 1'280, a whole block. The id stays the same because the pump
    // is now waiting for the capture and not for credit.
    EXPECT_FALSE(w.snapshot().hasCreditWait);
    EXPECT_EQ(w.snapshot().nextCreditWaitID, firstID + 1);

    // The next block fills the window again; a booked expiry that frees enough resumes the wait, without the
    // clock moving.
    handBlock();
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->audio.size() == sentBefore + 1; }, ms(5)))
        << "the pump, waiting on the capture, reads the block";
    // The block used up the room of exactly 1'280 frames, so the pump has to park again, and this
    // wait takes the next id.
    ASSERT_TRUE(w.snapshot().hasCreditWait);
    EXPECT_EQ(w.snapshot().nextCreditWaitID, firstID + 2);
    // The expired range begins at the acknowledged cursor, so it joins on directly and frees its
    // frames as a receipt would. A full block of 1'280 frames is what the parked pump needs.
    w.run(w.sender->expired(
        SpeakerExpiry{kEpoch, w.snapshot().flow.acknowledgedCursor, block, SpeakerExpiryStage::network}));
    w.pump();
    EXPECT_FALSE(w.snapshot().hasCreditWait);
    EXPECT_EQ(w.snapshot().expiredBeforeNetworkSubmit, block);

    // Parked once more, a stop releases it: the pump finds its epoch gone and ends without a failure.
    handBlock();
    // Reading this last block fills the window again, so the stop below meets a pump that is
    // parked on credit and not on the capture.
    ASSERT_TRUE(w.advanceUntil([&] { return w.snapshot().hasCreditWait; }, ms(5)));
    w.run(w.sender->stop("扬声器已停止", false, false));
    // The stop has released the wait. This lets the pump run on to its end before the snapshot is
    // taken.
    w.pump();
    const auto stopped = w.snapshot();
    EXPECT_FALSE(stopped.hasCreditWait);
    EXPECT_FALSE(stopped.pumpRunning);
    // The released pump must take the missing epoch for a normal end. Reporting it as a failure
    // would make the owner act on a stream that it stopped itself.
    EXPECT_TRUE(w.failureReports.empty());
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::stopped());
}

// Partial reads are allowed for long blocks. The same kind of read is an error with 480-frame
// blocks.
TEST(MacSpeakerSenderPumpTest, GathersPartialReadsAndBooksExpiredPieces) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 1'280};
    w.make();
    startRunning(w);
    // The fake capture now hands out just what the test scripts, so the frame counts below are
    // exact.
    w.capture().waitWhenUnscripted = true;
    w.advance(ms(5));
    // Builds a stereo piece that begins at the given device frame and expires after the given
    // life, counted from the current time of the clock.
    auto piece = [&](std::uint64_t frame, std::size_t frames, Duration life) {
        SpeakerCaptureBlock b;
        b.samples.assign(frames * 2, 0.1f);
        b.deviceInputFrame = frame;
        b.expiresAt = w.clock.now() + life;
        return b;
    };
    const std::size_t sentBefore = w.session->audio.size();
    const std::uint64_t indexBefore = w.snapshot().nextFrameIndex;
    // The two pieces join on the device timeline: 10'000 + 500 gives 10'500, and 500 + 780 frames
    // make one block of 1'280. The pump sends them as a single block.
    w.capture().script.push_back(SpeakerCaptureRead::partial(piece(10'000, 500, ms(60))));
    w.capture().script.push_back(SpeakerCaptureRead::block(piece(10'500, 780, ms(80))));
    w.advance(ms(3));
    ASSERT_EQ(w.session->audio.size(), sentBefore + 1);
    EXPECT_EQ(w.session->audio.back().frameCount(), 1'280u);
    // The block takes the sender's own frame index, not the 10'000 at which the device counted it.
    EXPECT_EQ(w.session->audio.back().frameIndex, indexBefore);
    // A piece that expires before it is completed is booked as age and moves the timeline on.
    // The capture's wait after it is cut to the piece's life.
    w.capture().script.push_back(SpeakerCaptureRead::partial(piece(20'000, 300, ms(2))));
    w.capture().script.push_back(SpeakerCaptureRead::wait(ms(50)));
    // The piece lives 2 ms and the scripted wait lasts 50 ms. Seeing the expiry within these 10 ms
    // proves that the pump did not sit out the whole wait.
    w.advance(ms(10));
    const auto s = w.snapshot();
    EXPECT_EQ(s.expiredCaptureQueue, 300u);
    // The expired frames count twice on purpose: once by the stage where they expired and once in
    // the total the capture side discarded.
    EXPECT_EQ(s.captureDiscardedFrames, 300u);
    // The 300 lost frames keep their place, so the next index is 1'280 + 300 = 1'580 past the
    // start. The peer then sees a gap, and later audio is not shifted earlier.
    EXPECT_EQ(s.nextFrameIndex, indexBefore + 1'280 + 300);
    EXPECT_GT(s.captureEmptyReads, 0u);
}

// Each row breaks a running stream in another way. The reason must reach the peer and the owner
// unchanged, in a single notice.
TEST(MacSpeakerSenderPumpTest, PumpFailuresStopWithExactlyOneFailedNotice) {
    struct Row {
        const char* name;
        std::uint32_t block;
        // Applied after the stream is running, so the failure hits the pump and not the start.
        std::function<void(SenderWorld&)> breakIt;
        std::string message;
    };
    const std::vector<Row> rows{
        {"the session's send pipeline fails", 480,
         [](SenderWorld& w) { w.session->audioFailure = "音频流水线已停止：编码失败"; }, "音频流水线已停止：编码失败"},
        {"a partial read on short blocks", 480,
         [](SenderWorld& w) {
             // 200 floats are 100 stereo frames. With 480-frame blocks the pump does not gather
             // pieces, so this read counts as an illegal size.
             SpeakerCaptureBlock b;
             b.samples.assign(200, 0.f);
             b.deviceInputFrame = 1;
             b.expiresAt = w.clock.now() + ms(80);
             w.capture().script.push_back(SpeakerCaptureRead::partial(b));
         },
         "扬声器采集片段大小不合法"},
        {"a backlog over 80 ms", 480, [](SenderWorld& w) { w.capture().extraQueued = 4'000; }, "未播放音频积压超过 80 ms，已停止"},
    };
    for (const auto& row : rows) {
        SenderWorld w;
        // Set before make() and the start, because the block size decides how the epoch is run.
        w.session->capabilities.blockFrames = row.block;
        w.make();
        startRunning(w);
        row.breakIt(w);
        ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.phase().kind == Kind::idle; }, Duration::seconds(1)))
            << row.name;
        // The pump and the watchdog can both notice trouble. The extra 100 ms give a second
        // failure time to show, and the count must still be one.
        w.advance(ms(100));
        ASSERT_EQ(w.session->count(CK::speakerStop), 1u) << row.name;
        const auto stop = w.session->of(CK::speakerStop).front();
        EXPECT_EQ(stop.reason, row.message) << row.name;
        EXPECT_EQ(stop.audioFailed, true) << row.name;
        EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::failed(row.message)) << row.name;
        EXPECT_EQ(w.route->count("stop"), 1u) << row.name;
    }
}

// Streams with long blocks get a task of their own that listens to the route's feed, so a helper
// that dies ends the stream without anyone polling it.
TEST(MacSpeakerSenderPumpTest, RouteWatchOfLongDeadlineBlocksTurnsAHelperFailureIntoAFailedStop) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 1'280};
    w.make();
    startRunning(w);
    ASSERT_TRUE(w.snapshot().routeWatchRunning);
    ASSERT_TRUE(w.route->feed);
    const std::size_t checks = w.route->count("check");
    // 100 ms hold five of the watchdog's 20 ms ticks, enough for a stray route check to show up in
    // the count.
    w.advance(ms(100));
    EXPECT_EQ(w.route->count("check"), checks) << "in deadline mode the watchdog leaves the route to the watch";
    // The text sent through the feed becomes the reason of the stop as it is, for the peer and for
    // the owner.
    w.route->feed->yield("输出恢复程序已退出");
    ASSERT_TRUE(w.advanceUntil([&] { return w.phase().kind == Kind::idle; }, ms(100)));
    ASSERT_EQ(w.session->count(CK::speakerStop), 1u);
    EXPECT_EQ(w.session->of(CK::speakerStop).front().reason, "输出恢复程序已退出");
    EXPECT_EQ(w.session->of(CK::speakerStop).front().audioFailed, true);
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::failed("输出恢复程序已退出"));
}

TEST(MacSpeakerSenderWatchdogTest, DatagramProgressStallEndsTheStreamNoEarlierThanFiveSeconds) {
    SenderWorld w;
    // The third capability is true here and false in the tests with shorter limits. With it set,
    // the stall needs 5 s even on a good link, where the limit would otherwise be 1.2 s.
    w.session->capabilities = {true, true, true, 480};
    goodLink(*w.session);
    w.make();
    startRunning(w);
    // The peer stops reporting; the last advance of the credit is its last progress that moved the cursor.
    w.peerPlays = false;
    const Instant lastAdvance = w.clock.now();
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->count(CK::speakerStop) > 0; }, Duration::seconds(7), ms(5)));
    const Instant stoppedAt = w.session->sentAt.back();
    // The stop must not come before 5 s. The 50 ms above that leave room for the watchdog's 20 ms
    // tick and this test's 5 ms clock steps.
    EXPECT_GE(stoppedAt - lastAdvance, Duration::seconds(5));
    EXPECT_LE(stoppedAt - lastAdvance, Duration::seconds(5) + ms(50));
    const auto stop = w.session->of(CK::speakerStop).front();
    EXPECT_EQ(stop.reason, "iPhone 播放进度持续停滞");
    EXPECT_EQ(stop.audioFailed, true);
    // Before it ends the stream, the sender asks the session once whether the stall means a lost
    // transport. Here the answer is no, so the sender reports the failure with false and stops the
    // stream itself.
    EXPECT_EQ(w.session->stallQuestions, 1);
    ASSERT_FALSE(w.failureReports.empty());
    EXPECT_FALSE(w.failureReports.back()) << "the session did not judge the transport lost";
    bool reason = false;
    // The trace carries a fixed key for the cause, apart from the translated text that the peer
    // gets.
    for (const auto& r : w.traces) reason |= r.event == "failed" && r.reason == "mediaProgressStalled";
    EXPECT_TRUE(reason);
}

// The session may take up to 2.5 s to judge a stall; credit that advances meanwhile ends the stall.
TEST(MacSpeakerSenderWatchdogTest, CreditThatAdvancesWhileTheSessionJudgesEndsTheStall) {
    SenderWorld w;
    w.session->capabilities = {true, true, true, 480};
    // The session will answer that the transport is lost. That is the harder case: credit that
    // moved while the question was open must outweigh even this answer.
    w.session->stallMeansLoss = true;
    w.session->stallQuestionTakes = ms(2'500);
    goodLink(*w.session);
    w.make();
    startRunning(w);
    w.peerPlays = false;
    // The question is counted when it is put and the answer when it is given. Waiting for the
    // question alone leaves the 2.5 s in between, in which the peer starts to play again.
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->stallQuestions == 1; }, Duration::seconds(7), ms(5)));
    w.peerPlays = true;
    ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.session->stallAnswers == 1; }, Duration::seconds(3)));
    // The watchdog goes on ticking after the answer: the next metrics come.
    const std::size_t metricsAtAnswer = w.metrics.size();
    // Metrics come from the watchdog, so a new one after the answer shows that the watchdog
    // survived the question and did not end with it.
    ASSERT_TRUE(w.playUntil(kEpoch, [&] { return w.metrics.size() > metricsAtAnswer; }, Duration::seconds(2)));
    EXPECT_EQ(w.session->count(CK::speakerStop), 0u);
    EXPECT_TRUE(w.failureReports.empty());
    EXPECT_EQ(w.session->abandoned, 0);
    EXPECT_EQ(w.phase().kind, Kind::running);
}

// With the transport lost, a stop message could not reach the peer. The sender therefore tells the
// owner, abandons the session and sends nothing.
TEST(MacSpeakerSenderWatchdogTest, StallJudgedATransportLossIsHandedToTheOwner) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 480};
    w.session->stallMeansLoss = true;
    w.ownerTakesOver = true;
    goodLink(*w.session);
    w.make();
    startRunning(w);
    w.peerPlays = false;
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->abandoned > 0; }, Duration::seconds(5), ms(5)))
        << w.phase().text();
    // Comparing the whole vector also proves that the owner was told just once.
    EXPECT_EQ(w.failureReports, std::vector<bool>{true});
    EXPECT_EQ(w.session->count(CK::speakerStop), 0u);
    EXPECT_EQ(w.phase().kind, Kind::running) << "the owner's recovery pauses the sender, not the failure";
}

// The link class reacts to the age of the progress reports. Receipts flow throughout, so neither
// the credit nor a stall can be the cause of the change.
TEST(MacSpeakerSenderWatchdogTest, StaleProgressGradesTheLinkDownAndMetricsArriveEverySecond) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 480};
    goodLink(*w.session);
    w.make();
    startRunning(w);
    // Receipts keep the credit moving throughout; progress reports come every 10 ms at first.
    auto play = [&](Duration total, bool progress) {
        const Instant end = w.clock.now() + total;
        int tick = 0;
        while (w.clock.now() < end) {
            w.clock.advance(ms(5));
            if (++tick % 2 == 0) {
                w.reportReceipt(kEpoch);
                if (progress) w.reportProgress(kEpoch);
            }
            w.pump();
        }
    };
    const std::size_t metricsBefore = w.metrics.size();
    play(ms(2'000), true);
    // Metrics are due once a second, but the first due time is not aligned with this span. Two
    // seconds may therefore hold one to three of them.
    EXPECT_GE(w.metrics.size() - metricsBefore, 1u);
    EXPECT_LE(w.metrics.size() - metricsBefore, 3u);
    EXPECT_EQ(w.snapshot().linkQuality.name(), "good") << w.phase().text();
    // 600 ms without a progress report: two troubled evaluations make the class constrained.
    play(ms(600), false);
    EXPECT_EQ(w.snapshot().linkQuality.name(), "constrained");
    bool traced = false;
    // The trace must show one direct change from good to constrained. The class "typical" is not
    // passed through on the way down.
    for (const auto& r : w.traces) traced |= r.event == "linkQuality" && r.from == "good" && r.to == "constrained";
    EXPECT_TRUE(traced);
    // Reports again: one clean evaluation keeps it, the second releases it.
    play(ms(260), true);
    // The spans of 260 and 250 ms are sized to bring one evaluation each. Recovery needs two clean
    // ones in a row, so a link that flickers does not swing back at once.
    EXPECT_EQ(w.snapshot().linkQuality.name(), "constrained");
    play(ms(250), true);
    EXPECT_EQ(w.snapshot().linkQuality.name(), "good");
    EXPECT_EQ(w.phase().kind, Kind::running);
    const auto& m = w.metrics.back();
    EXPECT_EQ(m.epoch, std::to_string(kEpoch));
    EXPECT_EQ(m.status, "sending");
    EXPECT_TRUE(m.receivedFrames.has_value()) << "receipts over the session connection report received frames";
    EXPECT_FALSE(w.session->diagnostics.empty()) << "the metrics tick feeds the session's counters";
}

// The world's sender writes its continuity evidence lines here, stamped by the world's clock. The lines are
// shared with the writer, which the sender may still call while the world winds down.
struct ContinuityLines {
    // Held by shared pointer because the writer below keeps its own copy. The lines then stay
    // alive for a sender that still writes after this object is gone.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    // Fills in the world's evidence source, so it has to be constructed before make() builds the
    // sender. The source keeps the address of the world's clock, which must outlive it.
    explicit ContinuityLines(SenderWorld& w) {
        w.continuityEvidence = ContinuityEvidence::Source{
            ContinuityEvidence::Switches{true, false}, [lines = lines](const std::string& line) { lines->push_back(line); },
            &w.clock};
    }
    // Returns copies of the matching lines, so a result stays valid when the sender writes more
    // lines later.
    std::vector<std::string> starting(const std::string& head) const {
        std::vector<std::string> out;
        for (const auto& line : *lines) {
            if (line.rfind(head, 0) == 0) out.push_back(line);
        }
        return out;
    }
};

// Reads one value from a line of key=value pairs and gives an empty string when the key is absent.
// The leading space in the search keeps a key from matching the tail of a longer one.
std::string field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    // Skips the space, the key and the equals sign. For " epoch=41" the key has 5 characters, so
    // the value starts at + 7.
    const std::size_t from = at + key.size() + 2;
    // For the last value of a line find returns npos, and the resulting huge length is cut by
    // substr at the end of the text.
    return line.substr(from, line.find(' ', from) - from);
}

// The same expiries are followed to three places: the session's counters on each metrics tick, the
// evidence lines and the final counters of the stop. All must agree on 960 frames.
TEST(MacSpeakerSenderWatchdogTest, MetricsFeedTheEpochCountersAndTheContinuityEvidenceAndTheStopTheFinalCounters) {
    SenderWorld w;
    ContinuityLines evidence(w);
    w.session->capabilities = {true, true, false, 480};  // deadlines: blocks can expire
    w.make();
    startRunning(w);
    // Two neighbouring ranges are booked at different stages, 480 frames each. Their sum is 960,
    // and neither stage alone gives that number.
    w.run(w.sender->expired({kEpoch, 0, 480, SpeakerExpiryStage::network}));
    w.run(w.sender->expired({kEpoch, 480, 480, SpeakerExpiryStage::encoding}));
    ASSERT_EQ(w.snapshot().expiredBeforeEncoding + w.snapshot().expiredBeforeNetworkSubmit, 960u);
    // The peer hands back receipts and progress every 10 ms.
    auto play = [&](auto predicate, Duration limit) {
        const Instant end = w.clock.now() + limit;
        int tick = 0;
        while (!predicate()) {
            if (w.clock.now() >= end) return false;
            w.clock.advance(ms(5));
            if (++tick % 2 == 0) {
                w.reportReceipt(kEpoch);
                w.reportProgress(kEpoch);
            }
            w.pump();
        }
        return true;
    };
    // Cleared so that the count after the next metrics tick shows what that one tick submitted.
    w.session->diagnostics.clear();
    const std::size_t metricsBefore = w.metrics.size();
    ASSERT_TRUE(play([&] { return w.metrics.size() > metricsBefore; }, ms(1'100)))
        << "metrics are due once a second";
    const std::size_t metricsAtFirst = w.metrics.size();
    ASSERT_EQ(w.session->diagnostics.size(), 1u) << "one submission per metrics tick";
    {
        // The names refer into the vector, which may move its elements when the next tick adds
        // one. The block ends them before the clock moves again.
        const auto& [epoch, values] = w.session->diagnostics.back();
        EXPECT_EQ(epoch, kEpoch);
        EXPECT_EQ(values.expired, 960u) << "the three expiry stages summed";
        EXPECT_EQ(values.discarded, w.snapshot().captureDiscardedFrames);
        EXPECT_EQ(values.queued, w.metrics.back().captureQueuedFrames) << "the queued frames of the metrics tick";
        EXPECT_EQ(values.rebuffers, 0u);
        EXPECT_FALSE(values.finalSendExpiry) << "a running epoch has no final send expiry";
    }
    // One evidence state for the epoch: a single sample in the first 5 s, with the expiry line beside it.
    ASSERT_TRUE(play([&] { return w.metrics.size() >= metricsAtFirst + 2; }, ms(2'200)));
    auto samples = evidence.starting("mediaContinuity ");
    ASSERT_EQ(samples.size(), 1u) << "sampled at most once every 5 s per epoch";
    EXPECT_EQ(field(samples[0], "stream"), "speakerSent");
    EXPECT_EQ(field(samples[0], "epoch"), std::to_string(kEpoch));
    EXPECT_GT(std::stoull(field(samples[0], "frames")), 0u);
    EXPECT_EQ(evidence.starting("speakerContinuityExpiry ").size(), 1u);
    // The 5 s between samples are counted from the first one, so the second appears within this
    // limit.
    ASSERT_TRUE(play([&] { return evidence.starting("mediaContinuity ").size() == 2; }, ms(4'000)))
        << "the next sample 5 s after the first";
    samples = evidence.starting("mediaContinuity ");
    EXPECT_GT(std::stoull(field(samples[1], "frames")), std::stoull(field(samples[0], "frames")));
    EXPECT_EQ(field(samples[1], "expired"), "960") << "the three expiry stages summed";
    const auto expiries = evidence.starting("speakerContinuityExpiry ");
    ASSERT_EQ(expiries.size(), 2u);
    EXPECT_EQ(field(expiries[1], "encoding"), "480");
    EXPECT_EQ(field(expiries[1], "network"), "480");
    EXPECT_EQ(field(expiries[1], "captureOverflow"), "0");

    // The stop submits once more, and that last entry is the one read below. It differs from a
    // tick in two ways: the expiry by stage is filled in and the queued frames are absent.
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", true, false)), nullptr);
    const auto& [epoch, values] = w.session->diagnostics.back();
    EXPECT_EQ(epoch, kEpoch);
    ASSERT_TRUE(values.finalSendExpiry) << "the stop hands over where audio expired";
    // The order is capture, encoding, network: nothing expired in the capture and 480 frames in
    // each of the other two.
    EXPECT_EQ(*values.finalSendExpiry, (DiagnosticAudioCounters::SendExpiry{0, 480, 480}));
    EXPECT_EQ(values.expired, 960u);
    EXPECT_FALSE(values.queued);
}

// Progress and receipts are watched separately. Here fresh progress must not hide receipts that
// have stopped.
TEST(MacSpeakerSenderWatchdogTest, ReceiptStallComesAfterTheClassTheCreditShortageForced) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 480};
    goodLink(*w.session);
    w.make();
    startRunning(w);
    // Progress stays fresh, receipts stop: the window fills, the observed credit shortage grades the link down to
    // constrained within two evaluations, and the stall comes at constrained's 3 s instead of good's 1.2 s.
    Instant lastAdvance = w.clock.now();
    bool stopped = false;
    while (!stopped && w.clock.now() - lastAdvance < Duration::seconds(4)) {
        w.clock.advance(ms(5));
        // Progress alone is reported, without reportReceipt, so the acknowledged cursor stands
        // still while playback seems to go on.
        w.reportProgress(kEpoch);
        w.pump();
        stopped = w.session->count(CK::speakerStop) > 0;
    }
    ASSERT_TRUE(stopped);
    // The credit last moved when the pumps started, a few passes before the stream was marked running.
    EXPECT_GE(w.session->sentAt.back() - lastAdvance, ms(2'950));
    EXPECT_LE(w.session->sentAt.back() - lastAdvance, ms(3'050));
    EXPECT_EQ(w.snapshot().linkQuality.name(), "constrained");
    // This text names the receipt credit. A stall of the playback progress has a text of its own.
    EXPECT_EQ(w.session->of(CK::speakerStop).front().reason, "iPhone 音频接收额度持续停滞");
}

TEST(MacSpeakerSenderWatchdogTest, BacklogOverEightyMillisecondsEndsTheStreamWhileThePumpIsBusySending) {
    SenderWorld w;
    w.make();
    startRunning(w);
    // A send that takes a second keeps the pump from reaching its own backlog check, so a stop
    // within 200 ms can come from the watchdog alone.
    w.session->sendTakes = Duration::seconds(1);
    w.advance(ms(20));  // the pump is inside a send now
    // At 48 kHz, 80 ms are 3'840 frames. These 4'000 last about 83 ms and go over the limit
    // without any help from the real queue.
    w.capture().extraQueued = 4'000;
    const Instant queuedAt = w.clock.now();
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->count(CK::speakerStop) > 0; }, ms(200)));
    // 40 ms are two watchdog ticks, enough to notice the backlog whatever the phase of the tick
    // when it appeared.
    EXPECT_LE(w.clock.now() - queuedAt, ms(40)) << "the watchdog's 20 ms tick finds it, not the pump";
    EXPECT_EQ(w.session->of(CK::speakerStop).front().reason, "未播放音频积压超过 80 ms，已停止");
}

// The stop returns after the teardown is complete, so the snapshot can be checked at once, without
// moving the clock.
TEST(MacSpeakerSenderStopTest, StopRestoresTheOutputAndReportsTheEnd) {
    SenderWorld w;
    w.make();
    startRunning(w);
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", true, false)), nullptr);
    const auto s = w.snapshot();
    EXPECT_EQ(s.flow.phase.kind, Kind::idle);
    EXPECT_FALSE(s.hasSession || s.hasTeardown || s.holdsCapture || s.pumpRunning || s.watchdogRunning);
    EXPECT_EQ(w.route->count("stop"), 1u);
    EXPECT_EQ(w.capture().stops, 1);
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::stopped());
    EXPECT_EQ(w.states.back(), std::make_pair(std::string("扬声器已停止"), false));
    const auto stop = w.session->of(CK::speakerStop).at(0);
    EXPECT_EQ(stop.reason, "扬声器已停止");
    // The flag is present and false. It marks the end as intended, where a failure sends true.
    EXPECT_EQ(stop.audioFailed, false);
    bool formatted = false;
    for (const auto& r : w.traces) {
        if (r.event == "stop.end") {
            const std::string& v = r.fields.at("captureStopMS");
            // With three decimals the point is the fourth character from the end. In "0.000" the
            // size is 5 and the point is at index 1. A size above 4 ensures a digit before it.
            formatted = v.size() > 4 && v[v.size() - 4] == '.';
        }
    }
    EXPECT_TRUE(formatted) << "captureStopMS with three decimals";
    // A stop with nothing streaming still asks the route client to restore, and traces no stop.
    const std::size_t begins = countTraces(w, "stop.begin");
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    // The trace follows a stream that ends, and here there is none. The route is still asked,
    // because an output left switched by something earlier should be restored.
    EXPECT_EQ(countTraces(w, "stop.begin"), begins);
    EXPECT_EQ(w.route->count("stop"), 2u);
}

// The owner ends a stream only for the session it is bound to: the snapshot names that session (and no other),
// the closing diagnostics of another session leave the stream running with its counters, and the bound
// session's stop tears the stream down and leaves no session named.
TEST(MacSpeakerSenderStopTest, OnlyTheBoundSessionIsNamedAndEndsTheStream) {
    SenderWorld w;
    w.make();
    startRunning(w);
    // Built on the same clock and otherwise equal, so identity is what tells the two sessions
    // apart.
    auto other = std::make_shared<FakeSenderSession>(w.clock);
    auto s = w.snapshot();
    ASSERT_TRUE(s.hasSession);
    EXPECT_EQ(s.sessionIdentity, w.session->identity());
    EXPECT_NE(s.sessionIdentity, other->identity());

    const std::size_t submitted = w.session->diagnostics.size();
    EXPECT_EQ(w.run(w.sender->sessionDiagnosticsClosing(other)), nullptr);
    EXPECT_EQ(w.session->diagnostics.size(), submitted);
    EXPECT_TRUE(other->diagnostics.empty());
    s = w.snapshot();
    EXPECT_EQ(s.flow.phase.kind, Kind::running);
    EXPECT_EQ(s.sessionIdentity, w.session->identity());
    EXPECT_TRUE(s.pumpRunning && s.watchdogRunning);

    // The bound session's closing submits its counters once and does not itself stop the stream.
    // The stop below is a separate step.
    EXPECT_EQ(w.run(w.sender->sessionDiagnosticsClosing(w.session)), nullptr);
    ASSERT_EQ(w.session->diagnostics.size(), submitted + 1);
    EXPECT_EQ(w.session->diagnostics.back().first, kEpoch);

    std::optional<platform::Task<void>> teardown;
    // A coroutine lambda reads its captures from the lambda object, so the object has to live
    // until the coroutine is finished. It does, because run() completes before the scope ends.
    auto beginning = [&]() -> asio::awaitable<void> {
        teardown = co_await w.sender->beginStopping("扬声器已停止", true, false, false);
    };
    EXPECT_EQ(w.run(beginning()), nullptr);
    ASSERT_TRUE(teardown.has_value());
    // The teardown has already begun. This stop joins it and does not start another, which the
    // single speakerStop counted below confirms.
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", true, false)), nullptr);
    s = w.snapshot();
    EXPECT_EQ(s.flow.phase.kind, Kind::idle);
    EXPECT_FALSE(s.hasSession);
    EXPECT_EQ(s.sessionIdentity, nullptr);
    EXPECT_EQ(w.session->count(CK::speakerStop), 1u);
    EXPECT_TRUE(other->sent.empty());
}

// The peer has ended playback by itself, so the sender tears down and shows the peer's end as the
// state text, without treating it as a failure.
TEST(MacSpeakerSenderStopTest, PeerStopWithoutFailureEndsQuietly) {
    SenderWorld w;
    w.make();
    startRunning(w);
    EXPECT_EQ(w.deliver(w.peerStop(kEpoch + 9)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::running) << "another epoch is ignored";
    EXPECT_EQ(w.deliver(w.peerStop(kEpoch)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::idle);
    EXPECT_EQ(w.session->count(CK::speakerStop), 0u) << "the peer is not told of its own stop";
    EXPECT_EQ(w.states.back().first, "iPhone 已停止播放");
}

// A failed stop can be a side effect of a broken link. With a missed heartbeat on a session that
// can be resumed, the owner is asked first and may recover the stream.
TEST(MacSpeakerSenderStopTest, PeerFailedStopOnATroubledResumableSessionGoesToTheOwner) {
    SenderWorld w;
    w.make();
    startRunning(w);
    w.session->state.missedHeartbeats = 1;
    w.ownerTakesOver = true;
    EXPECT_EQ(w.deliver(w.peerStop(kEpoch, true)), nullptr);
    EXPECT_EQ(w.session->abandoned, 1);
    EXPECT_EQ(w.phase().kind, Kind::running);
    // The same message again, now with an owner that declines: the sender falls back to its own
    // failed stop.
    w.ownerTakesOver = false;
    EXPECT_EQ(w.deliver(w.peerStop(kEpoch, true)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::idle);
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::failed("iPhone 已停止播放"));
}

TEST(MacSpeakerSenderStopTest, PeerFailedStopIsAFailedStopUnlessATroubledResumableSessionIsTakenOver) {
    struct Row {
        const char* name;
        SpeakerSenderSession::Health health;
    };
    // Each row drops one condition for asking the owner. The number is the count of missed
    // heartbeats: it is 1 in the first two rows, so trouble is present there, and 0 in the last.
    for (const Row& row : {Row{"pairing not ready", {false, true, false, 1, false}},
                           Row{"no session resume", {true, false, true, 1, false}},
                           Row{"resumable without trouble", {true, true, false, 0, false}}}) {
        SenderWorld w;
        w.make();
        startRunning(w);
        w.session->state = row.health;
        // The owner would accept, so the missing reports below prove that it was not asked at all.
        w.ownerTakesOver = true;
        EXPECT_EQ(w.deliver(w.peerStop(kEpoch, true)), nullptr) << row.name;
        EXPECT_TRUE(w.failureReports.empty()) << row.name << ": the owner is not asked";
        EXPECT_EQ(w.session->abandoned, 0) << row.name;
        EXPECT_EQ(w.phase().kind, Kind::idle) << row.name;
        EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::failed("iPhone 已停止播放")) << row.name;
        EXPECT_EQ(w.session->count(CK::speakerStop), 0u) << row.name << ": the peer is not told of its own stop";
    }
}

TEST(MacSpeakerSenderStartTest, ANewEpochStartsItsCountersAtZero) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 1'280};
    w.make();
    startRunning(w);
    w.capture().waitWhenUnscripted = true;
    SpeakerCaptureBlock piece;
    // 600 floats are 300 stereo frames. Alone they are less than a block of 1'280, so the pump
    // holds them until their 2 ms life is over.
    piece.samples.assign(600, 0.1f);
    piece.deviceInputFrame = 50'000;
    piece.expiresAt = w.clock.now() + ms(2);
    w.capture().script.push_back(SpeakerCaptureRead::partial(piece));
    w.advance(ms(10));
    ASSERT_EQ(w.snapshot().captureDiscardedFrames, 300u);
    w.run(w.sender->expired({kEpoch, 0, 1'280, SpeakerExpiryStage::encoding}));
    ASSERT_EQ(w.snapshot().expiredBeforeEncoding, 1'280u);
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    // The stop handed the epoch's final counters to the session first.
    ASSERT_FALSE(w.session->diagnostics.empty());
    const auto& [epoch, final] = w.session->diagnostics.back();
    EXPECT_EQ(epoch, kEpoch);
    EXPECT_EQ(final.discarded, 300u);
    // The total adds the stages: 300 frames in the capture, 1'280 before the encoding and none in
    // the network give 1'580.
    EXPECT_EQ(final.expired, 300u + 1'280u);
    EXPECT_FALSE(final.queued);
    // The three numbers differ, which fixes their order: capture, encoding, network.
    EXPECT_EQ(final.finalSendExpiry, (DiagnosticAudioCounters::SendExpiry{300, 1'280, 0}));
    EXPECT_EQ(w.deliver(w.start(kEpoch + 1)), nullptr);
    // Taken right after the start, before the clock moves. The zeros therefore come from the reset
    // for the new epoch.
    const auto s = w.snapshot();
    EXPECT_EQ(s.captureDiscardedFrames, 0u);
    EXPECT_EQ(s.expiredCaptureQueue, 0u);
    EXPECT_EQ(s.expiredBeforeEncoding, 0u);
}

TEST(MacSpeakerSenderStopTest, PauseKeepsTheOutputForTheNextStartAndAStopRestoresItOnce) {
    SenderWorld w;
    w.make();
    startRunning(w);
    // A pause ends the capture and the pumps but keeps the output switched, so the Mac does not
    // fall back to its own speakers during a reconnect. The peer gets no stop message.
    EXPECT_EQ(w.run(w.sender->pauseForReconnect()), nullptr);
    auto s = w.snapshot();
    EXPECT_TRUE(s.retainingOutput);
    EXPECT_EQ(s.flow.phase.kind, Kind::idle);
    EXPECT_EQ(w.route->count("stop"), 0u) << "the output stays switched";
    EXPECT_EQ(w.capture().stops, 1);
    EXPECT_EQ(w.states.back(), std::make_pair(std::string("正在重新连接"), false));
    EXPECT_EQ(w.session->count(CK::speakerStop), 0u);

    // The next start only checks the helper and starts the capture without the shared ring.
    w.route->calls.clear();
    w.acknowledged_ = false;
    startRunning(w, kEpoch + 1);
    EXPECT_EQ(w.route->count("prepare"), 0u);
    EXPECT_EQ(w.route->count("activate"), 0u);
    EXPECT_GE(w.route->count("check"), 2u);
    EXPECT_EQ(w.capture().calls.front(), "start(-,-)");

    // A second pause joins; a stop then restores the output exactly once.
    EXPECT_EQ(w.run(w.sender->pauseForReconnect()), nullptr);
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    // The calls were cleared after the first pause and neither pause restores the output, so this
    // single stop is the one asked for by the final stop.
    EXPECT_EQ(w.route->count("stop"), 1u);
    EXPECT_FALSE(w.snapshot().retainingOutput);
}

TEST(MacSpeakerSenderStopTest, AStartAfterAPauseKeepsTheRetainedOutputAsItIsForLongBlocks) {
    SenderWorld w;
    w.session->capabilities = {true, true, false, 1'280};
    w.make();
    startRunning(w);
    // Refers to the calls of the first epoch's capture. It is used before the second start, after
    // which capture() yields the new one.
    const auto& first = w.capture().calls;
    EXPECT_EQ(first.front(), "start(-,shared)");
    EXPECT_EQ(std::count(first.begin(), first.end(), "prepareDeviceTap"), 1);
    EXPECT_EQ(w.run(w.sender->pauseForReconnect()), nullptr);
    ASSERT_TRUE(w.snapshot().retainingOutput);
    w.acknowledged_ = false;
    startRunning(w, kEpoch + 1);
    const auto& second = w.capture().calls;
    EXPECT_EQ(second.front(), "start(-,-)") << "no shared input while the output is retained";
    EXPECT_EQ(std::count(second.begin(), second.end(), "prepareDeviceTap"), 0) << "nor a device tap";
}

// The output may stay switched just while the helper that restores it is healthy. If the check
// fails, the pause restores the output right away and ends as stopped.
TEST(MacSpeakerSenderStopTest, PauseWithAnUnhealthyHelperIsAFullStop) {
    SenderWorld w;
    w.make();
    startRunning(w);
    w.route->checkFailure = "输出恢复程序已退出";
    EXPECT_EQ(w.run(w.sender->pauseForReconnect()), nullptr);
    EXPECT_FALSE(w.snapshot().retainingOutput);
    EXPECT_EQ(w.route->count("stop"), 1u);
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::stopped());
}

// A capture that cannot be stopped may still hold the device. The machine then waits in
// recoveryRequired and starts nothing new until a stop has succeeded.
TEST(MacSpeakerSenderStopTest, FailedCaptureStopNeedsRecoveryAndAnswersStartsWithAStop) {
    SenderWorld w;
    w.configureCapture = [](FakeSenderCapture& c) { c.stopFailure = "扬声器采集无法停止"; };
    w.make();
    startRunning(w);
    EXPECT_EQ(w.run(w.sender->pauseForReconnect()), nullptr);
    auto s = w.snapshot();
    EXPECT_EQ(s.flow.phase.kind, Kind::recoveryRequired);
    EXPECT_EQ(s.captureStopFailure, "扬声器采集无法停止");
    EXPECT_FALSE(s.retainingOutput) << "a failed capture stop restores the output even when keeping it was asked";
    EXPECT_EQ(w.route->count("stop"), 1u);
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::recoveryRequired("扬声器采集无法停止"));
    EXPECT_EQ(w.states.back(), std::make_pair(std::string("扬声器采集无法停止"), false));

    const std::size_t captures = w.captures.size();
    EXPECT_EQ(w.deliver(w.start(kEpoch + 1)), nullptr);
    const auto answer = w.session->sent.back();
    EXPECT_EQ(answer.kind, CK::speakerStop);
    // The answer carries the epoch of the refused start, not that of the stream that failed to
    // stop, so the peer can match it to its request.
    EXPECT_EQ(answer.session, kEpoch + 1);
    EXPECT_EQ(answer.reason, "扬声器采集无法停止");
    EXPECT_EQ(answer.audioFailed, true);
    EXPECT_EQ(w.captures.size(), captures) << "nothing started";

    // A stop retries; once the capture stops the machine is fresh again.
    w.capture().stopFailure.reset();
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::idle);
    EXPECT_EQ(countTraces(w, "recovered", StateTraceOutcome::transition), 1u);
}

TEST(MacSpeakerSenderStopTest, StopAfterAPauseWhoseCaptureStopFailedRetriesAtOnce) {
    SenderWorld w;
    w.configureCapture = [](FakeSenderCapture& c) { c.stopFailure = "扬声器采集无法停止"; };
    w.make();
    startRunning(w);
    EXPECT_EQ(w.run(w.sender->pauseForReconnect()), nullptr);
    ASSERT_EQ(w.phase().kind, Kind::recoveryRequired);
    ASSERT_TRUE(w.snapshot().hasTeardown) << "the pause's teardown stays recorded";
    w.capture().stopFailure.reset();
    // The failed attempt has already been counted, so the retry is checked against this number and
    // not against 1.
    const int stops = w.capture().stops;
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    // The recorded teardown has finished with a failure. If the stop merely joined it, the capture
    // would not be asked again and the machine would stay in recoveryRequired.
    EXPECT_EQ(w.capture().stops, stops + 1) << "the capture stop is retried";
    EXPECT_EQ(w.phase().kind, Kind::idle);
    EXPECT_FALSE(w.snapshot().hasTeardown);
    EXPECT_EQ(countTraces(w, "recovered", StateTraceOutcome::transition), 1u);
}

TEST(MacSpeakerSenderRecoveryTest, PreviousRouteIsRecoveredOnlyWithALeaseAndAFailureStaysPending) {
    SenderWorld w;
    w.make();
    EXPECT_EQ(w.run(w.sender->recoverPreviousRoute()), nullptr);
    EXPECT_TRUE(w.route->calls.empty()) << "no lease: nothing launched";

    std::filesystem::create_directories(w.journal.parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // recovery looks for it.
    std::ofstream(w.journal) << "{}";
    EXPECT_EQ(w.run(w.sender->recoverPreviousRoute()), nullptr);
    EXPECT_EQ(w.route->calls, std::vector<std::string>{"prepare(recover)"});

    w.route->calls.clear();
    w.route->prepareFailure = "输出恢复程序不存在";
    EXPECT_EQ(SenderWorld::message(w.run(w.sender->recoverPreviousRoute())), "输出恢复程序不存在");
    // After the failure the route client is told to keep the restoration pending, along with the
    // journal it belongs to. The error also goes back to the caller.
    EXPECT_EQ(w.route->calls, (std::vector<std::string>{"prepare(recover)", "keepRestorationPending"}));
    ASSERT_TRUE(w.route->pending);
    EXPECT_EQ(w.route->pending->second, w.journal);
    // The later stop finds the restoration still pending and does not take the output as restored.
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    EXPECT_EQ(countTraces(w, "recovered"), 0u);
}

TEST(MacSpeakerSenderStopTest, UnconfirmedRestoreNeedsRecoveryAndStartsAreAnsweredWithTheRetryText) {
    SenderWorld w;
    w.make();
    startRunning(w);
    const std::string unconfirmed = "输出恢复程序未确认恢复，请重试。";
    // The fake route now ends a stop with the restoration still outstanding. The capture stops
    // normally, so the route alone causes the recovery state.
    w.route->stopLeavesRestoration = unconfirmed;
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", true, false)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::recoveryRequired);
    const auto notice = w.session->of(CK::speakerStop).at(0);
    EXPECT_EQ(notice.reason, unconfirmed) << "the peer hears why, not the stop's own reason";
    EXPECT_EQ(notice.audioFailed, true);
    EXPECT_EQ(w.phases.back(), SpeakerSenderPhase::recoveryRequired(unconfirmed));
    EXPECT_EQ(w.states.back(), std::make_pair(unconfirmed, false));

    // With no capture stop failure to tell, a start is answered with the retry text and starts nothing.
    const std::size_t captures = w.captures.size();
    EXPECT_EQ(w.deliver(w.start(kEpoch + 1)), nullptr);
    const auto answer = w.session->sent.back();
    EXPECT_EQ(answer.kind, CK::speakerStop);
    EXPECT_EQ(answer.session, kEpoch + 1);
    EXPECT_EQ(answer.reason, "请先在 Mac 重试恢复声音输出");
    EXPECT_EQ(answer.audioFailed, true);
    EXPECT_EQ(w.captures.size(), captures);

    // A stop whose restore still fails leaves the machine waiting; one that succeeds makes it fresh.
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::recoveryRequired);
    EXPECT_EQ(countTraces(w, "recovered"), 0u);
    w.route->stopLeavesRestoration.reset();
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    EXPECT_EQ(w.phase().kind, Kind::idle);
    EXPECT_EQ(countTraces(w, "recovered", StateTraceOutcome::transition), 1u);
}

TEST(MacSpeakerSenderStartTest, StartDuringARunningTeardownWaitsForItAndThenStarts) {
    SenderWorld w;
    w.make();
    startRunning(w);
    // The capture takes 30 ms to stop, which leaves time to deliver a start while the teardown is
    // running.
    w.capture().stopTakes = ms(30);
    // begin() launches the stop without waiting for its end, so the test can look at the state in
    // between.
    auto stopping = w.begin(w.sender->stop("扬声器已停止", false, false));
    ASSERT_EQ(w.phase().kind, Kind::stopping);
    w.acknowledged_ = false;
    auto starting = w.begin(w.sender->receive(w.start(kEpoch + 1), w.session));
    EXPECT_FALSE(starting->done) << "the start waits for the teardown";
    w.advance(ms(40));
    ASSERT_TRUE(stopping->done);
    ASSERT_TRUE(starting->done);
    EXPECT_EQ(starting->error, nullptr) << SenderWorld::message(starting->error);
    ASSERT_TRUE(w.playUntil(kEpoch + 1, [&] { return w.phase().kind == Kind::running; }, Duration::seconds(3)))
        << w.phase().text();
}

// Two questions are kept apart: whether the transport is lost, which the sender tells the owner,
// and whether the owner takes over, which decides if the sender stops itself.
TEST(MacSpeakerSenderFailureTest, TheOwnerDecidesByTheKindOfError) {
    struct Row {
        const char* name;
        std::function<void(SenderWorld&)> breakIt;
        bool ownerTakesOver;
        bool transportLost;  // what the owner is told
        bool stops;          // whether the sender stops itself with a failed notice
    };
    // The parameter keeps the concrete type of each error, so the exception is stored as that type
    // and the sender can tell a network error from others.
    auto throwing = [](auto error) {
        return [error](SenderWorld& w) { w.session->audioError = std::make_exception_ptr(error); };
    };
    // An ended transport or a network error counts as a loss even when the owner declines. A
    // failed audio pipeline does not, unless the session itself ended by a transport loss.
    const std::vector<Row> rows{
        {"the session's transport ended, taken over", throwing(SessionTransportEnded()), true, true, false},
        {"a network error, taken over", throwing(platform::NetworkError(std::make_error_code(std::errc::connection_reset))),
         true, true, false},
        {"a network error, declined", throwing(platform::NetworkError(std::make_error_code(std::errc::connection_reset))),
         false, true, true},
        {"a session that ended by a transport loss, taken over",
         [](SenderWorld& w) {
             w.session->state.endedByTransportLoss = true;
             w.session->audioFailure = "音频流水线已停止";
         },
         true, true, false},
        {"an audio failure, taken over without a transport loss",
         [](SenderWorld& w) { w.session->audioFailure = "音频流水线已停止"; }, true, false, false},
        {"an audio failure, declined", [](SenderWorld& w) { w.session->audioFailure = "音频流水线已停止"; }, false,
         false, true},
    };
    for (const auto& row : rows) {
        SenderWorld w;
        w.make();
        startRunning(w);
        w.ownerTakesOver = row.ownerTakesOver;
        row.breakIt(w);
        ASSERT_TRUE(w.playUntil(kEpoch, [&] { return !w.failureReports.empty(); }, Duration::seconds(1))) << row.name;
        // What follows a take-over (the pause of the runtime's recovery) is the owner's; look at once.
        w.pump();
        EXPECT_EQ(w.failureReports, std::vector<bool>{row.transportLost}) << row.name;
        // The session is given up when the transport is lost and the owner takes over. If the
        // owner declines, the session is still needed for the failed notice.
        EXPECT_EQ(w.session->abandoned, row.ownerTakesOver && row.transportLost ? 1 : 0) << row.name;
        EXPECT_EQ(w.session->count(CK::speakerStop), row.stops ? 1u : 0u) << row.name;
        EXPECT_EQ(countTraces(w, "failed", StateTraceOutcome::failed), row.stops ? 1u : 0u) << row.name;
        // After a take-over the machine still reads running, since pausing it is left to the
        // owner.
        EXPECT_EQ(w.phase().kind, row.stops ? Kind::idle : Kind::running) << row.name << ": " << w.phase().text();
    }
}

// Capture evidence is switched on by process arguments: the test runs its own executable again with them and
// reads the batches from the log file.
TEST(MacSpeakerSenderEvidenceTest, BatchesAreNumberedInOrderAndTheLastOneTakesTheNextNumber) {
    // The first run takes this branch and starts the child. The child gets the evidence arguments,
    // so the check is true there and it goes on to the real test below instead of starting yet
    // another process.
    if (!SpeakerCaptureEvidence::enabled()) {
        TemporaryFolder folder;
        const std::filesystem::path log = folder.path() / "evidence.log";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The variable is set for the child alone, and the quotes keep paths with spaces whole.
        // The filter limits the child to this suite.
        const std::string command = "JORVALE_LOG_FILE='" + log.string() + "' '" + self +
                                    "' --gtest_filter=MacSpeakerSenderEvidenceTest.* --speaker-capture-evidence"
                                    " --speaker-synchronous-evidence > '" + (folder.path() / "out.txt").string() +
                                    "' 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream out(folder.path() / "out.txt");
        const std::string output((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        ASSERT_EQ(status, 0) << output;
        // By default a run whose filter matches nothing also exits with 0. Looking for one passed
        // test makes sure that the child really ran it.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    const char* logFile = std::getenv("JORVALE_LOG_FILE");
    ASSERT_NE(logFile, nullptr);
    SenderWorld w;
    w.make();
    startRunning(w);
    // Waits for more than eight blocks and a count that is not a multiple of eight, such as 9. The
    // stop then finds an unfinished batch that it has to publish.
    ASSERT_TRUE(w.advanceUntil([&] { return w.session->audio.size() > 8 && w.session->audio.size() % 8 != 0; },
                               ms(200)));
    const std::size_t blocks = w.session->audio.size();
    // The clock does not move between the count and the stop, and the stop writes out the rows
    // still held back.
    EXPECT_EQ(w.run(w.sender->stop("扬声器已停止", false, false)), nullptr);
    std::ifstream in(logFile);
    std::vector<std::uint64_t> batches;
    std::size_t rows = 0;
    // The epoch is part of the tag, so other log lines and batches of other epochs are passed
    // over.
    const std::string tag = "speakerCapturePoints epoch=" + std::to_string(kEpoch) + " batch=";
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        // stoull stops at the first character that is not a digit, so the rest of the line does
        // not matter.
        batches.push_back(std::stoull(line.substr(at + tag.size())));
        const std::string rowText = line.substr(line.find(" rows=") + 6);
        // Rows are separated by semicolons, so a batch has one row more than it has separators:
        // seven semicolons mean eight rows.
        rows += 1 + static_cast<std::size_t>(std::count(rowText.begin(), rowText.end(), ';'));
    }
    ASSERT_GE(batches.size(), 2u);
    // The numbers start at 1 and follow the order of the file, so a lost, repeated or reordered
    // batch shows at its index.
    for (std::size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i], i + 1) << "batch " << i;
    EXPECT_EQ(rows, blocks) << "one row per block sent, the unfinished batch published at the end";
}

} // namespace
} // namespace jorvale::testing
