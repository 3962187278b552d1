/*
 * Decides when the sending side may capture and send audio, and tracks its session from start to
 * stop. begin opens an epoch, advance walks the preparation steps in order, markRunning follows
 * the first playback, and the two stopping calls end it. sent adds frames to the outstanding
 * count; retiring or expiring them gives credit back, and credit and captureAction compare that
 * count with a fixed window. Calls that carry an epoch are refused or ignored if it is not the
 * current one.
 */
#include "Shared/Protocol/SpeakerSendMachine.h"

#include <cassert>
#include <cstdlib>
#include <limits>

namespace jorvale {

namespace {
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Counter overflow and retiring more than was sent cannot follow from any input.
[[noreturn]] void invariantBroken() { std::abort(); }
} // namespace

std::optional<SpeakerSendMachine::Preparation> SpeakerSendMachine::preparationFromRawValue(int raw) {
    // The bounds match the seven steps named below and must change with them, as the cast itself
    // checks nothing.
    if (raw < 0 || raw > 6) return std::nullopt;
    return static_cast<Preparation>(raw);
}

std::string_view SpeakerSendMachine::name(Preparation step) {
    switch (step) {
    case Preparation::routeHelper: return "routeHelper";
    case Preparation::receiver: return "receiver";
    case Preparation::warming: return "warming";
    case Preparation::capture: return "capture";
    case Preparation::routeActivation: return "routeActivation";
    case Preparation::captureFrames: return "captureFrames";
    case Preparation::playback: return "playback";
    }
    return "routeHelper";
}

std::string SpeakerSendMachine::Phase::text() const {
    switch (kind) {
    case Kind::preparing:
        return "preparing(Jorvale.SpeakerSendMachine.Preparation." + std::string(name(step)) + ")";
    case Kind::idle: return "idle";
    case Kind::running: return "running";
    case Kind::stopping: return "stopping";
    case Kind::recoveryRequired: return "recoveryRequired";
    }
    return "idle";
}

bool SpeakerSendMachine::epochCheck(std::uint64_t given) const {
    return phase.isActive() && epoch && *epoch == given;
}

std::uint64_t SpeakerSendMachine::outstanding() const {
    // The order matters: the second subtraction cannot wrap once retiredFrames is known not to
    // exceed sentFrames. With 960 sent, 480 retired and 240 expired, 240 are outstanding.
    if (retiredFrames > sentFrames || expiredFrames > sentFrames - retiredFrames) invariantBroken();
    return sentFrames - retiredFrames - expiredFrames;
}

std::uint64_t SpeakerSendMachine::available() const {
    std::uint64_t out = outstanding();
    return out >= kCreditWindowFrames ? 0 : kCreditWindowFrames - out;
}

bool SpeakerSendMachine::begin(const BeginRequest& request) {
    // Only an idle machine can begin. The cursors, the pending ranges and expiredFrames are not
    // cleared here, so they rely on reset having run after the previous session.
    if (request.epoch == 0 || !(phase == Phase::idle())) return false;
    if (request.packetFrames < 1 || request.packetFrames > kMaximumPacketFramesAtBegin) return false;
    epoch = request.epoch;
    phase = Phase::preparing(Preparation::routeHelper);
    deadlineRecovery = request.supportsDeadline;
    // Each feature needs the one before it. Together the flags choose what retires frames:
    // datagram submission, receipts, or else playback progress.
    receiptFlowControl = request.supportsDeadline && request.supportsReceipts;
    usesDatagrams = receiptFlowControl && request.supportsMediaDatagrams;
    packetFrames = request.packetFrames;
    sentFrames = 0;
    retiredFrames = 0;
    receiverAcknowledged = false;
    return true;
}

bool SpeakerSendMachine::advance(Preparation step, std::uint64_t givenEpoch) {
    if (phase.kind != Phase::Kind::preparing) return false;
    // Steps cannot be skipped or repeated, and the enumerators' numeric order is the order of
    // preparation.
    if (static_cast<int>(phase.step) + 1 != static_cast<int>(step)) return false;
    if (!epochCheck(givenEpoch)) return false;
    // The flag is set by an accepted progress report, for which a count of 0 frames is enough.
    if (step == Preparation::warming && !receiverAcknowledged) return false;
    phase = Phase::preparing(step);
    return true;
}

bool SpeakerSendMachine::markRunning(std::uint64_t givenEpoch) {
    if (!(phase == Phase::preparing(Preparation::playback))) return false;
    // A cursor above 0 means the receiver has reported playing some of the frames sent during the
    // playback step.
    if (!epochCheck(givenEpoch) || playoutCursor == 0) return false;
    phase = Phase::running();
    return true;
}

bool SpeakerSendMachine::beginStopping(std::uint64_t givenEpoch) {
    if (!epochCheck(givenEpoch)) return false;
    phase = Phase::stopping();
    return true;
}

bool SpeakerSendMachine::finishStopping(std::uint64_t givenEpoch, bool failed) {
    if (phase.kind != Phase::Kind::stopping || !epoch || *epoch != givenEpoch) return false;
    // After a failure the epoch and counters stay as they are, and begin refuses until reset is
    // called.
    if (failed) {
        phase = Phase::recoveryRequired();
    } else {
        reset();
    }
    return true;
}

void SpeakerSendMachine::reset() { *this = SpeakerSendMachine(); }

// Returns credit for the frames before through. Callers make sure that it does not move backwards
// and does not pass timelineEnd.
void SpeakerSendMachine::retire(std::uint64_t through) {
    if (deadlineRecovery) {
        // Counts only frames still pending, so timeline gaps and expired frames are not retired.
        // With ranges 0 to 480 and 720 to 960, retiring through 800 adds 480 and 80, and leaves
        // 800 to 960.
        while (!pending.empty() && pending.front().start < through) {
            Pending& range = pending.front();
            std::uint64_t end = std::min(through, range.end);
            retiredFrames += end - range.start;
            if (through >= range.end) {
                pending.erase(pending.begin());
            } else {
                range.start = through;
                break;
            }
        }
    } else {
        // Without deadline recovery, sent allows no gaps, so the position on the timeline equals
        // the number of frames sent.
        retiredFrames = through;
    }
    acknowledgedCursor = through;
    (void)outstanding();  // checks the invariant
}

SpeakerSendMachine::Progress SpeakerSendMachine::progress(std::uint64_t playedFrames, std::uint64_t givenEpoch) {
    if (!epochCheck(givenEpoch)) return Progress::ignored;
    if (phase == Phase::preparing(Preparation::routeHelper)) return Progress::invalid;
    // The receiver cannot have played beyond what was sent. A count below the cursor is merely
    // stale and is ignored.
    if (playedFrames > timelineEnd) return Progress::invalid;
    if (playedFrames < playoutCursor) return Progress::ignored;
    playoutCursor = playedFrames;
    receiverAcknowledged = true;
    // A repeated report changes nothing but the flag: retiring through the same point is a no-op in both
    // tracking forms only when it does not move backwards.
    if (!receiptFlowControl && playedFrames >= acknowledgedCursor) retire(playedFrames);
    return Progress::accepted;
}

SpeakerSendMachine::Progress SpeakerSendMachine::receipt(std::uint64_t receivedThrough, std::uint64_t givenEpoch) {
    if (!epochCheck(givenEpoch)) return Progress::ignored;
    // When datagrams are used, submission has already retired the frames, so a receipt is invalid.
    if (!receiptFlowControl || usesDatagrams || receivedThrough > timelineEnd) return Progress::invalid;
    if (receivedThrough > acknowledgedCursor) {
        // Only a receipt beyond the cursor returns credit; a duplicate is ignored.
        retire(receivedThrough);
        return Progress::accepted;
    }
    return Progress::ignored;
}

void SpeakerSendMachine::datagramSubmitted(std::uint64_t through, std::uint64_t givenEpoch) {
    if (!epochCheck(givenEpoch) || !usesDatagrams) return;
    // Submission alone gives the credit back, without waiting for the receiver.
    if (acknowledgedCursor < through && through <= timelineEnd) retire(through);
}

bool SpeakerSendMachine::expire(std::uint64_t start, std::uint64_t frames, std::uint64_t givenEpoch) {
    if (!epochCheck(givenEpoch) || frames == 0 || !receiptFlowControl) return false;
    // Comparing start first keeps the subtraction from wrapping, and the sum below then stays
    // within timelineEnd.
    if (start > timelineEnd || timelineEnd - start < frames) return false;
    std::uint64_t end = start + frames;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        // The span must lie within one pending range, so frames already retired or expired cannot
        // be counted twice.
        if (it->start <= start && it->end >= end) {
            Pending range = *it;
            it = pending.erase(it);
            // The later remainder goes in first and the earlier one before it, which keeps the
            // ranges sorted. Expiring 240 frames at 240 from 0 to 960 leaves 0 to 240 and 480 to
            // 960.
            if (end < range.end) it = pending.insert(it, Pending{end, range.end});
            if (range.start < start) pending.insert(it, Pending{range.start, start});
            expiredFrames += frames;
            (void)outstanding();
            return true;
        }
    }
    return false;
}

SpeakerSendMachine::Credit SpeakerSendMachine::credit(std::uint64_t queued, std::uint64_t nextFrames,
                                                      std::optional<std::uint64_t> sentBeforeQueueRead) const {
    // If frames were sent after the queue was read, the queued figure is out of date, so the
    // caller has to wait and read again.
    if (sentBeforeQueueRead && *sentBeforeQueueRead != sentFrames) return Credit::wait;
    std::uint64_t out = outstanding();
    if (receiptFlowControl) {
        if (out > kCreditWindowFrames) return Credit::overrun;
        if (available() < nextFrames) return Credit::wait;
        return Credit::granted;
    }
    // Here queued frames must fit the window too. With 100 available, 150 queued is an overrun,
    // while 80 queued with a next block of 120 waits.
    if (out > kCreditWindowFrames || available() < queued) return Credit::overrun;
    if (available() < nextFrames) return Credit::wait;
    return Credit::granted;
}

SpeakerSendMachine::CaptureAction SpeakerSendMachine::captureAction(std::uint64_t queued, Duration now) {
    std::uint64_t out = outstanding();
    if (receiptFlowControl) {
        if (out > kCreditWindowFrames) {
            observingSince.reset();
            return CaptureAction::overrun();
        }
        if (available() >= packetFrames) {
            observingSince.reset();
            return CaptureAction::read();
        }
        // Keeps the time at which credit first ran short; later waits do not move it.
        if (!observingSince) observingSince = now;
        return CaptureAction::wait();
    }
    CaptureAction base = CaptureAction::read();
    if (out > kCreditWindowFrames || available() < queued) {
        base = CaptureAction::overrun();
    } else if (available() < packetFrames) {
        base = CaptureAction::wait();
    }
    // Outside the running phase, or without deadline recovery, an overrun is reported at once.
    if (!deadlineRecovery || phase.kind != Phase::Kind::running) return base;
    // True when more is queued than one bounded recovery read can take.
    const bool deepQueue = queued >= std::uint64_t(kRecoveryReadFrames) + 1;
    // While running, a shortage or overrun first becomes a wait. Bounded reads start once it has
    // lasted kObservationTime and the queue is still deep.
    if (base.kind != CaptureAction::Kind::read) {
        if (!observingSince) {
            observingSince = now;
            return CaptureAction::wait();
        }
        if (deepQueue && now - *observingSince >= kObservationTime) {
            return CaptureAction::readAtMost(kRecoveryReadFrames);
        }
        return CaptureAction::wait();
    }
    // Credit is back, but reads stay bounded until the queue is no longer deep; then the
    // observation ends.
    if (observingSince && deepQueue) return CaptureAction::readAtMost(kRecoveryReadFrames);
    observingSince.reset();
    return CaptureAction::read();
}

// Records a block as sent. All checks come before the first change, so a refusal leaves the state
// untouched.
bool SpeakerSendMachine::sent(std::uint64_t frames, std::uint64_t givenEpoch, std::optional<std::uint64_t> frameIndex) {
    if (!epochCheck(givenEpoch)) return false;
    if (!(phase == Phase::running() || phase == Phase::preparing(Preparation::playback))) return false;
    if (frames == 0) return false;
    if (frames > std::max(packetFrames, kBlockSizeFloorFrames)) return false;
    if (outstanding() > kCreditWindowFrames || frames > available()) return false;
    if (sentFrames > kMax64 - frames) return false;
    // Only a tracked timeline may skip ahead, because its pending ranges let retire leave the gap
    // out.
    const bool tracked = deadlineRecovery && (phase == Phase::running() || receiptFlowControl);
    const std::uint64_t limit = tracked ? kTrackedTimelineLimit : kMax64;
    const std::uint64_t index = frameIndex.value_or(timelineEnd);
    // Written as a subtraction so that index + frames cannot overflow or pass the limit.
    if (index > limit || frames > limit - index) return false;
    if (index < timelineEnd) return false;
    if (index > timelineEnd) {
        if (!tracked) return false;
        const std::uint64_t gap = receiptFlowControl ? kReceiptTimelineGapFrames : kTimelineGapFrames;
        if (index - timelineEnd > gap) return false;
    }
    timelineEnd = index + frames;
    if (deadlineRecovery) {
        // A block that continues the last range extends it, so expire can later remove a span that
        // crosses block boundaries.
        if (!pending.empty() && pending.back().end == index) {
            pending.back().end = timelineEnd;
        } else {
            pending.push_back(Pending{index, timelineEnd});
        }
    }
    // Counts the audio but not the gap: 240 frames at index 720 after an end of 480 move
    // timelineEnd by 480 and sentFrames by 240.
    sentFrames += frames;
    return true;
}

std::string SpeakerSendMachine::traceState() const {
    // Gives text such as "running.ack=true.observing=false".
    return phase.text() + ".ack=" + (receiverAcknowledged ? "true" : "false") +
           ".observing=" + (observingSince ? "true" : "false");
}

StateTraceFields SpeakerSendMachine::traceFields() const {
    return StateTraceFields{
        {"sent", std::to_string(sentFrames)},
        {"retired", std::to_string(retiredFrames)},
        {"creditCursor", std::to_string(acknowledgedCursor)},
        {"playoutCursor", std::to_string(playoutCursor)},
        {"expired", std::to_string(expiredFrames)},
        {"receiverAcknowledged", receiverAcknowledged ? "true" : "false"},
    };
}

} // namespace jorvale
