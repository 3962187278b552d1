// The speaker sender's ends: beginning a stop and its teardown, the awaited stop, the pause for a reconnect
// (keeping the output), detaching the capture, a stream's failure with its final diagnostics, and the
// recovery of a route an earlier run left switched. On the sender's strand.
#include "Apps/macOS/Audio/MacSpeakerSender.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "Apps/macOS/Audio/MacSpeakerSenderTrace.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Network/NetworkError.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/SessionTransportEnded.h"

namespace jorvale {

using platform::CancellationError;
using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;

namespace {

// The error must not be null, because rethrowing a null exception_ptr is undefined. The types with
// their own message() are caught ahead of std::exception, so their text is preferred to what().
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

// Also true for types derived from E. As with describe, the pointer must hold an exception.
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

// The cast drops the fraction instead of rounding, so 12.9 ms becomes "12".
std::string wholeMilliseconds(Duration duration) {
    return std::to_string(static_cast<std::int64_t>(speakerMilliseconds(duration)));
}

} // namespace

// Not a coroutine, so on the strand nothing can slip in between the phase change, the handover of
// the tasks and the recording of teardown_. It returns the teardown to wait for, or nothing when
// no run is active or the machine refuses to begin stopping.
std::optional<platform::Task<void>> MacSpeakerSender::beginStop(std::string reason, bool notify, bool failed,
                                                                bool keepOutput) {
    assertOnStrand("MacSpeakerSender::beginStop");
    // A second caller gets the teardown already recorded. Its own reason and flags are dropped,
    // including keepOutput, which stopBody has to make up for.
    if (teardown_) return teardown_;
    if (!flow_.phase.isActive() || !flow_.epoch) return std::nullopt;
    const std::uint64_t epoch = *flow_.epoch;
    const bool stopping = traceFlow("stop.begin", epoch, StateTraceFrequency::control,
                                    [epoch](SpeakerSendMachine& f) { return f.beginStopping(epoch); });
    if (!stopping) return std::nullopt;
    // Must come before the session is moved into the teardown, while session_ can still be passed
    // on.
    if (session_) submitFinalDiagnostics(epoch, session_);
    Teardown teardown;
    teardown.session = std::move(session_);
    session_.reset();
    teardown.startup = std::move(startup_);
    teardown.pump = std::move(pump_);
    teardown.watchdog = std::move(watchdog_);
    teardown.routeWatch = std::move(routeWatch_);
    // A move alone does not promise an empty field, so each one is reset explicitly. Later code
    // must not find handles that now belong to the teardown.
    startup_.reset();
    pump_.reset();
    watchdog_.reset();
    routeWatch_.reset();
    if (teardown.startup) teardown.startup->cancel();
    if (teardown.pump) teardown.pump->cancel();
    // A pump parked waiting for credit would not get any more. Waking it with no value, after its
    // cancellation, lets it end so that the teardown can finish waiting for it.
    creditWait_->resume(std::nullopt);
    if (teardown.watchdog) teardown.watchdog->cancel();
    if (teardown.routeWatch) teardown.routeWatch->cancel();
    teardown.epoch = epoch;
    teardown.began = now();
    teardown.keepOutput = keepOutput;
    teardown.notify = notify;
    teardown.reason = std::move(reason);
    teardown.failed = failed;
    // A fresh identity for each teardown lets a waiter tell, after its await, whether teardown_ is
    // still the one it waited for.
    teardownID_ = UUID::random();
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    // The weak pointer means a pending teardown does not keep the sender alive. If the sender is
    // gone by the time this runs, the body does nothing.
    auto body = [weak, teardown = std::move(teardown)]() mutable -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->runTeardown(std::move(teardown));
    };
    teardown_ = spawn(std::move(body));
    return teardown_;
}

// The order matters: the tasks end, the capture stops, the route is restored or kept, the receiver
// is told, and only then does the machine leave its stopping phase. Each stage uses the outcome of
// those before it.
asio::awaitable<void> MacSpeakerSender::runTeardown(Teardown teardown) {
    assertOnStrand("MacSpeakerSender::runTeardown");
    // The capture is not touched until the tasks using it have ended. Their exceptions are
    // swallowed, since a cancelled or failed task must not cut the teardown short.
    for (auto* task : {&teardown.startup, &teardown.pump, &teardown.watchdog, &teardown.routeWatch}) {
        if (!*task) continue;
        platform::Task<void> waited = **task;
        try {
            co_await waited.value();
        } catch (...) {
        }
    }
    // Read before detachCapture, which drops the capture when it stops cleanly. If the diagnostics
    // throw, the line is still printed with an empty tail.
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
    // Counted from beginStop, so despite its name the figure also covers the wait for the tasks
    // and the diagnostics above.
    const double captureStopMS = speakerMilliseconds(now() - teardown.began);
    // The output stays switched only if that was asked for and the capture stopped cleanly. With
    // keepOutput true but a stopFailure recorded, the route is stopped and the retaining flag
    // cleared as in an ordinary stop.
    if (!(teardown.keepOutput && !captureOwner_.stopFailure)) {
        retainingOutput_ = false;
        co_await route_->stop();
    }
    std::optional<std::string> failureText = co_await route_->restorationFailure();
    // A restoration failure takes precedence over a capture failure; the latter is reported only
    // when the route has none.
    if (!failureText) failureText = captureOwner_.stopFailure;
    // Sent after the restoration so that the notice can carry its failure. A send that throws is
    // ignored, because the local stop must complete even when the receiver is out of reach.
    if (teardown.session && teardown.notify) {
        try {
            auto sending =
                teardown.session->send(speakerStopNotice(teardown.epoch, failureText, teardown.reason, teardown.failed));
            co_await std::move(sending);
        } catch (...) {
        }
    }
    if (verbose()) {
        SpeakerStreamCounters counters;
        counters.captureDiscardedFrames = captureDiscardedFrames_;
        counters.captureOverflowFrames = captureOverflowFrames_;
        counters.datagramUnavailable = datagramUnavailable_;
        counters.expiredCaptureQueue = sendExpiry_.captureQueue;
        counters.expiredBeforeEncoding = sendExpiry_.beforeEncoding;
        counters.expiredBeforeNetworkSubmit = sendExpiry_.beforeNetworkSubmit;
        counters.maximumProgressAgeMS = maximumProgressAgeMS_;
        counters.maximumReceiptGapMS = maximumReceiptGapMS_;
        for (const std::string& line : speakerStopSummary(teardown.epoch, flow_, counters)) print(line);
    }
    // Fixed at three decimals, so 12.5 is traced as "12.500".
    char stopMS[32];
    std::snprintf(stopMS, sizeof stopMS, "%.3f", captureStopMS);
    const StateTraceFields fields{{"captureStopMS", stopMS}};
    const std::uint64_t epoch = teardown.epoch;
    const bool withFailure = failureText.has_value();
    auto boolOutcome = [](bool done) { return done ? StateTraceOutcome::accepted : StateTraceOutcome::ignored; };
    // A remaining failure from either the route or the capture is passed on here, so the machine
    // can end differently from a plain stop.
    traceFlow("stop.end", epoch, StateTraceFrequency::control, fields, boolOutcome,
              [epoch, withFailure](SpeakerSendMachine& f) { return f.finishStopping(epoch, withFailure); });
    SpeakerSenderEnd end = SpeakerSenderEnd::of(failureText, teardown.failed, teardown.reason);
    co_await reportPhase(std::move(end.phase));
    co_await reportState(std::move(end.stateText), false);
    co_return;
}

// Hops to the strand and returns once the stop has begun. The caller receives the teardown handle
// and decides whether to await it, unlike stop, which waits for the end.
asio::awaitable<std::optional<platform::Task<void>>> MacSpeakerSender::beginStopping(std::string reason, bool notify,
                                                                                    bool failed, bool keepOutput) {
    auto self = shared_from_this();
    // The values are passed as parameters, not captured. The temporary lambda is gone after this
    // statement, while the coroutine frame keeps its own copies of the parameters. Captures would
    // dangle here, and the same holds for the other strand hops written this way.
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::string r, bool n, bool f,
                   bool k) -> asio::awaitable<std::optional<platform::Task<void>>> {
        co_return s->beginStop(std::move(r), n, f, k);
    }(self, std::move(reason), notify, failed, keepOutput);
    co_return co_await onStrand(std::move(body));
}

// Returns after the teardown has finished. Exceptions from the teardown itself are swallowed in
// stopBody, but one from the route calls made there directly can still reach the caller.
asio::awaitable<void> MacSpeakerSender::stop(std::string reason, bool notify, bool failed) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MacSpeakerSender> s, std::string r, bool n, bool f) -> asio::awaitable<void> {
        co_await s->stopBody(std::move(r), n, f);
    }(self, std::move(reason), notify, failed);
    co_await onStrand(std::move(body));
    co_return;
}

// teardown_ must be set, as it is dereferenced without a check.
asio::awaitable<void> MacSpeakerSender::joinRecordedTeardown() {
    assertOnStrand("MacSpeakerSender::joinRecordedTeardown");
    const std::optional<UUID> noted = teardownID_;
    platform::Task<void> running = *teardown_;
    try {
        co_await running.value();
    } catch (...) {
    }
    // Another teardown may have been recorded during the await. Clearing without comparing
    // identities would lose its handle, and a later stop could no longer join it.
    if (teardownID_ == noted) {
        teardown_.reset();
        teardownID_.reset();
    }
    co_return;
}

// Covers three situations: an active run to end, a teardown already under way to join, and no run
// at all, where leftovers of an earlier stop are tried again.
asio::awaitable<void> MacSpeakerSender::stopBody(std::string reason, bool notify, bool failed) {
    assertOnStrand("MacSpeakerSender::stopBody");
    // An old teardown that ended in recoveryRequired would otherwise be handed back by beginStop,
    // and this stop would wait on finished work instead of retrying the restoration below.
    if (flow_.phase.kind == Kind::recoveryRequired && teardown_) co_await joinRecordedTeardown();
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
        // The joined teardown may be that of a pause, which leaves the output switched. For
        // example, a stop arriving during a pause gets the pause's handle with keepOutput true, so
        // the route has to be stopped here.
        if (wasRetaining) co_await route_->stop();
        if (teardownID_ == noted) {
            teardown_.reset();
            teardownID_.reset();
        }
        co_return;
    }
    // No run is active from here on. A capture whose earlier stop failed is still held by its
    // owner, so this call gives it another attempt.
    co_await detachCapture();
    co_await route_->stop();
    const std::optional<std::string> restoration = co_await route_->restorationFailure();
    // While either failure remains, the machine is left as it is, so recoveryRequired persists and
    // a further stop can try again.
    if (restoration || captureOwner_.stopFailure) co_return;
    // Read before the reset inside the traced step can change it.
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

// Ends the run but tries to leave the Mac output switched, so that the next start finds
// retainingOutput_ set and only checks the route. The receiver gets no stop notice, and the
// teardown is not marked as failed.
asio::awaitable<void> MacSpeakerSender::pauseBody() {
    assertOnStrand("MacSpeakerSender::pauseBody");
    const std::string reason = "正在重新连接";
    // An output retained by an earlier pause is not checked again here. Otherwise a route that
    // fails its check is not retained, and the teardown restores the output.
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

// Does nothing without a capture, so it can be called repeatedly. A failed stop keeps both the
// capture and the error text, which blocks keeping the output and lets a later stop retry; a clean
// stop clears both.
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
    // The owner may have changed during the await. The result then belongs to a capture no longer
    // held and must not be recorded against the current one.
    if (captureOwner_.capture != capture) co_return;
    if (failure) {
        captureOwner_.stopFailure = failure;
    } else {
        captureOwner_.capture.reset();
        captureOwner_.stopFailure.reset();
    }
    co_return;
}

// False when the calling task is cancelled or the epoch has been superseded. Cancellation is
// tested first, and the epoch is compared after that await, so the answer is current on return.
asio::awaitable<bool> MacSpeakerSender::failGuard(std::uint64_t epoch) {
    const bool awaited8 = co_await platform::isCancelled();
    if (awaited8) co_return false;
    co_return isCurrent(epoch);
}

// Gathers diagnostics, offers the failure to the owner and otherwise begins a stop. It does not
// await that teardown: the teardown waits for the startup and pump tasks, so a caller inside one
// of them would wait for itself.
asio::awaitable<void> MacSpeakerSender::fail(std::exception_ptr error, std::uint64_t epoch) {
    assertOnStrand("MacSpeakerSender::fail");
    const bool awaited9 = co_await failGuard(epoch);
    if (!awaited9) co_return;
    const std::string message = describe(error);
    // This text stays in the log line if there is no capture, or if its diagnostics throw.
    std::string captureText = "capture未启动";
    if (captureOwner_.capture) {
        std::shared_ptr<SpeakerCaptureSource> capture = captureOwner_.capture;
        try {
            captureText = co_await capture->diagnostics();
        } catch (...) {
        }
        // The guard is repeated after the awaits because a stop or a new run may have taken over.
        // Going on would report an old error against a newer epoch.
        const bool awaited10 = co_await failGuard(epoch);
        if (!awaited10) co_return;
    }
    const bool stall = holds<SpeakerTransportStalled>(error);
    if (session_) {
        SessionRef session = session_;
        const SpeakerSenderSession::Health health = co_await session->health();
        const bool awaited11 = co_await failGuard(epoch);
        if (!awaited11) co_return;
        // Loss of the transport can show in the session's health or in the error's type. A stall
        // is neither by itself, so its own flag is read from the exception below.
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
        // An owner that handles the failure takes over: no stop is begun here, and the transport
        // is abandoned only if it was lost. If the owner declines, the failure ends the run.
        const bool handled = co_await askOwner(session, transportLost);
        if (handled && transportLost) {
            co_await session->abandonTransport();
            co_return;
        }
        if (handled) co_return;
        const bool awaited12 = co_await failGuard(epoch);
        if (!awaited12) co_return;
    }
    // One instant serves the trace and the log, so the ages in both agree.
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
        // captureStartedAt_ is set on entering the playback step, not when the capture source
        // starts. A failure during preparation therefore logs an age of zero.
        const double captureAge = captureStartedAt_ ? speakerMilliseconds(at - *captureStartedAt_) : 0.0;
        print("[TevraSpeaker] " + message + "; sent=" + std::to_string(flow_.sentFrames) +
              " retired=" + std::to_string(flow_.retiredFrames) + " progressCount=" + std::to_string(progressCount_) +
              " captureAgeMS=" + shortestDecimal(captureAge) +
              " lastProgressAgeMS=" + shortestDecimal(speakerMilliseconds(at - lastProgress_)) + "; " + captureText);
    }
    (void)beginStop(message, true, true, false);
    co_return;
}

// The session must not be null. The counters are read without being reset, so a second submission
// for the same epoch gives the totals at that moment, not a difference.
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
        // Identities are compared because the closing session may already have been replaced. Its
        // closing must not submit the current run's counters, and after beginStop has taken
        // session_ there is nothing left to submit here.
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

// Without a journal there is no earlier route to recover and the call returns quietly. Otherwise
// the route is prepared in its recovery form, and a failure reaches the caller.
asio::awaitable<void> MacSpeakerSender::recoverBody() {
    assertOnStrand("MacSpeakerSender::recoverBody");
    const std::filesystem::path journal = dependencies_.leaseJournal();
    std::error_code error;
    // This overload reports trouble through the error code and returns false, so a journal that
    // cannot be examined is treated as absent.
    if (!std::filesystem::exists(journal, error)) co_return;
    // Kept outside the handler because co_await is not allowed inside a catch block, and recording
    // the pending restoration needs one.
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
    // The caller learns of the failure even when the journal has vanished meanwhile and nothing
    // was kept pending.
    std::rethrow_exception(failure);
    co_return;
}

} // namespace jorvale
