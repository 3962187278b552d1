#pragma once
// Turns the arrival order of speaker media packets into sequence order. Releases packets in sequence,
// holds a packet that follows a gap, and gives the gap up (counting the missing numbers) when a held packet
// is more than 3 ahead, when 10 ms have passed since the earliest held arrival, or when a known playback
// position is about to reach the gap. Late and duplicate packets are refused and counted.
//
// Sequences are 32-bit and wrap; "d ahead" is (s - next) mod 2^32, "behind" is that difference read signed
// and negative. Times are durations since the start of the stream epoch. A pure value: no clock, no locks.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Platform/Foundation/Duration.h"
#include "Shared/Protocol/ALACAudioPacket.h"

namespace jorvale {

struct SpeakerMediaOrdering {
    static constexpr std::uint32_t kMaximumHeldAhead = 3;
    static constexpr Duration kGapWait = Duration::milliseconds(10);
    static constexpr std::uint64_t kPlayoutLeadCapFrames = 48'000;
    static constexpr std::uint64_t kFramesPerSecond = 48'000;
    static constexpr Duration kPlayoutElapsedCap = Duration::milliseconds(25);
    static constexpr Duration kPlayoutMargin = Duration::milliseconds(5);

    struct Arrival {
        ALACAudioPacket packet;
        Duration time;
    };
    struct Playout {
        std::uint64_t cursor = 0;
        bool advancing = false;
        Duration sampledAt;
    };

    std::uint32_t next = 0;
    std::map<std::uint32_t, Arrival> pending;
    std::optional<std::uint64_t> nextFrameIndex;
    std::optional<Playout> playout;
    std::uint64_t missing = 0;
    std::uint64_t duplicateOrLate = 0;
    std::uint64_t filledGaps = 0;

    // Earliest held arrival + 10 ms; absent when nothing is held.
    std::optional<Duration> deadline() const;

    std::vector<ALACAudioPacket> insert(ALACAudioPacket packet, Duration now);
    std::vector<ALACAudioPacket> drain(Duration now);
    bool playoutDeadlineReached(Duration now) const;

private:
    void release(ALACAudioPacket&& packet, std::vector<ALACAudioPacket>& out);
    void drainInto(Duration now, std::vector<ALACAudioPacket>& out);
};

// A fixed-capacity ring of authentic packets with their arrival times, feeding the ordering. Never blocks
// the receive side: a full ring overwrites its oldest entry and counts it.
class SpeakerMediaIngress {
public:
    struct Entry {
        ALACAudioPacket packet;
        Duration arrival;
    };

    // `capacity` of at least 1; a smaller one is a programming error.
    explicit SpeakerMediaIngress(std::size_t capacity);

    void append(ALACAudioPacket packet, Duration arrival);
    // The packets released by taking the oldest entry into the ordering (timed by its arrival), or by an
    // owed drain at `now`; absent when there was nothing to do.
    std::optional<std::vector<ALACAudioPacket>> next(Duration now);

    std::size_t capacity() const { return slots_.size(); }
    std::size_t count() const { return count_; }
    std::uint64_t dropped() const { return dropped_; }
    bool tickPending = false;
    SpeakerMediaOrdering ordering;

private:
    std::vector<std::optional<Entry>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t dropped_ = 0;
};

} // namespace jorvale
