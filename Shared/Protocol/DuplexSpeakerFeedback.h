#pragma once
// Timing state of the receiving side's duplex feedback: by when a pending speaker receipt or playback
// progress must be written on its own instead of riding along with the next microphone uplink write.
// A pure value; every time is a duration from the session's feedback origin.

#include <cstdint>
#include <optional>

#include "Platform/Foundation/Duration.h"

namespace jorvale {

struct DuplexSpeakerFeedback {
    static constexpr Duration kFreshUplinkAge = Duration::milliseconds(36);
    static constexpr Duration kTimelyIntervalMinimum = Duration::milliseconds(24);
    static constexpr Duration kTimelyIntervalMaximum = Duration::milliseconds(36);
    static constexpr Duration kReceiptDelayFresh = Duration::milliseconds(26);
    static constexpr Duration kReceiptDelayStale = Duration::milliseconds(15);
    static constexpr Duration kProgressDelayFresh = Duration::milliseconds(30);
    static constexpr Duration kProgressDelayStale = Duration::milliseconds(18);
    static constexpr Duration kProgressInterval = Duration::milliseconds(50);
    static constexpr int kTimelyIntervalsForFresh = 2;

    struct PendingProgress {
        Duration firstAt;
        std::uint64_t cursor = 0;
        bool urgent = false;
        bool operator==(const PendingProgress&) const = default;
    };

    struct Submission {
        std::uint64_t epoch = 0;
        std::optional<std::uint64_t> receivedThrough;
        std::optional<std::uint64_t> playedFrames;
    };

    std::uint64_t epoch = 0;
    bool coalescesShortBlockCredit = false;
    Duration beganAt;
    std::uint64_t blockFrames = 0;
    std::uint64_t latestReceived = 0;
    std::uint64_t submittedReceipt = 0;
    std::optional<Duration> oldestUnsubmittedReceipt;
    std::optional<Duration> lastAdmission;
    bool urgentReceipt = false;
    std::optional<PendingProgress> pendingProgress;
    std::uint64_t submittedProgress = 0;
    std::optional<Duration> lastProgressSubmission;
    std::optional<Duration> lastUplinkSubmission;
    int timelyUplinkIntervals = 0;  // 0 ... 2

    std::optional<Duration> standaloneDeadline(Duration now) const;
    void submitted(const Submission& submission, Duration now);
    void submittedUplink(std::uint64_t epoch, Duration now);

    bool operator==(const DuplexSpeakerFeedback&) const = default;

private:
    bool uplinkFresh(Duration now) const;
};

// The cadence of local playback samples taken by the event playback checks.
struct PlaybackCadence {
    std::uint64_t epoch = 0;
    Duration lastSample;
    bool hasSampled = false;
    std::uint64_t lastPlayedFrames = 0;
    Duration healthDue;

    bool operator==(const PlaybackCadence&) const = default;
};

} // namespace jorvale
