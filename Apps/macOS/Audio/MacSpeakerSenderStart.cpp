// The speaker sender's start sequence: capture authorization, link class, the route helper's preparation, the
// receiver's readiness and warming, the capture start, the route activation, the wait for captured audio, the
// buffer profile and the wait for the first playback, after which the pumps run. On the sender's strand.
#include "Apps/macOS/Audio/MacSpeakerSender.h"

#include <string>
#include <utility>

#include "Apps/macOS/Audio/MacSpeakerSenderTrace.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::CancellationError;
using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;

// Returns quietly outside the app or once access is authorized, and otherwise throws. The start
// never waits for the user's answer to the permission prompt, so the answer can only serve a later
// start.
asio::awaitable<void> MacSpeakerSender::requireCaptureAuthorization() {
    if (!dependencies_.isApp()) co_return;
    using Status = SpeakerCaptureAuthorization::Status;
    const Status status = dependencies_.authorization->status();
    if (status == Status::authorized) co_return;
    if (status == Status::denied || status == Status::restricted) {
        throw MicError("请在 Mac 的「系统设置 → 隐私与安全性 → 麦克风」允许 Kelvane，再重新开启音频。");
    }
    // The stored task doubles as the guard against a second prompt: while it is set, further
    // starts skip the request and just throw. The posted reply clears it whether the request
    // succeeded or threw. The weak pointer keeps a long unanswered prompt from holding the sender
    // alive.
    if (!captureAuthorizationRequest_) {
        std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
        auto authorization = dependencies_.authorization;
        auto request = [weak, authorization]() -> asio::awaitable<void> {
            try {
                auto asking = authorization->request();
                (void)co_await std::move(asking);
            } catch (...) {
            }
            platform::postReply(weak, [](MacSpeakerSender& s) { s.captureAuthorizationRequest_.reset(); });
        };
        captureAuthorizationRequest_ = platform::Task<void>::start(dependencies_.mainExecutor, std::move(request));
    }
    throw MicError("请在 Mac 允许 Kelvane 访问音频输入，再重新开启音频。");
    co_return;
}

// The start repeats this message as announcement, resend and warm-up, with the same contents for a
// given epoch. The message's session field carries the epoch, not an identity of the session it is
// sent on.
asio::awaitable<void> MacSpeakerSender::sendReady(const SessionRef& session, std::uint64_t epoch) {
    ControlMessage ready;
    ready.kind = ControlMessage::Kind::speakerReady;
    ready.rate = 48'000;
    ready.session = epoch;
    ready.channels = 2;
    auto sending = session->send(std::move(ready));
    co_await std::move(sending);
    co_return;
}

// True means the wait has expired. The trace outcome is inverted to match: a fired timeout is
// recorded as rejected, a wait still within its limit as accepted.
bool MacSpeakerSender::deadlineCheck(std::uint64_t epoch, Instant waitStart, LinkQuality quality) {
    const Instant at = now();
    auto outcome = [](bool fired) { return fired ? StateTraceOutcome::rejected : StateTraceOutcome::accepted; };
    return traceFlow("preparationTimeout", epoch, StateTraceFrequency::frequent, StateTraceFields{}, outcome,
                     [at, waitStart, quality](SpeakerSendMachine& f) {
                         return speakerPreparationTimedOut(f, at, waitStart, quality);
                     });
}

// Each co_await can let other strand work in, a stop included, so ensure(epoch) is repeated after
// suspensions and before shared state changes. Its result is not used, so it can end the sequence
// only by throwing.
asio::awaitable<void> MacSpeakerSender::start(std::uint64_t epoch, SessionRef session, std::uint32_t blockFrames) {
    assertOnStrand("MacSpeakerSender::start");
    // 1. Authorization.
    co_await ensure(epoch);
    co_await requireCaptureAuthorization();
    // 2. Link quality, once for the run.
    const LinkQualityMonitor monitor = co_await session->linkQualityMonitor();
    // The class is taken once and passed to the later deadline and freshness checks, so a link
    // that changes during the start does not move the limits under a wait already running.
    const LinkQuality quality = speakerLinkClass(monitor);
    linkQuality_ = quality;
    // 3. Reset.
    co_await ensure(epoch);
    packets_ = 0;
    nextFrameIndex_ = 0;
    maximumProgressAgeMS_ = 0;
    // Progress age is measured from here until a newer value arrives. Without this the warming
    // check would compare against a time left by an earlier run.
    lastProgress_ = now();
    maximumReceiptGapMS_ = 0;
    readySentAt_.reset();
    captureStartedAt_.reset();
    progressCount_ = 0;
    // 4. Status.
    co_await reportPhase(SpeakerSenderPhase::preparing());
    co_await reportState("正在准备虚拟扬声器", false);
    // 5. Route helper.
    co_await ensure(epoch);
    // A pause for a reconnect may have left the output switched. Then the route is only checked
    // here and again at activation, because preparing and activating belong to a start that has
    // yet to switch it.
    if (retainingOutput_) {
        co_await route_->check();
    } else {
        co_await route_->prepare(false);
    }
    // 6. Receiver.
    co_await ensure(epoch);
    // The step changes before the message goes out, since a reply can arrive while the send is
    // still suspended.
    advance(Step::receiver, epoch);
    readySentAt_ = now();
    Instant nextResend = now() + kReadyResend;
    co_await sendReady(session, epoch);
    // 7. Receiver wait.
    Instant waitStart = now();
    for (;;) {
        if (flow_.receiverAcknowledged) break;
        co_await clock_->sleepUntil(nextResend);
        co_await ensure(epoch);
        // The acknowledgment is tested again after the sleep and ahead of the deadline, so one
        // that arrives during the last sleep wins over the timeout.
        if (flow_.receiverAcknowledged) break;
        if (deadlineCheck(epoch, waitStart, quality)) throw MicError("iPhone 未确认接收就绪");
        // Counted from now rather than from the previous due time, so a slow send does not cause a
        // burst of overdue resends.
        nextResend = now() + kReadyResend;
        co_await sendReady(session, epoch);
    }
    // 8. Warming: fifteen sends 20 ms apart.
    advance(Step::warming, epoch);
    // One send precedes the loop and the last pass leaves before sending. With fifteen sends that
    // is 1 + 14 messages but fifteen sleeps, so warming takes at least 15 x 20 = 300 ms.
    int warmups = 0;
    co_await ensure(epoch);
    co_await sendReady(session, epoch);
    for (;;) {
        co_await clock_->sleepFor(kReadyResend);
        warmups += 1;
        if (warmups == kWarmupSends) break;
        co_await ensure(epoch);
        co_await sendReady(session, epoch);
    }
    // 9. Warming progress wait.
    co_await ensure(epoch);
    const Instant warmDeadline = now() + SpeakerTimingTable::stepDeadline(quality);
    for (;;) {
        // Freshness is tested before the deadline, so progress that is recent enough still passes
        // on a pass that begins at or after the deadline.
        if (now() - lastProgress_ < SpeakerTimingTable::progressFreshness(quality)) {
            if (verbose()) {
                print("[TevraSpeaker] controlWarmupComplete progressCount=" + std::to_string(progressCount_) +
                      " lastProgressAgeMS=" + shortestDecimal(speakerMilliseconds(now() - lastProgress_)));
            }
            co_await ensure(epoch);
            advance(Step::capture, epoch);
            break;
        }
        co_await ensure(epoch);
        if (now() >= warmDeadline) throw MicError("无线链路启动回执未稳定，未切换 Mac 输出");
        co_await sendReady(session, epoch);
        co_await clock_->sleepFor(kPass);
    }
    // 10. Capture.
    const std::optional<ALACBlockDuration> shorter = co_await session->shorterDuplexSpeakerDuration();
    // False when the session offers no shorter duration, as well as when the frame counts differ.
    const bool matchesShorter = shorter && blockFrames == shorter->frameCount(48'000);
    co_await ensure(epoch);
    platform::UserDefaults& defaults = defaults_;
    const SpeakerCaptureOptions options = SpeakerCaptureOptions::decide(
        flow_.receiptFlowControl, flow_.usesDatagrams, blockFrames, matchesShorter, retainingOutput_,
        [&defaults](const char* key) { return defaults.boolForKey(key); });
    // The local pointer keeps the capture alive across the awaits below even if a teardown drops
    // the owner's reference meanwhile.
    std::shared_ptr<SpeakerCaptureSource> capture = captureOwner_.acquire(captureFactory_);
    auto starting = capture->start(options.retainingExpiryHeadroom, options.useSharedPCM);
    co_await std::move(starting);
    co_await ensure(epoch);
    // The tap is prepared while the output is still unswitched, hence before route activation and
    // not for a retained output.
    if (options.usesLongTCPBlocks && !retainingOutput_) {
        co_await capture->prepareDeviceTap();
        co_await ensure(epoch);
    }
    // 11. Route activation.
    advance(Step::routeActivation, epoch);
    if (retainingOutput_) {
        co_await route_->check();
    } else {
        co_await route_->activate();
    }
    co_await ensure(epoch);
    // 12. Captured frames.
    advance(Step::captureFrames, epoch);
    co_await reportState("Mac 输出已切换至移动设备，正在等待播放", false);
    waitStart = now();
    // Being due at once makes the first pass send a ready message without waiting a full interval.
    nextResend = now();
    bool audioSeen = false;
    co_await ensure(epoch);
    for (;;) {
        co_await route_->check();
        if (deadlineCheck(epoch, waitStart, quality)) {
            throw MicError("虚拟扬声器尚未产出音频或链路未就绪，请检查 Mac 输出后手动重试");
        }
        // The count must be read before the discard empties the queue. Dropping the audio on each
        // pass keeps sound captured during the wait from being played late.
        const std::uint64_t queued = co_await capture->queuedFrames();
        co_await capture->discard();
        if (now() >= nextResend) {
            co_await sendReady(session, epoch);
            nextResend = now() + kReadyResend;
        }
        co_await clock_->sleepFor(kPass);
        // This latches: audio needs to reach the threshold in one pass only, while progress must
        // be fresh at the moment of leaving. Either alone keeps the loop waiting.
        if (queued >= kAudioSeenFrames) audioSeen = true;
        co_await ensure(epoch);
        if (audioSeen && now() - lastProgress_ < SpeakerTimingTable::progressFreshness(quality)) break;
    }
    // 13. Buffer profile.
    if (speakerHALBufferProfile(defaults_.integerForKey("speakerHALBufferFrames"))) {
        co_await capture->applyBufferProfile();
        co_await ensure(epoch);
        co_await route_->check();
        co_await ensure(epoch);
        const std::string diagnostics = co_await capture->diagnostics();
        co_await ensure(epoch);
        print("[TevraSpeaker] HALBuffer verified epoch=" + std::to_string(epoch) + " " + diagnostics);
    }
    // 14. Playback.
    co_await capture->promotePreparedSharedPCM();
    co_await ensure(epoch);
    advance(Step::playback, epoch);
    // These times and the cleared maximum are set before the pumps start, so ages reported for
    // playback do not include the preparation.
    captureStartedAt_ = now();
    lastCreditAdvance_ = now();
    maximumProgressAgeMS_ = 0;
    startPumps(epoch, session, capture, blockFrames, options.usesLongTCPBlocks, options.discardExpiredBeforeRead,
               options.batchesCreditWait);
    waitStart = now();
    // 15. Playback wait.
    for (;;) {
        // A cursor of zero means playback is not yet confirmed. The value is taken before ensure,
        // so a cursor that moves during that await is noticed on the next pass.
        const std::uint64_t cursor = flow_.playoutCursor;
        co_await ensure(epoch);
        if (cursor != 0) {
            // The machine can still refuse the change to running, and that refusal fails the
            // start. On success this coroutine returns while the pumps carry on.
            const bool running = traceFlow("markRunning", epoch, StateTraceFrequency::control,
                                           [epoch](SpeakerSendMachine& f) { return f.markRunning(epoch); });
            if (!running) throw MicError("尚未确认实际播放");
            co_await reportPhase(SpeakerSenderPhase::running());
            co_await reportState("正在发送 Mac 音频 · 48 kHz · 立体声", true);
            co_return;
        }
        if (deadlineCheck(epoch, waitStart, quality)) throw MicError("iPhone 未按时确认播放，请重新开启无线音频");
        co_await clock_->sleepFor(kPass);
    }
    co_return;
}

} // namespace jorvale
