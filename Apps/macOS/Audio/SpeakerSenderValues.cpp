/*
 * Holds the speaker sender's decisions as functions of their arguments, so the same instants,
 * counters and machine state give the same answer. Captured audio is gathered into gapless blocks,
 * link scores and trouble signs become a quality class, and the watchdog rules turn that state
 * into wake times and stall texts. The rest translates a stream's state into what leaves the
 * sender: metrics, the stop message, log lines and the final phase. Only
 * PendingSpeakerBlock::append changes its object; grading returns its successor state, which the
 * caller must store for strikes to build up.
 */
#include "Apps/macOS/Audio/SpeakerSenderValues.h"

#include <algorithm>
#include <charconv>

#include "Shared/Protocol/MicError.h"

namespace jorvale {

std::string SpeakerSenderPhase::description() const {
    switch (kind) {
    case Kind::failed:
        return "failed(" + text + ")";
    case Kind::recoveryRequired:
        return "recoveryRequired(" + text + ")";
    case Kind::preparing:
        return "preparing";
    case Kind::running:
        return "running";
    case Kind::stopped:
        return "stopped";
    }
    return "stopped";
}

LinkQuality speakerLinkClass(const LinkQualityMonitor& monitor) {
    const std::optional<int> score = monitor.score();
    // Too few samples prove neither a good nor a bad link, so two probes with a score of 95 still
    // give typical. The limits below are inclusive: 80 is good, 79 and 45 are typical, 44 is
    // constrained.
    if (monitor.samples.size() < 3 || !score) return LinkQuality::typical;
    if (*score >= 80) return LinkQuality::good;
    if (*score >= 45) return LinkQuality::typical;
    return LinkQuality::constrained;
}

double speakerMilliseconds(Duration duration) {
    // A second has 10^18 attoseconds and a millisecond 10^15, so 1.5 s becomes 1000 + 500 = 1500.
    // Fractions of a millisecond are kept.
    return static_cast<double>(duration.secondsComponent()) * 1000.0 +
           static_cast<double>(duration.attosecondsComponent()) / 1e15;
}

std::string shortestDecimal(double value) {
    char buffer[64];
    // Without a format or precision, to_chars writes the shortest text that round-trips,
    // independent of locale. That needs far fewer than 64 characters for a double, so the error
    // code is not consulted. No terminator is written, hence the length comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

PendingSpeakerBlock::PendingSpeakerBlock(const SpeakerCaptureBlock& block, std::uint32_t capacity) {
    if (!block.deviceInputFrame || block.droppedBefore != 0) throw MicError("扬声器采集片段缺少连续设备坐标");
    frame = *block.deviceInputFrame;
    expiresAt = block.expiresAt;
    // Capacity counts frames and each frame holds two samples, so 1,440 frames reserve 2,880
    // floats. Widening before the multiplication avoids 32-bit overflow, and the maximum covers a
    // first block that is already larger than the capacity.
    samples.reserve(std::max<std::size_t>(static_cast<std::size_t>(capacity) * 2, block.samples.size()));
    samples.insert(samples.end(), block.samples.begin(), block.samples.end());
}

void PendingSpeakerBlock::append(const SpeakerCaptureBlock& block) {
    // With frame 1000 and 480 frames gathered, only a block starting at 1480 is accepted; an
    // overlap fails just like a gap. The test comes before any change, so a rejected block leaves
    // the gathered audio usable.
    if (!block.deviceInputFrame || *block.deviceInputFrame != frame + frames() || block.droppedBefore != 0) {
        throw MicError("扬声器采集片段未按源帧接续");
    }
    samples.insert(samples.end(), block.samples.begin(), block.samples.end());
    // The gathered block expires with its earliest part, so appending fresher audio cannot extend
    // the life of older samples.
    expiresAt = std::min(expiresAt, block.expiresAt);
}

std::optional<SpeakerCaptureDiscard> speakerCaptureDiscardFromRawValue(std::uint64_t raw) {
    // The bound must follow the highest enumerator: a cause added as 4 would be rejected here
    // until it is raised.
    if (raw > 3) return std::nullopt;
    return static_cast<SpeakerCaptureDiscard>(raw);
}

std::string_view speakerCaptureDiscardName(SpeakerCaptureDiscard cause) {
    switch (cause) {
    case SpeakerCaptureDiscard::legacyCredit:
        return "legacyCredit";
    case SpeakerCaptureDiscard::overflow:
        return "overflow";
    case SpeakerCaptureDiscard::age:
        return "age";
    case SpeakerCaptureDiscard::recoveryReserve:
        return "recoveryReserve";
    }
    return "legacyCredit";
}

SpeakerLinkGrading::Result SpeakerLinkGrading::evaluate(const Input& input) const {
    Result result;
    // The limit comes from the measured class, not the floored one, and must be exceeded: on a
    // good link 90 ms is still fresh.
    const bool staleProgress = input.progressAge > SpeakerTimingTable::progressFreshness(input.measured);
    // The division is integral: 95 sent gives 9, so 9 discarded already count as trouble. The
    // first test keeps an interval with no discards clean when the quotient is 0.
    const bool discarding = input.discardDelta > 0 && input.discardDelta >= input.sentDelta / 10;
    result.trouble = staleProgress || input.observingCreditShortage || discarding;
    // One strike leaves the old floor in place, which stops the class from flapping. From 0, two
    // troubled runs give 1, 2 and force constrained; a clean run then gives 1, still constrained,
    // and a second gives 0 and releases it. Trouble in between returns to 2.
    result.next.strikes = result.trouble ? std::min(strikes + 1, 2) : std::max(strikes - 1, 0);
    result.next.floor = floor;
    if (result.next.strikes == 2) result.next.floor = LinkQuality::constrained;
    if (result.next.strikes == 0) result.next.floor = LinkQuality::good;
    // The larger LinkQuality is the worse one, so the floor can only worsen the measured class,
    // never improve it.
    result.quality = std::max(input.measured, result.next.floor);
    return result;
}

std::string SpeakerWatchdogRules::stallMessage(bool receiptFlowControl, bool usesDatagrams) {
    if (receiptFlowControl && !usesDatagrams) return "iPhone 音频接收额度持续停滞";
    return "iPhone 播放进度持续停滞";
}

Instant SpeakerWatchdogRules::nextWake(bool deadlineMode, bool running, Instant now, Instant lastCreditAdvance,
                                       Duration threshold, Instant evaluationMark, Instant metricsMark) {
    if (!deadlineMode || !running) return now + kTick;
    // With credit last advanced at 10.0 s, a 2 s threshold, evaluation at 11.9 s and metrics at
    // 11.2 s, the candidates are 12.0, 12.15 and 12.2, so the wake is at 12.0. The result is not
    // clamped to now: a mark left unadvanced yields a time already past.
    return std::min({lastCreditAdvance + threshold, evaluationMark + kEvaluationPeriod, metricsMark + kMetricsPeriod});
}

bool SpeakerWatchdogRules::pollsRoute(bool deadlineMode, const SpeakerSendMachine::Phase& phase) {
    using Kind = SpeakerSendMachine::Phase::Kind;
    using Step = SpeakerSendMachine::Preparation;
    if (deadlineMode) return false;
    return phase.kind == Kind::running ||
           (phase.kind == Kind::preparing && (phase.step == Step::captureFrames || phase.step == Step::playback));
}

SpeakerMetrics makeSpeakerMetrics(const SpeakerSendMachine& flow, const SpeakerMetricsInput& input) {
    SpeakerMetrics metrics;
    metrics.epoch = std::to_string(input.epoch);
    metrics.packets = input.packets;
    metrics.frames = flow.sentFrames;
    metrics.playedFrames = flow.playoutCursor;
    // Retired frames count as received only in this mode; for datagrams the same counter is
    // reported as submitted in the stop summary.
    if (flow.receiptFlowControl && !flow.usesDatagrams) metrics.receivedFrames = flow.retiredFrames;
    metrics.outstandingFrames = flow.outstanding();
    // The current age is included so that a stall still in progress shows before the stored
    // maximum catches up: 850 stored and 1.2 s now report 1200.
    metrics.maximumProgressAgeMS = std::max(input.maximumProgressAgeMS, speakerMilliseconds(input.progressAge));
    metrics.captureQueuedFrames = input.captureQueuedFrames;
    metrics.captureEmptyReads = input.captureEmptyReads;
    if (input.waitPrediction) metrics.captureWaitCapMicroseconds = input.thirtyMillisecondWindow ? 32'000 : 8'000;
    metrics.captureDiscardedFrames = input.captureDiscardedFrames;
    metrics.captureExpiredFrames = input.captureExpiredFrames;
    metrics.captureOverflowFrames = input.captureOverflowFrames;
    metrics.appState = 0;
    metrics.timestamp = input.timestamp;
    metrics.status = "sending";
    return metrics;
}

ControlMessage speakerStopNotice(std::uint64_t epoch, const std::optional<std::string>& failureText,
                                 const std::string& reason, bool failed) {
    ControlMessage stop;
    stop.kind = ControlMessage::Kind::speakerStop;
    stop.session = epoch;
    stop.reason = failureText ? *failureText : reason;
    stop.audioFailed = failureText.has_value() || failed;
    return stop;
}

std::vector<std::string> speakerStopSummary(std::uint64_t epoch, const SpeakerSendMachine& flow,
                                            const SpeakerStreamCounters& counters) {
    std::vector<std::string> lines;
    const std::string epochText = std::to_string(epoch);
    // This line does not depend on the transport, so a stream with deadline recovery and datagrams
    // yields two lines.
    if (flow.deadlineRecovery) {
        lines.push_back("[TevraSpeaker] deadline epoch=" + epochText + " sent=" + std::to_string(flow.sentFrames) +
                        " retired=" + std::to_string(flow.retiredFrames) +
                        " captureDiscarded=" + std::to_string(counters.captureDiscardedFrames) +
                        " captureExpired=" + std::to_string(counters.expiredCaptureQueue) +
                        " captureOverflow=" + std::to_string(counters.captureOverflowFrames) +
                        " maximumProgressAgeMS=" + shortestDecimal(counters.maximumProgressAgeMS));
    }
    if (flow.usesDatagrams) {
        lines.push_back("[TevraSpeaker] datagram epoch=" + epochText + " submitted=" + std::to_string(flow.retiredFrames) +
                        " playoutCursor=" + std::to_string(flow.playoutCursor) +
                        " outstanding=" + std::to_string(flow.outstanding()) +
                        " expiredBeforeEncoding=" + std::to_string(counters.expiredBeforeEncoding) +
                        " expiredBeforeNetwork=" + std::to_string(counters.expiredBeforeNetworkSubmit) +
                        " unavailableFrames=" + std::to_string(counters.datagramUnavailable));
    } else if (flow.receiptFlowControl) {
        lines.push_back("[TevraSpeaker] receipt epoch=" + epochText + " received=" + std::to_string(flow.retiredFrames) +
                        " playoutCursor=" + std::to_string(flow.playoutCursor) +
                        " outstanding=" + std::to_string(flow.outstanding()) +
                        " expiredBeforeEncoding=" + std::to_string(counters.expiredBeforeEncoding) +
                        " expiredBeforeNetwork=" + std::to_string(counters.expiredBeforeNetworkSubmit) +
                        " maxReceiptGapMS=" + shortestDecimal(counters.maximumReceiptGapMS));
    }
    return lines;
}

SpeakerSenderEnd SpeakerSenderEnd::of(const std::optional<std::string>& failureText, bool failed,
                                      const std::string& reason) {
    // A failure text takes precedence over the failed flag, and the stop's own reason is then not
    // reported.
    if (failureText) return {SpeakerSenderPhase::recoveryRequired(*failureText), *failureText};
    return {failed ? SpeakerSenderPhase::failed(reason) : SpeakerSenderPhase::stopped(), reason};
}

} // namespace jorvale
