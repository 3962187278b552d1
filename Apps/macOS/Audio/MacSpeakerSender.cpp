#include "Apps/macOS/Audio/MacSpeakerSender.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/HostTime.h"
#include "Platform/Foundation/WallClock.h"
#include "Platform/Network/NetworkError.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Networking/SpeakerTransportEvidence.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/SessionTransportEnded.h"
#include "Shared/Routing/RouteLeaseFiles.h"

namespace jorvale {

using platform::CancellationError;
using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;

namespace {

class AuthorizedCapture final : public SpeakerCaptureAuthorization {
public:
    Status status() override { return Status::authorized; }
    asio::awaitable<bool> request() override { co_return true; }
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MicError& e) {
        return e.message();
    } catch (const SpeakerTransportStalled& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

template <typename E>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string isoNow() {
    const auto seconds = static_cast<std::int64_t>(platform::WallClock::system().secondsSince1970());
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

std::string wholeMilliseconds(Duration duration) {
    return std::to_string(static_cast<std::int64_t>(speakerMilliseconds(duration)));
}

} // namespace

std::shared_ptr<SpeakerCaptureAuthorization> SpeakerCaptureAuthorization::authorized() {
    return std::make_shared<AuthorizedCapture>();
}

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
    d.captureDiscarded = [](std::uint64_t epoch, std::uint64_t frame, std::uint64_t frames, std::string_view cause) {
        const std::string text(cause);
        SpeakerTransportEvidence::speakerCaptureDiscarded(epoch, frame, frames, [text] { return text; });
    };
    return d;
}

MacSpeakerSender::CaptureFactory MacSpeakerSender::defaultCaptureFactory(
    const asio::any_io_executor& captureExecutor, platform::UserDefaults& defaults,
    VirtualSpeakerCapture::Dependencies dependencies) {
    return [captureExecutor, &defaults, dependencies]() -> std::shared_ptr<SpeakerCaptureSource> {
        VirtualSpeakerCapture::Dependencies d = dependencies;
        if (d.defaults == nullptr) d.defaults = &defaults;
        VirtualSpeakerCapture::Options options;
        options.deviceUID = VirtualSpeakerCapture::kSpeakerDeviceUID;
        options.requiresSourceFrames = false;
        options.prefersReadySharedFallback = false;
        return VirtualSpeakerCapture::create(captureExecutor, std::move(options), d);
    };
}

std::shared_ptr<MacSpeakerSender> MacSpeakerSender::make(std::shared_ptr<SpeakerSenderRoute> route,
                                                         CaptureFactory captureFactory, Dependencies dependencies) {
    return std::make_shared<MacSpeakerSender>(std::move(route), std::move(captureFactory), std::move(dependencies));
}

MacSpeakerSender::MacSpeakerSender(std::shared_ptr<SpeakerSenderRoute> route, CaptureFactory captureFactory,
                                   Dependencies dependencies)
    : platform::Actor(dependencies.executor),
      dependencies_(std::move(dependencies)),
      clock_(dependencies_.clock ? dependencies_.clock : &platform::SystemContinuousClock::shared()),
      defaults_(dependencies_.defaults ? *dependencies_.defaults : platform::UserDefaults::standard()),
      captureFactory_(std::move(captureFactory)),
      route_(std::move(route)) {
    lastProgress_ = clock_->now();
    lastCreditAdvance_ = lastProgress_;
}

asio::awaitable<void> MacSpeakerSender::setCallbacks(Callbacks callbacks) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, Callbacks c) -> asio::awaitable<void> {
        s->callbacks_ = std::move(c);
        co_return;
    }(self, std::move(callbacks));
    co_await onStrand(std::move(body));
    co_return;
}

// MARK: traces and guards

template <typename Body, typename Outcome>
auto MacSpeakerSender::traceFlow(std::string_view event, std::optional<std::uint64_t> epoch,
                                 StateTraceFrequency frequency, const StateTraceFields& fields, Outcome&& outcome,
                                 Body&& body) {
    if (!tracing()) return body(flow_);
    const std::string from = flow_.traceState();
    auto result = body(flow_);
    const std::string to = flow_.traceState();
    StateTraceOutcome traced = outcome(result);
    if (!verbose() && from == to && (traced == StateTraceOutcome::accepted || traced == StateTraceOutcome::ignored)) {
        return result;
    }
    if (from != to && traced != StateTraceOutcome::rejected && traced != StateTraceOutcome::cancelled &&
        traced != StateTraceOutcome::failed) {
        traced = StateTraceOutcome::transition;
    }
    StateTraceContext context;
    if (session_) context.connectionID = session_->traceID();
    if (epoch) {
        context.epoch = std::to_string(*epoch);
    } else if (flow_.epoch) {
        context.epoch = std::to_string(*flow_.epoch);
    }
    StateTraceFields merged = flow_.traceFields();
    for (const auto& [key, value] : fields) merged[key] = value;
    const std::string reason = traced == StateTraceOutcome::ignored ? "guardOrDuplicate" : "";
    dependencies_.trace(StateTraceRecord("speaker.send", std::string(event), from, to, traced, reason,
                                         std::move(context), std::move(merged), frequency, std::nullopt));
    return result;
}

template <typename Body>
auto MacSpeakerSender::traceFlow(std::string_view event, std::optional<std::uint64_t> epoch,
                                 StateTraceFrequency frequency, Body&& body) {
    auto outcome = [](const auto& result) {
        if constexpr (std::is_same_v<std::decay_t<decltype(result)>, bool>) {
            return result ? StateTraceOutcome::accepted : StateTraceOutcome::ignored;
        } else {
            return StateTraceOutcome::accepted;
        }
    };
    return traceFlow(event, epoch, frequency, StateTraceFields{}, outcome, std::forward<Body>(body));
}

bool MacSpeakerSender::isCurrent(std::uint64_t epoch) const {
    return flow_.phase.isActive() && flow_.epoch && *flow_.epoch == epoch;
}

asio::awaitable<void> MacSpeakerSender::ensure(std::uint64_t epoch) {
    const bool cancelled = co_await platform::isCancelled();
    if (cancelled || !isCurrent(epoch)) throw CancellationError();
    co_return;
}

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

asio::awaitable<void> MacSpeakerSender::receiveStart(ControlMessage message, SessionRef session) {
    if (teardown_) {
        const std::optional<UUID> noted = teardownID_;
        platform::Task<void> running = *teardown_;
        try {
            co_await running.value();
        } catch (...) {
        }
        if (teardownID_ == noted) {
            teardown_.reset();
            teardownID_.reset();
        }
    }
    if (!message.session) throw MicError("扬声器正在运行");
    const std::uint64_t epoch = *message.session;
    const bool machineHasEpoch = flow_.epoch.has_value();
    if (flow_.phase.kind == Kind::recoveryRequired) {
        ControlMessage stop;
        stop.kind = ControlMessage::Kind::speakerStop;
        stop.session = epoch;
        stop.reason = captureOwner_.stopFailure ? *captureOwner_.stopFailure : std::string("请先在 Mac 重试恢复声音输出");
        stop.audioFailed = true;
        auto sending = session->send(std::move(stop));
        co_await std::move(sending);
        co_return;
    }
    if (machineHasEpoch && flow_.phase.kind != Kind::idle && flow_.phase.kind != Kind::stopping) {
        throw MicError("扬声器正在运行");
    }
    const SpeakerSenderSession::Capabilities capabilities = co_await session->speakerCapabilities();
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
    sendExpiry_ = {};
    captureDiscardedFrames_ = 0;
    captureOverflowFrames_ = 0;
    datagramUnavailable_ = 0;
    session_ = session;
    const std::uint32_t blockFrames = capabilities.blockFrames;
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    auto task = [weak, epoch, session, blockFrames]() -> asio::awaitable<void> {
        std::shared_ptr<MacSpeakerSender> s = weak.lock();
        if (!s) co_return;
        std::exception_ptr error;
        try {
            co_await s->start(epoch, session, blockFrames);
        } catch (...) {
            error = std::current_exception();
        }
        if (error && s->isCurrent(epoch)) co_await s->fail(error, epoch);
        if (s->isCurrent(epoch)) s->startup_.reset();
    };
    startup_ = spawn(std::move(task));
    co_return;
}

asio::awaitable<void> MacSpeakerSender::receiveProgress(const ControlMessage& message) {
    if (!message.session || !message.playedFrames || !isCurrent(*message.session)) co_return;
    const std::uint64_t epoch = *message.session;
    if (message.receivedThrough) co_await applyReceipt(*message.receivedThrough, epoch);
    const bool wasAcknowledged = flow_.receiverAcknowledged;
    const std::uint64_t cursorBefore = flow_.playoutCursor;
    const std::uint64_t retiredBefore = flow_.retiredFrames;
    const std::uint64_t played = *message.playedFrames;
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
    if (!wasAcknowledged && readySentAt_ && verbose()) {
        print("[TevraSpeaker] readyAckMS=" + shortestDecimal(speakerMilliseconds(at - *readySentAt_)) +
              " epoch=" + std::to_string(epoch));
    }
    if (cursorBefore == 0 && flow_.playoutCursor > 0 && captureStartedAt_ && verbose()) {
        print("[TevraSpeaker] firstPlayedAckMS=" + shortestDecimal(speakerMilliseconds(at - *captureStartedAt_)) +
              " frames=" + std::to_string(played));
    }
    progressCount_ += 1;
    maximumProgressAgeMS_ = std::max(maximumProgressAgeMS_, speakerMilliseconds(at - lastProgress_));
    lastProgress_ = at;
    if (!flow_.receiptFlowControl && flow_.retiredFrames > retiredBefore) lastCreditAdvance_ = at;
    if (flow_.usesDatagrams && flow_.playoutCursor > cursorBefore) lastCreditAdvance_ = at;
    co_return;
}

asio::awaitable<void> MacSpeakerSender::receiveStop(const ControlMessage& message, SessionRef session) {
    if (!message.session || !isCurrent(*message.session)) co_return;
    const std::uint64_t epoch = *message.session;
    const std::string reason = message.reason ? *message.reason : std::string("iPhone 已停止播放");
    if (message.audioFailed != true) {
        if (isCurrent(epoch)) co_await stopBody(reason, false, false);
        co_return;
    }
    const SpeakerSenderSession::Health health = co_await session->health();
    if (!health.pairingReady || !health.supportsSessionResume ||
        (!health.localTransportLoss && health.missedHeartbeats <= 0)) {
        if (isCurrent(epoch)) co_await stopBody(reason, false, true);
        co_return;
    }
    if (!isCurrent(epoch)) co_return;
    const bool handled = co_await askOwner(session, true);
    if (handled) {
        co_await session->abandonTransport();
        co_return;
    }
    if (isCurrent(epoch)) co_await stopBody(reason, false, true);
    co_return;
}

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
        maximumReceiptGapMS_ = std::max(maximumReceiptGapMS_, speakerMilliseconds(at - lastCreditAdvance_));
        lastCreditAdvance_ = at;
        resumeCreditWaitIfReady();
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
    resumeCreditWaitIfReady();
}

asio::awaitable<void> MacSpeakerSender::datagramSubmitted(std::uint64_t epoch, std::uint64_t through) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::uint64_t e, std::uint64_t t) -> asio::awaitable<void> {
        s->traceFlow("datagramSubmitted", e, StateTraceFrequency::frequent, [e, t](SpeakerSendMachine& f) {
            f.datagramSubmitted(t, e);
            return 0;
        });
        co_return;
    }(self, epoch, through);
    co_await onStrand(std::move(body));
    co_return;
}

// MARK: credit waits

asio::awaitable<void> MacSpeakerSender::waitForCredit(std::uint64_t epoch, std::uint64_t frames) {
    assertOnStrand("MacSpeakerSender::waitForCredit");
    const bool awaited2 = co_await platform::isCancelled();
    if (awaited2) throw CancellationError();
    if (!isCurrent(epoch)) throw CancellationError();
    const std::uint64_t outstanding = flow_.outstanding();
    if (outstanding > SpeakerSendMachine::kCreditWindowFrames ||
        SpeakerSendMachine::kCreditWindowFrames - outstanding >= frames) {
        co_return;
    }
    if (creditWait_) throw std::logic_error("MacSpeakerSender: a second credit wait");
    nextCreditWaitID_ += 1;
    const std::uint64_t id = nextCreditWaitID_;
    const Instant deadline = now() + kCreditWaitLimit;
    const bool cancelledAlready = co_await platform::isCancelled();
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    auto initiation = [this, weak, id, frames, deadline, cancelledAlready](auto handler) {
        platform::detail::AsyncWaiter waiter(std::move(handler), asio::any_io_executor(strand()), true);
        if (cancelledAlready) {
            waiter.complete(nullptr);
            return;
        }
        asio::cancellation_slot slot = waiter.slot();
        if (slot.is_connected()) {
            slot.assign([weak, id](asio::cancellation_type) {
                platform::postReply(weak, [id](MacSpeakerSender& s) { s.resumeCreditWait(id); });
            });
        }
        platform::Clock* clock = clock_;
        auto timerBody = [weak, id, deadline, clock]() -> asio::awaitable<void> {
            try {
                co_await clock->sleepUntil(deadline);
            } catch (const CancellationError&) {
                co_return;
            }
            if (auto s = weak.lock()) s->resumeCreditWait(id);
        };
        CreditWait wait;
        wait.id = id;
        wait.frames = frames;
        wait.timer = spawn(std::move(timerBody));
        wait.completion = std::move(waiter);
        creditWait_ = std::move(wait);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
    const bool awaited3 = co_await platform::isCancelled();
    if (awaited3) throw CancellationError();
    if (!isCurrent(epoch)) throw CancellationError();
    co_return;
}

void MacSpeakerSender::resumeCreditWaitIfReady() {
    if (!creditWait_) return;
    const std::uint64_t outstanding = flow_.outstanding();
    if (outstanding <= SpeakerSendMachine::kCreditWindowFrames &&
        SpeakerSendMachine::kCreditWindowFrames - outstanding >= creditWait_->frames) {
        resumeCreditWait(creditWait_->id);
    }
}

void MacSpeakerSender::resumeCreditWait(std::optional<std::uint64_t> id) {
    assertOnStrand("MacSpeakerSender::resumeCreditWait");
    if (!creditWait_ || (id && *id != creditWait_->id)) return;
    CreditWait wait = std::move(*creditWait_);
    creditWait_.reset();
    wait.timer.cancel();
    wait.completion.complete(nullptr);
}

asio::awaitable<void> MacSpeakerSender::waitForCreditForTesting(std::uint64_t epoch, std::uint64_t frames) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::uint64_t e, std::uint64_t f) -> asio::awaitable<void> {
        co_await s->waitForCredit(e, f);
    }(self, epoch, frames);
    co_await onStrand(std::move(body));
    co_return;
}

asio::awaitable<void> MacSpeakerSender::resumeCreditWaitForTesting(std::optional<std::uint64_t> id) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::optional<std::uint64_t> i) -> asio::awaitable<void> {
        s->resumeCreditWait(i);
        co_return;
    }(self, id);
    co_await onStrand(std::move(body));
    co_return;
}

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
        out.hasCreditWait = s->creditWait_.has_value();
        out.nextCreditWaitID = s->nextCreditWaitID_;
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
        auto running = [](const std::optional<platform::Task<void>>& t) { return t && !t->isFinished(); };
        out.startupRunning = running(s->startup_);
        out.pumpRunning = running(s->pump_);
        out.watchdogRunning = running(s->watchdog_);
        out.routeWatchRunning = running(s->routeWatch_);
        co_return out;
    }(self);
    co_return co_await onStrand(std::move(body));
}

// MARK: start sequence

asio::awaitable<void> MacSpeakerSender::requireCaptureAuthorization() {
    if (!dependencies_.isApp()) co_return;
    using Status = SpeakerCaptureAuthorization::Status;
    const Status status = dependencies_.authorization->status();
    if (status == Status::authorized) co_return;
    if (status == Status::denied || status == Status::restricted) {
        throw MicError("请在 Mac 的「系统设置 → 隐私与安全性 → 麦克风」允许 Kelvane，再重新开启音频。");
    }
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

bool MacSpeakerSender::deadlineCheck(std::uint64_t epoch, Instant waitStart, LinkQuality quality) {
    const Instant at = now();
    auto outcome = [](bool fired) { return fired ? StateTraceOutcome::rejected : StateTraceOutcome::accepted; };
    return traceFlow("preparationTimeout", epoch, StateTraceFrequency::frequent, StateTraceFields{}, outcome,
                     [at, waitStart, quality](SpeakerSendMachine& f) {
                         const bool waiting = f.phase.kind == Kind::preparing &&
                                              (f.phase.step == Step::receiver || f.phase.step == Step::captureFrames ||
                                               f.phase.step == Step::playback);
                         return waiting && at - waitStart >= SpeakerTimingTable::stepDeadline(quality);
                     });
}

asio::awaitable<void> MacSpeakerSender::start(std::uint64_t epoch, SessionRef session, std::uint32_t blockFrames) {
    assertOnStrand("MacSpeakerSender::start");
    // 1. Authorization.
    co_await ensure(epoch);
    co_await requireCaptureAuthorization();
    // 2. Link quality, once for the run.
    const LinkQualityMonitor monitor = co_await session->linkQualityMonitor();
    const LinkQuality quality = speakerLinkClass(monitor);
    linkQuality_ = quality;
    // 3. Reset.
    co_await ensure(epoch);
    packets_ = 0;
    nextFrameIndex_ = 0;
    maximumProgressAgeMS_ = 0;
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
    if (retainingOutput_) {
        co_await route_->check();
    } else {
        co_await route_->prepare(false);
    }
    // 6. Receiver.
    co_await ensure(epoch);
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
        if (flow_.receiverAcknowledged) break;
        if (deadlineCheck(epoch, waitStart, quality)) throw MicError("iPhone 未确认接收就绪");
        nextResend = now() + kReadyResend;
        co_await sendReady(session, epoch);
    }
    // 8. Warming: fifteen sends 20 ms apart.
    advance(Step::warming, epoch);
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
    const bool matchesShorter = shorter && blockFrames == shorter->frameCount(48'000);
    co_await ensure(epoch);
    platform::UserDefaults& defaults = defaults_;
    const SpeakerCaptureOptions options = SpeakerCaptureOptions::decide(
        flow_.receiptFlowControl, flow_.usesDatagrams, blockFrames, matchesShorter, retainingOutput_,
        [&defaults](const char* key) { return defaults.boolForKey(key); });
    std::shared_ptr<SpeakerCaptureSource> capture = captureOwner_.acquire(captureFactory_);
    auto starting = capture->start(options.retainingExpiryHeadroom, options.useSharedPCM);
    co_await std::move(starting);
    co_await ensure(epoch);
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
    nextResend = now();
    bool audioSeen = false;
    co_await ensure(epoch);
    for (;;) {
        co_await route_->check();
        if (deadlineCheck(epoch, waitStart, quality)) {
            throw MicError("虚拟扬声器尚未产出音频或链路未就绪，请检查 Mac 输出后手动重试");
        }
        const std::uint64_t queued = co_await capture->queuedFrames();
        co_await capture->discard();
        if (now() >= nextResend) {
            co_await sendReady(session, epoch);
            nextResend = now() + kReadyResend;
        }
        co_await clock_->sleepFor(kPass);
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
    captureStartedAt_ = now();
    lastCreditAdvance_ = now();
    maximumProgressAgeMS_ = 0;
    startPumps(epoch, session, capture, blockFrames, options.usesLongTCPBlocks, options.discardExpiredBeforeRead,
               options.batchesCreditWait);
    waitStart = now();
    // 15. Playback wait.
    for (;;) {
        const std::uint64_t cursor = flow_.playoutCursor;
        co_await ensure(epoch);
        if (cursor != 0) {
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

// MARK: pumps

void MacSpeakerSender::startPumps(std::uint64_t epoch, SessionRef session,
                                  std::shared_ptr<SpeakerCaptureSource> capture, std::uint32_t blockFrames,
                                  bool usesLongTCPBlocks, bool discardExpiredBeforeRead, bool batchesCreditWait) {
    assertOnStrand("MacSpeakerSender::startPumps");
    PumpSettings settings;
    settings.epoch = epoch;
    settings.session = std::move(session);
    settings.capture = std::move(capture);
    settings.blockFrames = blockFrames;
    settings.usesLongTCPBlocks = usesLongTCPBlocks;
    settings.discardExpiredBeforeRead = discardExpiredBeforeRead;
    settings.batchesCreditWait = batchesCreditWait;
    settings.startedAt = now();
    settings.waitPrediction = !defaults_.boolForKey("disableCaptureWaitPrediction");
    settings.queuedTracing = !flow_.receiptFlowControl || verbose();
    if (usesLongTCPBlocks) {
        settings.thirtyMillisecondWindow = defaults_.boolForKey("enableThirtyMillisecondCaptureWait");
        if (settings.thirtyMillisecondWindow && settings.waitPrediction && blockFrames == 1'280 &&
            defaults_.boolForKey("enablePreciseSpeakerCaptureWake")) {
            settings.wakeTimer = std::make_shared<SpeakerCaptureWakeTimer>(dependencies_.executor);
        }
    }
    captureEmptyReads_ = 0;
    bool routeWatch = false;
    if (usesLongTCPBlocks && flow_.deadlineRecovery && !defaults_.boolForKey("disableDeadlineSpeakerWatchdog")) {
        routeWatch = true;
        settings.deadlineMode = true;
    }
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    auto pumpTask = [weak, settings]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->runPump(settings);
    };
    pump_ = spawn(std::move(pumpTask));
    if (routeWatch) {
        auto watchTask = [weak, epoch]() -> asio::awaitable<void> {
            if (auto s = weak.lock()) co_await s->runRouteWatch(epoch);
        };
        routeWatch_ = spawn(std::move(watchTask));
    }
    auto watchdogTask = [weak, settings]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->runWatchdog(settings);
    };
    watchdog_ = spawn(std::move(watchdogTask));
}

asio::awaitable<void> MacSpeakerSender::pumpCheck(std::uint64_t epoch, bool& active) {
    if (!isCurrent(epoch)) {
        active = false;
        co_return;
    }
    const bool awaited4 = co_await platform::isCancelled();
    if (awaited4) throw CancellationError();
    co_return;
}

void MacSpeakerSender::recordCaptureDiscard(std::uint64_t frames, std::uint64_t epoch, SpeakerCaptureDiscard cause) {
    if (frames == 0) return;
    if (nextFrameIndex_ > kTimelineLimit || frames > kTimelineLimit - nextFrameIndex_) {
        throw MicError("扬声器播放时间线已结束");
    }
    if (dependencies_.captureDiscarded) {
        dependencies_.captureDiscarded(epoch, nextFrameIndex_, frames, speakerCaptureDiscardName(cause));
    }
    nextFrameIndex_ += frames;
    captureDiscardedFrames_ += frames;
    if (cause == SpeakerCaptureDiscard::overflow) captureOverflowFrames_ += frames;
    if (cause == SpeakerCaptureDiscard::age) sendExpiry_.captureQueue += frames;
}

asio::awaitable<void> MacSpeakerSender::runPump(PumpSettings settings) {
    assertOnStrand("MacSpeakerSender::runPump");
    std::optional<PendingSpeakerBlock> pending;
    std::optional<SpeakerCaptureEvidence> evidence;
    if (SpeakerCaptureEvidence::enabled()) {
        evidence.emplace();
        evidence->rows.reserve(8);
    }
    std::uint64_t batch = 0;
    std::exception_ptr error;
    try {
        co_await pumpLoop(settings, pending, evidence ? &evidence->rows : nullptr, batch);
    } catch (...) {
        error = std::current_exception();
    }
    if (evidence && !evidence->rows.empty()) {
        // The unfinished batch goes out under the number after the last one published.
        evidence->batch = batch;
        evidence->publish(settings.epoch);
    }
    if (error && isCurrent(settings.epoch)) co_await fail(error, settings.epoch);
    co_return;
}

asio::awaitable<void> MacSpeakerSender::pumpLoop(const PumpSettings& settings,
                                                 std::optional<PendingSpeakerBlock>& pending,
                                                 std::vector<SpeakerCaptureEvidence::Row>* evidence,
                                                 std::uint64_t& batch) {
    const std::uint64_t epoch = settings.epoch;
    const auto& capture = settings.capture;
    bool active = true;
    auto running = [this] { return flow_.phase.kind == Kind::running; };
    for (;;) {
        co_await pumpCheck(epoch, active);
        if (!active) co_return;
        // Expiry of the pending block.
        if (pending && pending->expiresAt <= now()) {
            const std::uint64_t frames = pending->frames();
            pending.reset();
            recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::age);
        }
        std::uint64_t queued = 0;
        StateTraceFields fields;
        if (settings.queuedTracing) {
            const std::uint64_t available = co_await capture->queuedFrames();
            co_await pumpCheck(epoch, active);
            if (!active) co_return;
            queued = (pending ? pending->frames() : 0) + available;
            fields["queued"] = std::to_string(queued);
        }
        const Duration elapsed = now() - settings.startedAt;
        auto outcome = [](const SpeakerSendMachine::CaptureAction& a) {
            using A = SpeakerSendMachine::CaptureAction::Kind;
            switch (a.kind) {
            case A::read:
            case A::readAtMost:
                return StateTraceOutcome::accepted;
            case A::wait:
                return StateTraceOutcome::ignored;
            case A::overrun:
                return StateTraceOutcome::rejected;
            }
            return StateTraceOutcome::accepted;
        };
        const SpeakerSendMachine::CaptureAction action =
            traceFlow("credit", epoch, StateTraceFrequency::frequent, fields, outcome,
                      [queued, elapsed](SpeakerSendMachine& f) { return f.captureAction(queued, elapsed); });
        using A = SpeakerSendMachine::CaptureAction::Kind;
        if (action.kind == A::overrun) throw MicError("未播放音频积压超过 80 ms，已停止");
        if (action.kind == A::readAtMost) {
            const std::uint64_t removed = co_await capture->trim(action.frames);
            co_await pumpCheck(epoch, active);
            if (!active) co_return;
            recordCaptureDiscard(removed, epoch, SpeakerCaptureDiscard::legacyCredit);
            continue;
        }
        if (action.kind == A::wait) {
            if (flow_.receiptFlowControl) {
                const std::uint64_t expired = co_await capture->discardExpired();
                co_await pumpCheck(epoch, active);
                if (!active) co_return;
                if (expired > 0) {
                    if (pending) {
                        const std::uint64_t frames = pending->frames();
                        pending.reset();
                        recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::age);
                    }
                    recordCaptureDiscard(expired, epoch, SpeakerCaptureDiscard::age);
                }
            }
            if (settings.batchesCreditWait && running()) {
                co_await waitForCredit(epoch, settings.blockFrames);
            } else {
                co_await clock_->sleepFor(Duration::milliseconds(1));
            }
            continue;
        }
        // Read.
        if (flow_.observingSince && settings.usesLongTCPBlocks) {
            const SpeakerCaptureSource::CreditRecoveryDrops drops = co_await capture->discardOnCreditRecovery();
            co_await pumpCheck(epoch, active);
            if (!active) co_return;
            if ((drops.expired != 0 || drops.reserve != 0) && pending) {
                const std::uint64_t frames = pending->frames();
                pending.reset();
                recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::recoveryReserve);
            }
            recordCaptureDiscard(drops.expired, epoch, SpeakerCaptureDiscard::age);
            recordCaptureDiscard(drops.reserve, epoch, SpeakerCaptureDiscard::recoveryReserve);
        }
        const std::uint32_t need = settings.blockFrames - static_cast<std::uint32_t>(pending ? pending->frames() : 0);
        AudioCaptureRetry::Window window = AudioCaptureRetry::Window::short_;
        if (settings.thirtyMillisecondWindow) window = AudioCaptureRetry::Window::thirtyMillisecondBlock;
        auto reading = capture->readForSend(need, flow_.receiptFlowControl, settings.waitPrediction, window,
                                            settings.discardExpiredBeforeRead && running());
        SpeakerCaptureRead read = co_await std::move(reading);
        co_await pumpCheck(epoch, active);
        if (!active) co_return;
        switch (read.kind) {
        case SpeakerCaptureRead::Kind::partial: {
            const std::size_t count = read.captured.samples.size();
            if (!settings.usesLongTCPBlocks || count == 0 || count % 2 != 0 || count / 2 >= need) {
                throw MicError("扬声器采集片段大小不合法");
            }
            if (pending) {
                pending->append(read.captured);
            } else {
                pending.emplace(read.captured, settings.blockFrames);
            }
            continue;
        }
        case SpeakerCaptureRead::Kind::wait: {
            captureEmptyReads_ += 1;
            Duration wait = read.waitFor;
            if (pending) wait = std::min(wait, std::max(Duration::zero(), pending->expiresAt - now()));
            if (settings.wakeTimer) {
                co_await settings.wakeTimer->sleep(wait);
            } else {
                co_await clock_->sleepUntil(now() + wait);
            }
            continue;
        }
        case SpeakerCaptureRead::Kind::expired: {
            if (pending) {
                const std::uint64_t frames = pending->frames();
                pending.reset();
                recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::age);
            }
            recordCaptureDiscard(read.expiredFrames, epoch, SpeakerCaptureDiscard::age);
            continue;
        }
        case SpeakerCaptureRead::Kind::block:
            break;
        }
        SpeakerCaptureBlock block = std::move(read.captured);
        if (pending) {
            if (block.samples.size() != static_cast<std::size_t>(need) * 2) {
                throw MicError("扬声器采集结束片段大小不合法");
            }
            pending->append(block);
            SpeakerCaptureBlock whole;
            whole.samples = std::move(pending->samples);
            whole.expiresAt = pending->expiresAt;
            whole.droppedBefore = 0;
            whole.deviceInputFrame = pending->frame;
            pending.reset();
            block = std::move(whole);
        }
        recordCaptureDiscard(block.droppedBefore, epoch, SpeakerCaptureDiscard::overflow);
        const std::uint64_t frameIndex = nextFrameIndex_;
        const std::uint64_t frames = block.frames();
        auto sentOutcome = [](bool accepted) { return accepted ? StateTraceOutcome::accepted : StateTraceOutcome::ignored; };
        const bool accepted =
            traceFlow("sent", epoch, StateTraceFrequency::frequent, StateTraceFields{}, sentOutcome,
                      [frames, epoch, frameIndex](SpeakerSendMachine& f) { return f.sent(frames, epoch, frameIndex); });
        if (!accepted) throw MicError("扬声器发送信用或状态不合法");
        const std::uint64_t sequence = packets_;
        nextFrameIndex_ = flow_.timelineEnd;
        packets_ += 1;
        if (evidence && block.deviceInputFrame) {
            evidence->push_back({frameIndex, *block.deviceInputFrame, frames, platform::hostTicksNow()});
            if (evidence->size() == 8) {
                SpeakerCaptureEvidence published;
                published.batch = batch;
                published.rows = std::move(*evidence);
                published.publish(epoch);
                batch = published.batch;
                evidence->clear();
                evidence->reserve(8);
            }
        }
        SpeakerPacket packet;
        packet.epoch = epoch;
        packet.sequence = static_cast<std::uint32_t>(sequence & 0xFFFF'FFFFu);
        packet.frameIndex = frameIndex;
        packet.samples = std::move(block.samples);
        auto sending = settings.session->sendSpeakerAudio(std::move(packet), block.expiresAt);
        co_await std::move(sending);
    }
    co_return;
}

asio::awaitable<void> MacSpeakerSender::runRouteWatch(std::uint64_t epoch) {
    assertOnStrand("MacSpeakerSender::runRouteWatch");
    const bool awaited5 = co_await platform::isCancelled();
    if (awaited5 || !isCurrent(epoch)) co_return;
    RouteFailureStream failures = co_await route_->activeFailures();
    for (;;) {
        std::optional<std::string> text;
        try {
            text = co_await failures.next();
        } catch (...) {
            co_return;
        }
        if (!text) co_return;
        const bool awaited6 = co_await platform::isCancelled();
        if (awaited6 || !isCurrent(epoch)) co_return;
        co_await fail(std::make_exception_ptr(MicError(*text)), epoch);
    }
    co_return;
}

asio::awaitable<void> MacSpeakerSender::runWatchdog(PumpSettings settings) {
    assertOnStrand("MacSpeakerSender::runWatchdog");
    const std::uint64_t epoch = settings.epoch;
    Instant evaluationMark = now();
    Instant metricsMark = evaluationMark;
    ContinuityEvidence continuity;
    SpeakerLinkGrading grading;
    std::uint64_t sentBaseline = 0;
    std::uint64_t discardedBaseline = 0;
    std::exception_ptr error;
    auto guard = [this, epoch]() -> asio::awaitable<void> {
        const bool awaited7 = co_await platform::isCancelled();
        if (awaited7 || !isCurrent(epoch)) throw CancellationError();
    };
    auto threshold = [this] { return SpeakerWatchdogRules::stallThreshold(flow_.usesDatagrams, linkQuality_); };
    try {
        Instant wake = SpeakerWatchdogRules::nextWake(settings.deadlineMode, flow_.phase.kind == Kind::running, now(),
                                                      lastCreditAdvance_, threshold(), evaluationMark, metricsMark);
        for (;;) {
            co_await clock_->sleepUntil(wake);
            co_await guard();
            SpeakerLinkGrading nextGrading = grading;
            std::uint64_t nextSent = sentBaseline;
            std::uint64_t nextDiscarded = discardedBaseline;
            // Link evaluation.
            if (now() - evaluationMark >= SpeakerWatchdogRules::kEvaluationPeriod) {
                const LinkQualityMonitor monitor = co_await settings.session->linkQualityMonitor();
                co_await guard();
                SpeakerLinkGrading::Input input;
                input.measured = speakerLinkClass(monitor);
                input.progressAge = now() - lastProgress_;
                input.observingCreditShortage = flow_.observingSince.has_value();
                input.discardDelta = captureDiscardedFrames_ - discardedBaseline;
                input.sentDelta = flow_.sentFrames - sentBaseline;
                const SpeakerLinkGrading::Result result = grading.evaluate(input);
                if (result.quality != linkQuality_) {
                    if (tracing()) {
                        StateTraceContext context;
                        context.connectionID = settings.session->traceID();
                        context.epoch = std::to_string(epoch);
                        StateTraceFields fields{{"discarded", std::to_string(input.discardDelta)},
                                                {"waitingForCredit", input.observingCreditShortage ? "true" : "false"}};
                        dependencies_.trace(StateTraceRecord("speaker.send", "linkQuality",
                                                             std::string(linkQuality_.name()),
                                                             std::string(result.quality.name()),
                                                             StateTraceOutcome::transition, "", std::move(context),
                                                             std::move(fields), StateTraceFrequency::control,
                                                             std::nullopt));
                    }
                    linkQuality_ = result.quality;
                }
                evaluationMark = now();
                nextGrading = result.next;
                nextSent = flow_.sentFrames;
                nextDiscarded = captureDiscardedFrames_;
            }
            // Stall check.
            const Instant reference = lastCreditAdvance_;
            const Instant at = now();
            const Duration limit = threshold();
            auto stallOutcome = [](bool stalled) { return stalled ? StateTraceOutcome::rejected : StateTraceOutcome::accepted; };
            const bool stalled = traceFlow("progressTimeout", epoch, StateTraceFrequency::frequent, StateTraceFields{},
                                           stallOutcome, [at, reference, limit](SpeakerSendMachine& f) {
                                               return SpeakerWatchdogRules::stalled(f, at, reference, limit);
                                           });
            bool tickEnded = false;
            if (stalled) {
                const std::string message =
                    SpeakerWatchdogRules::stallMessage(flow_.receiptFlowControl, flow_.usesDatagrams);
                const bool transportLost = co_await settings.session->speakerStallIndicatesTransportLoss(reference);
                co_await guard();
                if (lastCreditAdvance_ == reference) throw SpeakerTransportStalled(message, transportLost);
                tickEnded = true;
            }
            if (!tickEnded) {
                const bool metricsDue = now() - metricsMark >= SpeakerWatchdogRules::kMetricsPeriod;
                const bool guarded = SpeakerWatchdogRules::creditGuarded(flow_);
                const std::uint64_t sentBefore = flow_.sentFrames;
                std::uint64_t available = 0;
                if (metricsDue || !guarded) {
                    available = co_await settings.capture->queuedFrames();
                    co_await guard();
                    if (!guarded && flow_.credit(available, 0, sentBefore) == SpeakerSendMachine::Credit::overrun) {
                        throw MicError("未播放音频积压超过 80 ms，已停止");
                    }
                }
                if (SpeakerWatchdogRules::pollsRoute(settings.deadlineMode, flow_.phase)) {
                    co_await route_->check();
                    co_await guard();
                }
                if (metricsDue) {
                    SpeakerMetricsInput input;
                    input.epoch = epoch;
                    input.packets = packets_;
                    input.progressAge = now() - lastProgress_;
                    input.maximumProgressAgeMS = maximumProgressAgeMS_;
                    input.captureQueuedFrames = available;
                    input.captureEmptyReads = captureEmptyReads_;
                    input.waitPrediction = settings.waitPrediction;
                    input.thirtyMillisecondWindow = settings.thirtyMillisecondWindow;
                    input.captureDiscardedFrames = captureDiscardedFrames_;
                    input.captureExpiredFrames = sendExpiry_.captureQueue;
                    input.captureOverflowFrames = captureOverflowFrames_;
                    input.timestamp = dependencies_.timestamp ? dependencies_.timestamp() : std::string();
                    SpeakerMetrics metrics = makeSpeakerMetrics(flow_, input);
                    continuity.sample(ContinuityEvidence::Stream::speakerSent, epoch, flow_.sentFrames,
                                      captureDiscardedFrames_, 0, 0, 0, 0, 0, 0, sendExpiry_, captureOverflowFrames_);
                    DiagnosticAudioCounters::Values counters;
                    counters.discarded = captureDiscardedFrames_;
                    counters.expired = sendExpiry_.total();
                    counters.queued = available;
                    settings.session->submitDiagnostics(epoch, counters);
                    co_await reportMetrics(std::move(metrics));
                    co_await guard();
                    metricsMark = now();
                }
            }
            grading = nextGrading;
            sentBaseline = nextSent;
            discardedBaseline = nextDiscarded;
            wake = SpeakerWatchdogRules::nextWake(settings.deadlineMode, flow_.phase.kind == Kind::running, now(),
                                                  lastCreditAdvance_, threshold(), evaluationMark, metricsMark);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && isCurrent(epoch)) co_await fail(error, epoch);
    co_return;
}

// MARK: stop, pause, failure

std::optional<platform::Task<void>> MacSpeakerSender::beginStop(std::string reason, bool notify, bool failed,
                                                                bool keepOutput) {
    assertOnStrand("MacSpeakerSender::beginStop");
    if (teardown_) return teardown_;
    if (!flow_.phase.isActive() || !flow_.epoch) return std::nullopt;
    const std::uint64_t epoch = *flow_.epoch;
    const bool stopping = traceFlow("stop.begin", epoch, StateTraceFrequency::control,
                                    [epoch](SpeakerSendMachine& f) { return f.beginStopping(epoch); });
    if (!stopping) return std::nullopt;
    if (session_) submitFinalDiagnostics(epoch, session_);
    Teardown teardown;
    teardown.session = std::move(session_);
    session_.reset();
    teardown.startup = std::move(startup_);
    teardown.pump = std::move(pump_);
    teardown.watchdog = std::move(watchdog_);
    teardown.routeWatch = std::move(routeWatch_);
    startup_.reset();
    pump_.reset();
    watchdog_.reset();
    routeWatch_.reset();
    if (teardown.startup) teardown.startup->cancel();
    if (teardown.pump) teardown.pump->cancel();
    if (creditWait_) resumeCreditWait(std::nullopt);
    if (teardown.watchdog) teardown.watchdog->cancel();
    if (teardown.routeWatch) teardown.routeWatch->cancel();
    teardown.epoch = epoch;
    teardown.began = now();
    teardown.keepOutput = keepOutput;
    teardown.notify = notify;
    teardown.reason = std::move(reason);
    teardown.failed = failed;
    teardownID_ = UUID::random();
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    auto body = [weak, teardown = std::move(teardown)]() mutable -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->runTeardown(std::move(teardown));
    };
    teardown_ = spawn(std::move(body));
    return teardown_;
}

asio::awaitable<void> MacSpeakerSender::runTeardown(Teardown teardown) {
    assertOnStrand("MacSpeakerSender::runTeardown");
    for (auto* task : {&teardown.startup, &teardown.pump, &teardown.watchdog, &teardown.routeWatch}) {
        if (!*task) continue;
        platform::Task<void> waited = **task;
        try {
            co_await waited.value();
        } catch (...) {
        }
    }
    if (speakerHALBufferProfile(defaults_.integerForKey("speakerHALBufferFrames")) && captureOwner_.capture) {
        std::shared_ptr<SpeakerCaptureSource> capture = captureOwner_.capture;
        std::string line;
        try {
            line = co_await capture->diagnostics();
        } catch (...) {
        }
        print("[TevraSpeaker] HALBuffer beforeStop epoch=" + std::to_string(teardown.epoch) + " " + line);
    }
    co_await detachCapture();
    const double captureStopMS = speakerMilliseconds(now() - teardown.began);
    if (!(teardown.keepOutput && !captureOwner_.stopFailure)) {
        retainingOutput_ = false;
        co_await route_->stop();
    }
    std::optional<std::string> failureText = co_await route_->restorationFailure();
    if (!failureText) failureText = captureOwner_.stopFailure;
    if (teardown.session && teardown.notify) {
        ControlMessage stop;
        stop.kind = ControlMessage::Kind::speakerStop;
        stop.session = teardown.epoch;
        stop.reason = failureText ? *failureText : teardown.reason;
        stop.audioFailed = failureText.has_value() || teardown.failed;
        try {
            auto sending = teardown.session->send(std::move(stop));
            co_await std::move(sending);
        } catch (...) {
        }
    }
    if (verbose()) {
        const std::string epochText = std::to_string(teardown.epoch);
        if (flow_.deadlineRecovery) {
            print("[TevraSpeaker] deadline epoch=" + epochText + " sent=" + std::to_string(flow_.sentFrames) +
                  " retired=" + std::to_string(flow_.retiredFrames) +
                  " captureDiscarded=" + std::to_string(captureDiscardedFrames_) +
                  " captureExpired=" + std::to_string(sendExpiry_.captureQueue) +
                  " captureOverflow=" + std::to_string(captureOverflowFrames_) +
                  " maximumProgressAgeMS=" + shortestDecimal(maximumProgressAgeMS_));
        }
        if (flow_.usesDatagrams) {
            print("[TevraSpeaker] datagram epoch=" + epochText + " submitted=" + std::to_string(flow_.retiredFrames) +
                  " playoutCursor=" + std::to_string(flow_.playoutCursor) +
                  " outstanding=" + std::to_string(flow_.outstanding()) +
                  " expiredBeforeEncoding=" + std::to_string(sendExpiry_.beforeEncoding) +
                  " expiredBeforeNetwork=" + std::to_string(sendExpiry_.beforeNetworkSubmit) +
                  " unavailableFrames=" + std::to_string(datagramUnavailable_));
        } else if (flow_.receiptFlowControl) {
            print("[TevraSpeaker] receipt epoch=" + epochText + " received=" + std::to_string(flow_.retiredFrames) +
                  " playoutCursor=" + std::to_string(flow_.playoutCursor) +
                  " outstanding=" + std::to_string(flow_.outstanding()) +
                  " expiredBeforeEncoding=" + std::to_string(sendExpiry_.beforeEncoding) +
                  " expiredBeforeNetwork=" + std::to_string(sendExpiry_.beforeNetworkSubmit) +
                  " maxReceiptGapMS=" + shortestDecimal(maximumReceiptGapMS_));
        }
    }
    char stopMS[32];
    std::snprintf(stopMS, sizeof stopMS, "%.3f", captureStopMS);
    const StateTraceFields fields{{"captureStopMS", stopMS}};
    const std::uint64_t epoch = teardown.epoch;
    const bool withFailure = failureText.has_value();
    auto boolOutcome = [](bool done) { return done ? StateTraceOutcome::accepted : StateTraceOutcome::ignored; };
    traceFlow("stop.end", epoch, StateTraceFrequency::control, fields, boolOutcome,
              [epoch, withFailure](SpeakerSendMachine& f) { return f.finishStopping(epoch, withFailure); });
    if (failureText) {
        co_await reportPhase(SpeakerSenderPhase::recoveryRequired(*failureText));
        co_await reportState(*failureText, false);
    } else {
        if (teardown.failed) {
            co_await reportPhase(SpeakerSenderPhase::failed(teardown.reason));
        } else {
            co_await reportPhase(SpeakerSenderPhase::stopped());
        }
        co_await reportState(teardown.reason, false);
    }
    co_return;
}

asio::awaitable<std::optional<platform::Task<void>>> MacSpeakerSender::beginStopping(std::string reason, bool notify,
                                                                                    bool failed, bool keepOutput) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::string r, bool n, bool f,
                   bool k) -> asio::awaitable<std::optional<platform::Task<void>>> {
        co_return s->beginStop(std::move(r), n, f, k);
    }(self, std::move(reason), notify, failed, keepOutput);
    co_return co_await onStrand(std::move(body));
}

asio::awaitable<void> MacSpeakerSender::stop(std::string reason, bool notify, bool failed) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::string r, bool n, bool f) -> asio::awaitable<void> {
        co_await s->stopBody(std::move(r), n, f);
    }(self, std::move(reason), notify, failed);
    co_await onStrand(std::move(body));
    co_return;
}

asio::awaitable<void> MacSpeakerSender::stopBody(std::string reason, bool notify, bool failed) {
    assertOnStrand("MacSpeakerSender::stopBody");
    if (flow_.phase.kind == Kind::recoveryRequired && teardown_) {
        const std::optional<UUID> noted = teardownID_;
        platform::Task<void> running = *teardown_;
        try {
            co_await running.value();
        } catch (...) {
        }
        if (teardownID_ == noted) {
            teardown_.reset();
            teardownID_.reset();
        }
    }
    const bool wasRetaining = retainingOutput_;
    retainingOutput_ = false;
    std::optional<platform::Task<void>> teardown = beginStop(std::move(reason), notify, failed, false);
    if (teardown) {
        const std::optional<UUID> noted = teardownID_;
        platform::Task<void> running = *teardown;
        try {
            co_await running.value();
        } catch (...) {
        }
        if (wasRetaining) co_await route_->stop();
        if (teardownID_ == noted) {
            teardown_.reset();
            teardownID_.reset();
        }
        co_return;
    }
    co_await detachCapture();
    co_await route_->stop();
    const std::optional<std::string> restoration = co_await route_->restorationFailure();
    if (restoration || captureOwner_.stopFailure) co_return;
    const std::optional<std::uint64_t> epochBefore = flow_.epoch;
    traceFlow("recovered", epochBefore, StateTraceFrequency::control, [](SpeakerSendMachine& f) {
        if (f.phase.kind == Kind::recoveryRequired) f.reset();
        return 0;
    });
    co_return;
}

asio::awaitable<void> MacSpeakerSender::pauseForReconnect() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s) -> asio::awaitable<void> { co_await s->pauseBody(); }(self);
    co_await onStrand(std::move(body));
    co_return;
}

asio::awaitable<void> MacSpeakerSender::pauseBody() {
    assertOnStrand("MacSpeakerSender::pauseBody");
    const std::string reason = "正在重新连接";
    if (!retainingOutput_) {
        bool healthy = true;
        try {
            co_await route_->check();
        } catch (...) {
            healthy = false;
        }
        if (healthy) retainingOutput_ = true;
    }
    std::optional<platform::Task<void>> teardown = beginStop(reason, false, false, retainingOutput_);
    if (teardown) {
        platform::Task<void> running = *teardown;
        try {
            co_await running.value();
        } catch (...) {
        }
    }
    co_return;
}

asio::awaitable<void> MacSpeakerSender::detachCapture() {
    assertOnStrand("MacSpeakerSender::detachCapture");
    if (!captureOwner_.capture) co_return;
    std::shared_ptr<SpeakerCaptureSource> capture = captureOwner_.capture;
    std::optional<std::string> failure;
    try {
        co_await capture->stop();
    } catch (...) {
        failure = describe(std::current_exception());
    }
    if (captureOwner_.capture != capture) co_return;
    if (failure) {
        captureOwner_.stopFailure = failure;
    } else {
        captureOwner_.capture.reset();
        captureOwner_.stopFailure.reset();
    }
    co_return;
}

asio::awaitable<bool> MacSpeakerSender::failGuard(std::uint64_t epoch) {
    const bool awaited8 = co_await platform::isCancelled();
    if (awaited8) co_return false;
    co_return isCurrent(epoch);
}

asio::awaitable<void> MacSpeakerSender::fail(std::exception_ptr error, std::uint64_t epoch) {
    assertOnStrand("MacSpeakerSender::fail");
    const bool awaited9 = co_await failGuard(epoch);
    if (!awaited9) co_return;
    const std::string message = describe(error);
    std::string captureText = "capture未启动";
    if (captureOwner_.capture) {
        std::shared_ptr<SpeakerCaptureSource> capture = captureOwner_.capture;
        try {
            captureText = co_await capture->diagnostics();
        } catch (...) {
        }
        const bool awaited10 = co_await failGuard(epoch);
        if (!awaited10) co_return;
    }
    const bool stall = holds<SpeakerTransportStalled>(error);
    if (session_) {
        SessionRef session = session_;
        const SpeakerSenderSession::Health health = co_await session->health();
        const bool awaited11 = co_await failGuard(epoch);
        if (!awaited11) co_return;
        bool transportLost = health.endedByTransportLoss || holds<platform::NetworkError>(error) ||
                             holds<SessionTransportEnded>(error);
        if (stall) {
            try {
                std::rethrow_exception(error);
            } catch (const SpeakerTransportStalled& e) {
                transportLost = transportLost || e.transportLost();
            } catch (...) {
            }
        }
        const bool handled = co_await askOwner(session, transportLost);
        if (handled && transportLost) {
            co_await session->abandonTransport();
            co_return;
        }
        if (handled) co_return;
        const bool awaited12 = co_await failGuard(epoch);
        if (!awaited12) co_return;
    }
    const Instant at = now();
    if (tracing()) {
        StateTraceContext context;
        if (session_) context.connectionID = session_->traceID();
        context.epoch = std::to_string(epoch);
        StateTraceFields fields{{"sent", std::to_string(flow_.sentFrames)},
                                {"retired", std::to_string(flow_.retiredFrames)},
                                {"discarded", std::to_string(captureDiscardedFrames_)},
                                {"quality", std::string(linkQuality_.name())},
                                {"feedbackAgeMS", wholeMilliseconds(at - lastProgress_)},
                                {"creditAgeMS", wholeMilliseconds(at - lastCreditAdvance_)}};
        dependencies_.trace(StateTraceRecord("speaker.send", "failed", flow_.traceState(), "stopping",
                                             StateTraceOutcome::failed,
                                             stall ? "mediaProgressStalled" : "speakerUnavailable", std::move(context),
                                             std::move(fields), StateTraceFrequency::control, std::nullopt));
    }
    if (verbose()) {
        const double captureAge = captureStartedAt_ ? speakerMilliseconds(at - *captureStartedAt_) : 0.0;
        print("[TevraSpeaker] " + message + "; sent=" + std::to_string(flow_.sentFrames) +
              " retired=" + std::to_string(flow_.retiredFrames) + " progressCount=" + std::to_string(progressCount_) +
              " captureAgeMS=" + shortestDecimal(captureAge) +
              " lastProgressAgeMS=" + shortestDecimal(speakerMilliseconds(at - lastProgress_)) + "; " + captureText);
    }
    (void)beginStop(message, true, true, false);
    co_return;
}

void MacSpeakerSender::submitFinalDiagnostics(std::uint64_t epoch, const SessionRef& session) {
    assertOnStrand("MacSpeakerSender::submitFinalDiagnostics");
    DiagnosticAudioCounters::Values values;
    values.discarded = captureDiscardedFrames_;
    values.expired = sendExpiry_.total();
    values.finalSendExpiry = sendExpiry_;
    session->submitDiagnostics(epoch, values);
}

asio::awaitable<void> MacSpeakerSender::sessionDiagnosticsClosing(SessionRef session) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, SessionRef r) -> asio::awaitable<void> {
        if (s->session_ && r && s->session_->identity() == r->identity() && s->flow_.phase.isActive() &&
            s->flow_.epoch) {
            s->submitFinalDiagnostics(*s->flow_.epoch, s->session_);
        }
        co_return;
    }(self, std::move(session));
    co_await onStrand(std::move(body));
    co_return;
}

// MARK: previous route

asio::awaitable<void> MacSpeakerSender::recoverPreviousRoute() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s) -> asio::awaitable<void> { co_await s->recoverBody(); }(self);
    co_await onStrand(std::move(body));
    co_return;
}

asio::awaitable<void> MacSpeakerSender::recoverBody() {
    assertOnStrand("MacSpeakerSender::recoverBody");
    const std::filesystem::path journal = dependencies_.leaseJournal();
    std::error_code error;
    if (!std::filesystem::exists(journal, error)) co_return;
    std::exception_ptr failure;
    try {
        co_await route_->prepare(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The output of the earlier run may still be switched: keep the failure pending so that the next stop
    // retries the restoration instead of reporting the output as restored.
    if (std::filesystem::exists(journal, error)) co_await route_->keepRestorationPending(describe(failure), journal);
    std::rethrow_exception(failure);
    co_return;
}

} // namespace jorvale
