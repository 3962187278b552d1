// The speaker sender as an actor: its making and dependencies, the guards of its send machine, the calls to the
// owner on the main executor, the intake of the peer's messages (start, progress, stop, receipt), expiries and
// datagram submits, the credit waits of the pump, and the snapshot. The start sequence, the pump, the watches
// and the stop side live in MacSpeakerSenderStart/Pump/Watchdog/Stop.cpp.
#include "Apps/macOS/Audio/MacSpeakerSender.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "Apps/macOS/Audio/MacSpeakerSenderTrace.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/WallClock.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Networking/SpeakerTransportEvidence.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Routing/RouteLeaseFiles.h"

namespace jorvale {

using platform::CancellationError;
using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;

namespace {

// Answers that capture is already allowed, so nobody is prompted and a request completes at once
// with true.
class AuthorizedCapture final : public SpeakerCaptureAuthorization {
public:
    Status status() override { return Status::authorized; }
    asio::awaitable<bool> request() override { co_return true; }
};

// Formats the current time in UTC, which is what the trailing Z claims; gmtime_r fills a local
// struct, so no static buffer is shared between threads. Fractions of a second are cut off.
std::string isoNow() {
    const auto seconds = static_cast<std::int64_t>(platform::WallClock::system().secondsSince1970());
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

} // namespace

std::shared_ptr<SpeakerCaptureAuthorization> SpeakerCaptureAuthorization::authorized() {
    return std::make_shared<AuthorizedCapture>();
}

// Fills the dependencies with the process-wide services. The clock and defaults are plain pointers
// to shared objects that the sender does not own, and the small lambdas look up their values when
// called, not when this function runs.
MacSpeakerSender::Dependencies MacSpeakerSender::Dependencies::live(const asio::any_io_executor& executor,
                                                                    const asio::any_io_executor& mainExecutor) {
    Dependencies d;
    d.executor = executor;
    d.mainExecutor = mainExecutor;
    d.clock = &platform::SystemContinuousClock::shared();
    d.defaults = &platform::UserDefaults::standard();
    d.trace = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
    d.tracingActive = DiagnosticRun::gate();
    d.verbose = [] { return DiagnosticRun::verbose(); };
    d.isApp = [] { return DiagnosticRun::isApp(); };
    d.console = [](const std::string& line) { std::cout << line << std::endl; };
    d.authorization = SpeakerCaptureAuthorization::authorized();
    d.leaseJournal = [] { return RouteLeaseLocation::standard().journal; };
    d.timestamp = isoNow;
    // The evidence switches are read once, when this closure is made. The cause is copied into a
    // string because the view may not outlive the call, while the text is handed on as a function
    // to be evaluated when wanted.
    d.captureDiscarded = [switches = SpeakerTransportEvidence::switches()](std::uint64_t epoch, std::uint64_t frame,
                                                                          std::uint64_t frames, std::string_view cause) {
        const std::string text(cause);
        SpeakerTransportEvidence::speakerCaptureDiscarded(switches, epoch, frame, frames, [text] { return text; });
    };
    return d;
}

// Returns a factory, so no capture exists until it is called, and each call starts from a fresh
// copy of the dependencies. The defaults are captured by reference and must outlive the factory.
MacSpeakerSender::CaptureFactory MacSpeakerSender::defaultCaptureFactory(
    const asio::any_io_executor& captureExecutor, platform::UserDefaults& defaults,
    VirtualSpeakerCapture::Dependencies dependencies) {
    return [captureExecutor, &defaults, dependencies]() -> std::shared_ptr<SpeakerCaptureSource> {
        VirtualSpeakerCapture::Dependencies d = dependencies;
        // Defaults given explicitly with the capture's dependencies win over the ones passed to
        // this function.
        if (d.defaults == nullptr) d.defaults = &defaults;
        VirtualSpeakerCapture::Options options;
        options.deviceUID = VirtualSpeakerCapture::kSpeakerDeviceUID;
        options.requiresSourceFrames = false;
        options.prefersReadySharedFallback = false;
        return VirtualSpeakerCapture::create(captureExecutor, std::move(options), d);
    };
}

// The sender has to live in a shared_ptr, because its methods call shared_from_this and
// weak_from_this.
std::shared_ptr<MacSpeakerSender> MacSpeakerSender::make(std::shared_ptr<SpeakerSenderRoute> route,
                                                         CaptureFactory captureFactory, Dependencies dependencies) {
    return std::make_shared<MacSpeakerSender>(std::move(route), std::move(captureFactory), std::move(dependencies));
}

// The base class is initialized first, so it reads the executor before the parameter is moved
// from. The later members read dependencies_, not the emptied parameter, which makes the
// declaration order matter: dependencies_ before clock_ and defaults_, and clock_ before
// creditWait_. A missing clock or defaults falls back to the shared one.
MacSpeakerSender::MacSpeakerSender(std::shared_ptr<SpeakerSenderRoute> route, CaptureFactory captureFactory,
                                   Dependencies dependencies)
    : platform::Actor(platform::Actor::strandOf(dependencies.executor)),
      dependencies_(std::move(dependencies)),
      clock_(dependencies_.clock ? dependencies_.clock : &platform::SystemContinuousClock::shared()),
      defaults_(dependencies_.defaults ? *dependencies_.defaults : platform::UserDefaults::standard()),
      creditWait_(SpeakerCreditWait::make(strand(), *clock_)),
      captureFactory_(std::move(captureFactory)),
      route_(std::move(route)) {
    // Gives the first age and gap measurements a real starting instant instead of the clock's
    // zero.
    lastProgress_ = clock_->now();
    lastCreditAdvance_ = lastProgress_;
}

asio::awaitable<void> MacSpeakerSender::setCallbacks(Callbacks callbacks) {
    auto self = shared_from_this();
    // The lambda takes everything as parameters and captures nothing. Parameters are moved into
    // the coroutine's frame, while captures would stay in this temporary closure, which is gone
    // before the body runs. The other methods that hop to the strand use the same form.
    auto body = [](std::shared_ptr<MacSpeakerSender> s, Callbacks c) -> asio::awaitable<void> {
        s->callbacks_ = std::move(c);
        co_return;
    }(self, std::move(callbacks));
    co_await onStrand(std::move(body));
    co_return;
}

// MARK: guards

bool MacSpeakerSender::isCurrent(std::uint64_t epoch) const {
    return flow_.phase.isActive() && flow_.epoch && *flow_.epoch == epoch;
}

// Ends the calling coroutine with a CancellationError if its task was cancelled or its epoch is
// over. The epoch is tested after the awaited query, so the answer is current when control
// returns.
asio::awaitable<void> MacSpeakerSender::ensure(std::uint64_t epoch) {
    const bool cancelled = co_await platform::isCancelled();
    if (cancelled || !isCurrent(epoch)) throw CancellationError();
    co_return;
}

// Moves the machine to the next preparation step under a trace entry. The machine judges whether
// the step is allowed for this epoch; a refusal becomes a MicError, so a caller cannot carry on
// out of order.
void MacSpeakerSender::advance(Step step, std::uint64_t epoch) {
    const std::string event = "advance." + std::string(SpeakerSendMachine::name(step));
    const bool moved = traceFlow(event, epoch, StateTraceFrequency::control,
                                 [step, epoch](SpeakerSendMachine& f) { return f.advance(step, epoch); });
    if (!moved) throw MicError("扬声器准备阶段顺序不合法");
}

// MARK: main-executor calls

template <typename Call>
auto MacSpeakerSender::onMain(Call call) -> asio::awaitable<std::invoke_result_t<Call&>> {
    using Result = std::invoke_result_t<Call&>;
    auto body = [call = std::move(call)]() mutable -> asio::awaitable<Result> { co_return call(); };
    co_return co_await asio::co_spawn(dependencies_.mainExecutor, std::move(body), asio::use_awaitable);
}

// The calls are named locals before they are awaited (GCC 12: no temporaries with destructors in a co_await).
asio::awaitable<void> MacSpeakerSender::reportState(std::string text, bool active) {
    // The callback is copied while still on the strand, so the main executor does not touch
    // callbacks_ and a later setCallbacks cannot disturb a report already under way. The other
    // reports and askOwner do the same.
    auto call = [report = callbacks_.onState, text = std::move(text), active] { report(text, active); };
    co_await onMain(std::move(call));
}

asio::awaitable<void> MacSpeakerSender::reportPhase(SpeakerSenderPhase phase) {
    auto call = [report = callbacks_.onPhase, phase = std::move(phase)] { report(phase); };
    co_await onMain(std::move(call));
}

asio::awaitable<void> MacSpeakerSender::reportMetrics(SpeakerMetrics metrics) {
    auto call = [report = callbacks_.onMetrics, metrics = std::move(metrics)] { report(metrics); };
    co_await onMain(std::move(call));
}

// Asks the owner whether it takes over a failed session. receiveStop reads true as handled and
// then leaves the sender running instead of stopping it.
asio::awaitable<bool> MacSpeakerSender::askOwner(SessionRef session, bool transportLost) {
    auto call = [ask = callbacks_.onSenderFailure, session = std::move(session), transportLost] {
        return ask(session, transportLost);
    };
    co_return co_await onMain(std::move(call));
}

// MARK: intake

asio::awaitable<void> MacSpeakerSender::receive(ControlMessage message, SessionRef session) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, ControlMessage m, SessionRef r) -> asio::awaitable<void> {
        co_await s->receiveBody(std::move(m), std::move(r));
    }(self, std::move(message), std::move(session));
    co_await onStrand(std::move(body));
    co_return;
}

// Sends each message kind to its handler. A receipt lacking its session or its frame count is
// dropped without an error, as are kinds this sender does not handle.
asio::awaitable<void> MacSpeakerSender::receiveBody(ControlMessage message, SessionRef session) {
    assertOnStrand("MacSpeakerSender::receiveBody");
    using K = ControlMessage::Kind;
    switch (message.kind.value()) {
    case K::speakerStart:
        co_await receiveStart(std::move(message), std::move(session));
        break;
    case K::speakerProgress:
        co_await receiveProgress(message);
        break;
    case K::speakerStop:
        co_await receiveStop(message, std::move(session));
        break;
    case K::speakerReceipt:
        if (message.session && message.receivedThrough) {
            co_await applyReceipt(*message.receivedThrough, *message.session);
        }
        break;
    default:
        break;
    }
    co_return;
}

// Validates a start request, puts the machine into its new epoch and launches the start sequence
// as a separate task. It returns without waiting for that task, so start failures are handled
// inside the task and do not reach the caller.
asio::awaitable<void> MacSpeakerSender::receiveStart(ControlMessage message, SessionRef session) {
    // A teardown still in progress is joined first, so that the new epoch does not overlap the old
    // one's cleanup.
    if (teardown_) co_await joinRecordedTeardown();
    if (!message.session) throw MicError("扬声器正在运行");
    const std::uint64_t epoch = *message.session;
    const bool machineHasEpoch = flow_.epoch.has_value();
    // While the Mac's sound output still needs recovery, the peer gets a stop notice carrying the
    // reason instead of an exception, and the machine is left as it was.
    if (flow_.phase.kind == Kind::recoveryRequired) {
        auto sending = session->send(speakerStopNotice(epoch, captureOwner_.stopFailure, "请先在 Mac 重试恢复声音输出", true));
        co_await std::move(sending);
        co_return;
    }
    // An epoch that is neither idle nor stopping counts as running and is not replaced.
    if (machineHasEpoch && flow_.phase.kind != Kind::idle && flow_.phase.kind != Kind::stopping) {
        throw MicError("扬声器正在运行");
    }
    const SpeakerSenderSession::Capabilities capabilities = co_await session->speakerCapabilities();
    // Fetching the capabilities may suspend, and a stop can begin in that time, so the phase is
    // examined again. A second start slipping in is left to begin below, which can refuse.
    const bool awaited1 = co_await platform::isCancelled();
    if (awaited1 || flow_.phase.kind == Kind::stopping ||
        flow_.phase.kind == Kind::recoveryRequired) {
        throw CancellationError();
    }
    SpeakerSendMachine::BeginRequest request;
    request.epoch = epoch;
    request.packetFrames = capabilities.blockFrames;
    request.supportsDeadline = capabilities.supportsSpeakerDeadline;
    request.supportsReceipts = capabilities.supportsSpeakerReceipts;
    request.supportsMediaDatagrams = capabilities.supportsSpeakerMediaDatagrams;
    const bool begun = traceFlow("begin", epoch, StateTraceFrequency::control,
                                 [&request](SpeakerSendMachine& f) { return f.begin(request); });
    if (!begun) throw MicError("扬声器启动状态不合法");
    // The counters are cleared after begin succeeds, so a refused start leaves the figures of the
    // existing epoch alone.
    sendExpiry_ = {};
    captureDiscardedFrames_ = 0;
    captureOverflowFrames_ = 0;
    datagramUnavailable_ = 0;
    session_ = session;
    const std::uint32_t blockFrames = capabilities.blockFrames;
    // The task holds a weak reference until it runs, so a queued start does not keep the sender
    // alive. Once locked, the strong reference lasts for the whole start sequence.
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    auto task = [weak, epoch, session, blockFrames]() -> asio::awaitable<void> {
        std::shared_ptr<MacSpeakerSender> s = weak.lock();
        if (!s) co_return;
        std::exception_ptr error;
        try {
            co_await s->start(epoch, session, blockFrames);
        } catch (...) {
            // The error is kept for later because co_await is not allowed inside a catch block,
            // and fail has to be awaited.
            error = std::current_exception();
        }
        // A failure from an epoch that is no longer current is discarded, as it must not bring
        // down its successor.
        if (error && s->isCurrent(epoch)) co_await s->fail(error, epoch);
        // The epoch is tested again because fail may have ended it. Without the test, this could
        // clear the task handle of a newer start.
        if (s->isCurrent(epoch)) s->startup_.reset();
    };
    startup_ = spawn(std::move(task));
    co_return;
}

// Applies the peer's playback report: first the receipt it may carry, then the played count.
// Reports for another epoch are ignored, an impossible count throws, and a report the machine
// ignores leaves the timings untouched.
asio::awaitable<void> MacSpeakerSender::receiveProgress(const ControlMessage& message) {
    if (!message.session || !message.playedFrames || !isCurrent(*message.session)) co_return;
    const std::uint64_t epoch = *message.session;
    if (message.receivedThrough) co_await applyReceipt(*message.receivedThrough, epoch);
    // These are taken after the receipt and before the progress call, so the comparisons below see
    // just what this progress changed.
    const bool wasAcknowledged = flow_.receiverAcknowledged;
    const std::uint64_t cursorBefore = flow_.playoutCursor;
    const std::uint64_t retiredBefore = flow_.retiredFrames;
    const std::uint64_t played = *message.playedFrames;
    // The trace records an invalid count as rejected before the exception is thrown further down.
    auto outcome = [](SpeakerSendMachine::Progress p) {
        switch (p) {
        case SpeakerSendMachine::Progress::accepted:
            return StateTraceOutcome::accepted;
        case SpeakerSendMachine::Progress::ignored:
            return StateTraceOutcome::ignored;
        case SpeakerSendMachine::Progress::invalid:
            return StateTraceOutcome::rejected;
        }
        return StateTraceOutcome::ignored;
    };
    const SpeakerSendMachine::Progress result =
        traceFlow("progress", epoch, StateTraceFrequency::frequent, StateTraceFields{}, outcome,
                  [played, epoch](SpeakerSendMachine& f) { return f.progress(played, epoch); });
    if (result == SpeakerSendMachine::Progress::invalid) throw MicError("播放进度不合法");
    if (result == SpeakerSendMachine::Progress::ignored) co_return;
    const Instant at = now();
    // The wait is measured from when ready was sent, and printed for a report that finds the
    // receiver not yet acknowledged.
    if (!wasAcknowledged && readySentAt_ && verbose()) {
        print("[TevraSpeaker] readyAckMS=" + shortestDecimal(speakerMilliseconds(at - *readySentAt_)) +
              " epoch=" + std::to_string(epoch));
    }
    // True once per run of the cursor from zero, so this measures from capture start to the first
    // confirmed playback.
    if (cursorBefore == 0 && flow_.playoutCursor > 0 && captureStartedAt_ && verbose()) {
        print("[TevraSpeaker] firstPlayedAckMS=" + shortestDecimal(speakerMilliseconds(at - *captureStartedAt_)) +
              " frames=" + std::to_string(played));
    }
    progressCount_ += 1;
    // The age must be computed before lastProgress_ moves: reports at 100 ms and 350 ms give an
    // age of 250.
    maximumProgressAgeMS_ = std::max(maximumProgressAgeMS_, speakerMilliseconds(at - lastProgress_));
    lastProgress_ = at;
    // What counts as credit moving depends on the mode. Without receipt flow control it is retired
    // frames, and with datagrams it is the playout cursor. Otherwise applyReceipt updates the same
    // instant.
    if (!flow_.receiptFlowControl && flow_.retiredFrames > retiredBefore) lastCreditAdvance_ = at;
    if (flow_.usesDatagrams && flow_.playoutCursor > cursorBefore) lastCreditAdvance_ = at;
    co_return;
}

// Separates an ordinary stop from a failed one. A failure that looks like a lost link on a
// resumable session is offered to the owner; other failures stop the sender at once.
asio::awaitable<void> MacSpeakerSender::receiveStop(const ControlMessage& message, SessionRef session) {
    if (!message.session || !isCurrent(*message.session)) co_return;
    const std::uint64_t epoch = *message.session;
    const std::string reason = message.reason ? *message.reason : std::string("iPhone 已停止播放");
    // The field is optional, so a message without it is treated as an ordinary stop.
    if (message.audioFailed != true) {
        if (isCurrent(epoch)) co_await stopBody(reason, false, false);
        co_return;
    }
    const SpeakerSenderSession::Health health = co_await session->health();
    // The owner is asked only if pairing is ready, resuming is supported and there is a sign of
    // link loss. With the first two true and no local loss, one missed heartbeat is enough to ask,
    // while zero leads to a stop.
    if (!health.pairingReady || !health.supportsSessionResume ||
        (!health.localTransportLoss && health.missedHeartbeats <= 0)) {
        if (isCurrent(epoch)) co_await stopBody(reason, false, true);
        co_return;
    }
    // The health query may have suspended, and the owner must not be asked about an epoch that has
    // ended.
    if (!isCurrent(epoch)) co_return;
    const bool handled = co_await askOwner(session, true);
    // The owner has taken over, so the transport is abandoned and the sender is not stopped from
    // here.
    if (handled) {
        co_await session->abandonTransport();
        co_return;
    }
    if (isCurrent(epoch)) co_await stopBody(reason, false, true);
    co_return;
}

// Hands the peer's received count to the machine, which also judges the epoch, so callers need not
// check it. An invalid count appears in the trace as ignored but still throws.
asio::awaitable<void> MacSpeakerSender::applyReceipt(std::uint64_t receivedThrough, std::uint64_t epoch) {
    auto outcome = [](SpeakerSendMachine::Progress p) {
        return p == SpeakerSendMachine::Progress::accepted ? StateTraceOutcome::accepted : StateTraceOutcome::ignored;
    };
    const SpeakerSendMachine::Progress result =
        traceFlow("receipt", epoch, StateTraceFrequency::frequent, StateTraceFields{}, outcome,
                  [receivedThrough, epoch](SpeakerSendMachine& f) { return f.receipt(receivedThrough, epoch); });
    if (result == SpeakerSendMachine::Progress::invalid) throw MicError("接收额度不合法");
    if (result == SpeakerSendMachine::Progress::accepted) {
        const Instant at = now();
        // The gap is measured against the previous advance before that is overwritten.
        maximumReceiptGapMS_ = std::max(maximumReceiptGapMS_, speakerMilliseconds(at - lastCreditAdvance_));
        lastCreditAdvance_ = at;
        // Accepted credit may leave enough room for a parked pump, so the waiter is offered the
        // new outstanding amount.
        creditWait_->resumeIfFits(flow_.outstanding());
    }
    co_return;
}

asio::awaitable<void> MacSpeakerSender::expired(SpeakerExpiry expiry) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, SpeakerExpiry e) -> asio::awaitable<void> {
        s->expiredNow(e);
        co_return;
    }(self, expiry);
    co_await onStrand(std::move(body));
    co_return;
}

// Books frames that were too late or could not be sent. The machine decides first: if it refuses
// the expiry, for instance for another epoch, no counter moves. A booked expiry of 480 frames at
// the network stage adds 480 to beforeNetworkSubmit.
void MacSpeakerSender::expiredNow(const SpeakerExpiry& expiry) {
    assertOnStrand("MacSpeakerSender::expiredNow");
    const std::string event = "expired." + std::string(rawValue(expiry.stage));
    const bool booked = traceFlow(event, expiry.epoch, StateTraceFrequency::frequent, [&expiry](SpeakerSendMachine& f) {
        return f.expire(expiry.frameIndex, expiry.frames, expiry.epoch);
    });
    if (!booked) return;
    switch (expiry.stage) {
    case SpeakerExpiryStage::encoding:
        sendExpiry_.beforeEncoding += expiry.frames;
        break;
    case SpeakerExpiryStage::network:
        sendExpiry_.beforeNetworkSubmit += expiry.frames;
        break;
    case SpeakerExpiryStage::datagramUnavailable:
        datagramUnavailable_ += expiry.frames;
        break;
    }
    // Booking can change what is outstanding, so a parked pump is reconsidered here just as after
    // a receipt.
    creditWait_->resumeIfFits(flow_.outstanding());
}

asio::awaitable<void> MacSpeakerSender::datagramSubmitted(std::uint64_t epoch, std::uint64_t through) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::uint64_t e, std::uint64_t t) -> asio::awaitable<void> {
        s->recordDatagramSubmitted(e, t);
        co_return;
    }(self, epoch, through);
    co_await onStrand(std::move(body));
    co_return;
}

// The counterpart of datagramSubmitted for callers that cannot await. It posts the update and
// returns, and the weak reference keeps a pending post from extending the sender's life.
void MacSpeakerSender::postDatagramSubmitted(std::uint64_t epoch, std::uint64_t through) {
    platform::postReply(weak_from_this(),
                        [epoch, through](MacSpeakerSender& s) { s.recordDatagramSubmitted(epoch, through); });
}

void MacSpeakerSender::recordDatagramSubmitted(std::uint64_t epoch, std::uint64_t through) {
    assertOnStrand("MacSpeakerSender::datagramSubmitted");
    // The machine call has no result of interest; the 0 merely gives traceFlow a value to return.
    traceFlow("datagramSubmitted", epoch, StateTraceFrequency::frequent, [epoch, through](SpeakerSendMachine& f) {
        f.datagramSubmitted(through, epoch);
        return 0;
    });
}

// MARK: credit waits

asio::awaitable<void> MacSpeakerSender::waitForCredit(std::uint64_t epoch, std::uint64_t frames) {
    assertOnStrand("MacSpeakerSender::waitForCredit");
    const bool awaited2 = co_await platform::isCancelled();
    if (awaited2) throw CancellationError();
    if (!isCurrent(epoch)) throw CancellationError();
    if (!SpeakerCreditRoom::mustWait(flow_.outstanding(), frames)) co_return;
    co_await creditWait_->park(frames, now() + kCreditWaitLimit);
    // The task may have been cancelled or the epoch ended while parked, so both are tested again
    // before the pump may send.
    const bool awaited3 = co_await platform::isCancelled();
    if (awaited3) throw CancellationError();
    if (!isCurrent(epoch)) throw CancellationError();
    co_return;
}

// Copies the sender's state in one go on the strand. The body does not suspend between fields, so
// the values belong to the same moment.
asio::awaitable<MacSpeakerSender::Snapshot> MacSpeakerSender::snapshot() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s) -> asio::awaitable<Snapshot> {
        Snapshot out;
        out.flow = s->flow_;
        out.hasSession = s->session_ != nullptr;
        out.sessionIdentity = s->session_ ? s->session_->identity() : nullptr;
        out.retainingOutput = s->retainingOutput_;
        out.holdsCapture = s->captureOwner_.capture != nullptr;
        out.captureStopFailure = s->captureOwner_.stopFailure;
        out.hasTeardown = s->teardown_.has_value();
        out.hasCreditWait = s->creditWait_->parked();
        out.nextCreditWaitID = s->creditWait_->latestID();
        out.linkQuality = s->linkQuality_;
        out.packets = s->packets_;
        out.nextFrameIndex = s->nextFrameIndex_;
        out.progressCount = s->progressCount_;
        out.captureDiscardedFrames = s->captureDiscardedFrames_;
        out.captureOverflowFrames = s->captureOverflowFrames_;
        out.captureEmptyReads = s->captureEmptyReads_;
        out.datagramUnavailable = s->datagramUnavailable_;
        out.expiredCaptureQueue = s->sendExpiry_.captureQueue;
        out.expiredBeforeEncoding = s->sendExpiry_.beforeEncoding;
        out.expiredBeforeNetworkSubmit = s->sendExpiry_.beforeNetworkSubmit;
        // A task handle can outlive its task, so a stored but finished task is reported as not
        // running.
        auto running = [](const std::optional<platform::Task<void>>& t) { return t && !t->isFinished(); };
        out.startupRunning = running(s->startup_);
        out.pumpRunning = running(s->pump_);
        out.watchdogRunning = running(s->watchdog_);
        out.routeWatchRunning = running(s->routeWatch_);
        co_return out;
    }(self);
    co_return co_await onStrand(std::move(body));
}

} // namespace jorvale
