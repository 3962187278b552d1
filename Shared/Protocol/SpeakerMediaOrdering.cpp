/*
 * Packets enter through a ring, and next() moves them one at a time into the ordering. insert()
 * and drain() both end in drainInto(), which releases consecutive packets and decides when to stop
 * waiting for a gap. release() alone hands packets out and advances the expected sequence and
 * frame position, which the playout check relies on.
 */
#include "Shared/Protocol/SpeakerMediaOrdering.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace jorvale {

namespace {
// Unsigned subtraction survives the wrap: sequence 1 is 2 ahead of 4294967295.
std::uint32_t ahead(std::uint32_t sequence, std::uint32_t next) { return sequence - next; }
bool behind(std::uint32_t sequence, std::uint32_t next) {
    return static_cast<std::int32_t>(sequence - next) < 0;
}
} // namespace

std::optional<Duration> SpeakerMediaOrdering::deadline() const {
    if (pending.empty()) return std::nullopt;
    Duration earliest = pending.begin()->second.time;
    // The map is sorted by sequence, not arrival, so all entries are scanned.
    for (const auto& [sequence, arrival] : pending) earliest = std::min(earliest, arrival.time);
    return earliest + kGapWait;
}

void SpeakerMediaOrdering::release(ALACAudioPacket&& packet, std::vector<ALACAudioPacket>& out) {
    next = packet.sequence + 1;
    if (packet.frameIndex > std::numeric_limits<std::uint64_t>::max() - packet.frameCount) std::abort();
    nextFrameIndex = packet.frameIndex + packet.frameCount;
    out.push_back(std::move(packet));
}

std::vector<ALACAudioPacket> SpeakerMediaOrdering::insert(ALACAudioPacket packet, Duration now) {
    std::vector<ALACAudioPacket> released;
    // Gaps already expired at this time are given up first, so a packet for one of them then
    // counts as late.
    drainInto(now, released);
    const std::uint32_t s = packet.sequence;
    if (behind(s, next)) {
        ++duplicateOrLate;
        return released;
    }
    if (!pending.empty()) {
        if (pending.count(s) != 0) {
            ++duplicateOrLate;
            return released;
        }
        if (s == next) ++filledGaps;
        pending.emplace(s, Arrival{std::move(packet), now});
        drainInto(now, released);
        return released;
    }
    if (s == next) {
        release(std::move(packet), released);
        return released;
    }
    pending.emplace(s, Arrival{std::move(packet), now});
    drainInto(now, released);
    return released;
}

std::vector<ALACAudioPacket> SpeakerMediaOrdering::drain(Duration now) {
    std::vector<ALACAudioPacket> released;
    drainInto(now, released);
    return released;
}

void SpeakerMediaOrdering::drainInto(Duration now, std::vector<ALACAudioPacket>& out) {
    while (!pending.empty()) {
        auto found = pending.find(next);
        if (found != pending.end()) {
            ALACAudioPacket packet = std::move(found->second.packet);
            pending.erase(found);
            release(std::move(packet), out);
            continue;
        }
        bool farAhead = false;
        std::uint32_t nearest = 0;
        bool first = true;
        for (const auto& [sequence, arrival] : pending) {
            std::uint32_t d = ahead(sequence, next);
            if (d > kMaximumHeldAhead) farAhead = true;
            // Distance decides, not map order: with 4294967294 expected, 4294967295 is nearer than
            // 1 although 1 sorts first.
            if (first || d < ahead(nearest, next)) {
                nearest = sequence;
                first = false;
            }
        }
        const bool giveUp = farAhead || now >= *deadline() || playoutDeadlineReached(now);
        if (!giveUp) return;
        // With 5 expected and 7 and 9 held, 9 is 4 ahead: 5 and 6 count as missing and 7 is
        // released, then 9 may wait for 8.
        missing += ahead(nearest, next);
        next = nearest;
    }
}

bool SpeakerMediaOrdering::playoutDeadlineReached(Duration now) const {
    if (!playout || !nextFrameIndex) return false;
    if (*nextFrameIndex <= playout->cursor) return true;
    // The cap also keeps the multiplication below from overflowing. A lead of 480 frames is 10 ms,
    // so the gap is due once 5 ms have elapsed.
    std::uint64_t lead = std::min(*nextFrameIndex - playout->cursor, kPlayoutLeadCapFrames);
    Duration leadTime = Duration::nanoseconds(static_cast<std::int64_t>(lead * 1'000'000'000ull / kFramesPerSecond));
    Duration elapsed = Duration::zero();
    if (playout->advancing) elapsed = std::min(now - playout->sampledAt, kPlayoutElapsedCap);
    return elapsed + kPlayoutMargin >= leadTime;
}

SpeakerMediaIngress::SpeakerMediaIngress(std::size_t capacity) : slots_(capacity) {
    if (capacity < 1) std::abort();
}

void SpeakerMediaIngress::append(ALACAudioPacket packet, Duration arrival) {
    const std::size_t capacity = slots_.size();
    if (count_ == capacity) {
        // Dropping the oldest frees the slot written next: with capacity 4 and head 0, head
        // becomes 1 and the write lands in slot 0.
        head_ = (head_ + 1) % capacity;
        ++dropped_;
        --count_;
    }
    slots_[(head_ + count_) % capacity] = Entry{std::move(packet), arrival};
    ++count_;
}

std::optional<std::vector<ALACAudioPacket>> SpeakerMediaIngress::next(Duration now) {
    if (count_ > 0 && slots_[head_]) {
        Entry entry = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        // Uses the arrival time, so time spent in the ring does not count as lateness.
        return ordering.insert(std::move(entry.packet), entry.arrival);
    }
    // Reached only when the ring is empty, so an owed drain waits until queued packets have had
    // their chance to fill gaps.
    if (tickPending) {
        tickPending = false;
        return ordering.drain(now);
    }
    return std::nullopt;
}

} // namespace jorvale
