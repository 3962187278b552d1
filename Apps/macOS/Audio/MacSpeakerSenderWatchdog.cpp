// The speaker sender's watches while it streams: the route watch (route helper failures in deadline mode) and
// the progress watchdog (link grading, the stall check, the backlog check, route polls and the metrics of each
// second). On the sender's strand.
#include "Apps/macOS/Audio/MacSpeakerSender.h"

#include <string>
#include <utility>

#include "Apps/macOS/Audio/MacSpeakerSenderTrace.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::CancellationError;
using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;

// Turns each failure text of the route into a call to fail for this epoch. The watch ends when the
// stream ends or throws, or when a check finds the task cancelled or the epoch replaced.
asio::awaitable<void> MacSpeakerSender::runRouteWatch(std::uint64_t epoch) {
    assertOnStrand("MacSpeakerSender::runRouteWatch");
    const bool awaited5 = co_await platform::isCancelled();
    if (awaited5 || !isCurrent(epoch)) co_return;
    // Awaited outside the try, so an exception from here leaves the coroutine, unlike one from
    // next(), which ends the watch quietly.
    RouteFailureStream failures = co_await route_->activeFailures();
    for (;;) {
        std::optional<std::string> text;
        try {
            text = co_await failures.next();
        } catch (...) {
            co_return;
        }
        if (!text) co_return;
        // The epoch may have been replaced while next() was suspended, and a late text must not
        // fail the newer stream.
        const bool awaited6 = co_await platform::isCancelled();
        if (awaited6 || !isCurrent(epoch)) co_return;
        co_await fail(std::make_exception_ptr(MicError(*text)), epoch);
    }
    co_return;
}

// Each tick sleeps until the nearest due check, then runs link evaluation, the stall check, the
// backlog check, the route poll and metrics in that order. A problem is thrown inside the loop and
// reaches fail once, after the loop.
asio::awaitable<void> MacSpeakerSender::runWatchdog(PumpSettings settings) {
    assertOnStrand("MacSpeakerSender::runWatchdog");
    const std::uint64_t epoch = settings.epoch;
    Instant evaluationMark = now();
    // Both marks start at the present, so the first evaluation and the first metrics come one
    // period after the start, not at once.
    Instant metricsMark = evaluationMark;
    ContinuityEvidence continuity(dependencies_.continuityEvidence);
    SpeakerLinkGrading grading;
    std::uint64_t sentBaseline = 0;
    std::uint64_t discardedBaseline = 0;
    // Kept outside the handler because C++ does not allow co_await inside a catch block, and fail
    // has to be awaited.
    std::exception_ptr error;
    // Every await in the loop is followed by this check, since the stream may be cancelled or
    // replaced during a suspension. Keep that pairing when adding an await, or a stale tick could
    // act on the members of a newer epoch.
    auto guard = [this, epoch]() -> asio::awaitable<void> {
        const bool awaited7 = co_await platform::isCancelled();
        if (awaited7 || !isCurrent(epoch)) throw CancellationError();
    };
    // Computed anew at each use because linkQuality_ can change during a tick; the stall check
    // then applies the limit of the grade just set.
    auto threshold = [this] { return SpeakerWatchdogRules::stallThreshold(flow_.usesDatagrams, linkQuality_); };
    try {
        Instant wake = SpeakerWatchdogRules::nextWake(settings.deadlineMode, flow_.phase.kind == Kind::running, now(),
                                                      lastCreditAdvance_, threshold(), evaluationMark, metricsMark);
        for (;;) {
            co_await clock_->sleepUntil(wake);
            co_await guard();
            // New grading and baselines are collected here and stored at the end of the tick. They
            // start as copies, so a tick without an evaluation leaves them as they were.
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
                // The deltas cover the time since the last evaluation. With a baseline of 4800
                // sent frames and a count of 9600, sentDelta is 4800 and the next baseline is
                // 9600. No await lies between here and the reading of the new baselines, so no
                // frame is counted twice or skipped.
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
                // Read again after the awaits, so the next period is counted from the end of this
                // evaluation.
                evaluationMark = now();
                nextGrading = result.next;
                nextSent = flow_.sentFrames;
                nextDiscarded = captureDiscardedFrames_;
            }
            // Stall check.
            const Instant reference = lastCreditAdvance_;
            const Instant at = now();
            const Duration limit = threshold();
            // A stall is traced as rejected and so is recorded even if the state name stays the
            // same; a passed check is accepted and normally stays out of the trace.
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
                // If credit advanced while the session was being asked, the stall has resolved
                // itself. The tick then skips its other checks and goes straight to planning the
                // next wake.
                if (lastCreditAdvance_ == reference) throw SpeakerTransportStalled(message, transportLost);
                tickEnded = true;
            }
            if (!tickEnded) {
                const bool metricsDue = now() - metricsMark >= SpeakerWatchdogRules::kMetricsPeriod;
                const bool guarded = SpeakerWatchdogRules::creditGuarded(flow_);
                // Taken before the await on the capture queue, during which sentFrames may change.
                const std::uint64_t sentBefore = flow_.sentFrames;
                std::uint64_t available = 0;
                // The queue is asked when metrics need its length or when credit does not already
                // guard the backlog. Otherwise available stays 0 and nothing below reads it.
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
                    // The timestamp source is optional; without one the metrics carry an empty
                    // string.
                    input.timestamp = dependencies_.timestamp ? dependencies_.timestamp() : std::string();
                    SpeakerMetrics metrics = makeSpeakerMetrics(flow_, input);
                    continuity.sample(ContinuityEvidence::Stream::speakerSent, epoch, flow_.sentFrames,
                                      captureDiscardedFrames_, 0, 0, 0, 0, 0, 0, sendExpiry_, captureOverflowFrames_);
                    DiagnosticAudioCounters::Values counters;
                    counters.discarded = captureDiscardedFrames_;
                    // This total covers all kinds of expiry that sendExpiry_ sums up, while the
                    // metrics above take its captureQueue part alone.
                    counters.expired = sendExpiry_.total();
                    counters.queued = available;
                    settings.session->submitDiagnostics(epoch, counters);
                    co_await reportMetrics(std::move(metrics));
                    co_await guard();
                    // Set after reporting, so time spent in reportMetrics does not count toward
                    // the next period.
                    metricsMark = now();
                }
            }
            grading = nextGrading;
            sentBaseline = nextSent;
            discardedBaseline = nextDiscarded;
            // Planned last, from the updated marks, credit time and link quality.
            wake = SpeakerWatchdogRules::nextWake(settings.deadlineMode, flow_.phase.kind == Kind::running, now(),
                                                  lastCreditAdvance_, threshold(), evaluationMark, metricsMark);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Errors of a replaced epoch are dropped here, including the CancellationError that guard
    // throws for it.
    if (error && isCurrent(epoch)) co_await fail(error, epoch);
    co_return;
}

} // namespace jorvale
