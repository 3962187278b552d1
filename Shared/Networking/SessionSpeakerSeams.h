#pragma once
// The speaker-direction and diagnostic-recording objects a session holds, in the narrow form the session
// calls them. The speaker datagram channels and the diagnostic recordings give these their full behaviour in
// place; until then the channels have no datagram path (the receiving service offers none by default: its
// fragmented-media switch is off) and stopping them only forgets their epoch.
//
// All of them live on the session's executor and are touched only there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/Task.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

// The speaker media datagram path of one session.
class SpeakerMediaChannel {
public:
    // Prepares the sealed media sender of `epoch` towards the peer's host and port.
    asio::awaitable<void> prepareSender(std::uint64_t epoch, std::vector<std::uint8_t> exporter, std::string local,
                                        std::string peer, std::uint16_t port, bool fragmented) {
        (void)exporter, (void)local, (void)peer, (void)port, (void)fragmented;
        (void)epoch;
        throw MicError("扬声器媒体数据报通道不可用");
        co_return;
    }
    // Absent: whatever runs.
    asio::awaitable<void> stop(std::optional<std::uint64_t> expectedEpoch) {
        if (!expectedEpoch || epoch_ == expectedEpoch) epoch_.reset();
        co_return;
    }
    const std::optional<std::uint64_t>& epoch() const { return epoch_; }

private:
    std::optional<std::uint64_t> epoch_;
};

// The speaker progress datagram path of one session.
class SpeakerProgressChannel {
public:
    asio::awaitable<void> stop(std::optional<std::uint64_t> expectedEpoch) {
        if (!expectedEpoch || epoch_ == expectedEpoch) epoch_.reset();
        ++stops_;
        co_return;
    }
    const std::optional<std::uint64_t>& epoch() const { return epoch_; }
    int stopCount() const { return stops_; }

private:
    std::optional<std::uint64_t> epoch_;
    int stops_ = 0;
};

// When receipts for admitted speaker packets are due.
struct SpeakerReceiptSchedule {
    platform::Task<void> pending;  // taken, cancelled and cleared by the session's teardown
    std::uint64_t cursor = 0;
    void resetCursor() { cursor = 0; }
};

// The duplex speaker feedback a session may hold.
struct DuplexSpeakerFeedback {
    struct PendingProgress {
        std::uint64_t epoch = 0;
        std::uint64_t playedFrames = 0;
    };
    std::optional<PendingProgress> pendingProgress;
    std::optional<Instant> lastUplinkSubmission;
    std::int64_t timelyUplinkIntervals = 0;
};

// Per-session audio counters and the periodic audio summary of the diagnostic recordings.
struct DiagnosticAudioCounters {
    std::uint64_t receivedBlocks = 0;
    std::uint64_t sentBlocks = 0;
};
struct DiagnosticAudioSummary {
    std::vector<std::string> tracks;
};

} // namespace jorvale
