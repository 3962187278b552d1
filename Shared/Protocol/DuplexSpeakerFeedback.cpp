/*
 * Works out when speaker feedback must go out by itself, and records what has been sent. A steady
 * microphone uplink allows longer waits, since feedback can travel with it. submittedUplink judges
 * that steadiness, submitted clears what was delivered, and standaloneDeadline combines both into
 * a time or nothing.
 */
#include "Shared/Protocol/DuplexSpeakerFeedback.h"

#include <algorithm>

namespace jorvale {

// With uplink writes at 0, 30 and 60 ms both intervals are timely, so the uplink counts as fresh
// until 96 ms and no longer at 97.
bool DuplexSpeakerFeedback::uplinkFresh(Duration now) const {
    if (timelyUplinkIntervals != kTimelyIntervalsForFresh || !lastUplinkSubmission) return false;
    if (*lastUplinkSubmission > now) return false;
    return now - *lastUplinkSubmission <= kFreshUplinkAge;
}

std::optional<Duration> DuplexSpeakerFeedback::standaloneDeadline(Duration now) const {
    if (urgentReceipt || (pendingProgress && pendingProgress->urgent)) return now;
    bool fresh = uplinkFresh(now);
    if (coalescesShortBlockCredit && !fresh) {
        // The first comparison keeps the unsigned subtraction from wrapping.
        if (latestReceived >= submittedReceipt && latestReceived - submittedReceipt >= 2 * blockFrames) return now;
        fresh = false;
    }
    std::optional<Duration> result;
    if (oldestUnsubmittedReceipt) {
        result = *oldestUnsubmittedReceipt + (fresh ? kReceiptDelayFresh : kReceiptDelayStale);
    }
    if (pendingProgress) {
        Duration byPending = pendingProgress->firstAt + (fresh ? kProgressDelayFresh : kProgressDelayStale);
        Duration byInterval = lastProgressSubmission.value_or(beganAt) + kProgressInterval;
        // With a fresh uplink, progress pending since 100 ms and last sent at 70 ms is due at
        // min(130, 120) = 120 ms.
        Duration progress = std::min(byPending, byInterval);
        result = result ? std::min(*result, progress) : progress;
    }
    if (result && *result < now) return now;
    return result;
}

void DuplexSpeakerFeedback::submitted(const Submission& s, Duration now) {
    if (s.epoch != epoch) return;
    if (s.receivedThrough) {
        std::uint64_t r = *s.receivedThrough;
        // Stale, repeated or not yet received positions change nothing.
        if (submittedReceipt < r && r <= latestReceived) {
            submittedReceipt = r;
            if (r == latestReceived) {
                oldestUnsubmittedReceipt.reset();
                urgentReceipt = false;
            }
        }
    }
    if (s.playedFrames) {
        std::uint64_t p = *s.playedFrames;
        // Unlike receipts, an equal position is accepted and restarts the progress interval.
        if (submittedProgress <= p && p <= latestReceived) {
            lastProgressSubmission = now;
            submittedProgress = p;
            if (pendingProgress && p >= pendingProgress->cursor) pendingProgress.reset();
        }
    }
}

void DuplexSpeakerFeedback::submittedUplink(std::uint64_t givenEpoch, Duration now) {
    if (givenEpoch != epoch) return;
    if (lastUplinkSubmission) {
        if (now < *lastUplinkSubmission) return;
        Duration interval = now - *lastUplinkSubmission;
        if (interval >= kTimelyIntervalMinimum && interval <= kTimelyIntervalMaximum) {
            timelyUplinkIntervals = std::min(timelyUplinkIntervals + 1, kTimelyIntervalsForFresh);
        } else {
            // One early or late write discards the streak, so two timely intervals are needed
            // again.
            timelyUplinkIntervals = 0;
        }
    }
    lastUplinkSubmission = now;
}

} // namespace jorvale
