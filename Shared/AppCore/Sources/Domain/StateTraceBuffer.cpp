/*
 * Turns appended trace records into numbered envelopes held in a ring of fixed size. Records
 * marked frequent first pass through a table of windows keyed by six of their fields: a repeat
 * without a state change inside an open window only adds to that window's pending count, and the
 * next envelope of the same key carries the sum. Other records go straight to the ring. The
 * running event count, which includes absorbed records, doubles as the sequence number, so
 * absorbed records show up as gaps in it.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceBuffer.h"

#include <algorithm>
#include <limits>

namespace jorvale {
namespace {

// A record may claim any occurrence count; the running counts stop at the largest value rather than
// wrap around, so sequence numbers never go backwards.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    // Unsigned addition wraps on overflow, which leaves a sum smaller than either operand.
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

} // namespace

std::size_t StateTraceBuffer::BucketKeyHash::operator()(const BucketKeyView& key) const noexcept {
    const std::hash<std::string_view> text;
    std::size_t seed = text(key.machine);
    combine(seed, text(key.event));
    combine(seed, text(key.connectionID));
    combine(seed, text(key.epoch));
    combine(seed, static_cast<std::size_t>(key.outcome));
    combine(seed, text(key.reason));
    return seed;
}

// Both key forms must hash alike, or a look-up by view would miss the stored key; converting to
// the view guarantees that.
std::size_t StateTraceBuffer::BucketKeyHash::operator()(const BucketKey& key) const noexcept {
    return (*this)(viewOf(key));
}

bool StateTraceBuffer::BucketKeyEqual::operator()(const BucketKeyView& a, const BucketKeyView& b) const noexcept {
    return a.outcome == b.outcome && a.machine == b.machine && a.event == b.event &&
           a.connectionID == b.connectionID && a.epoch == b.epoch && a.reason == b.reason;
}
bool StateTraceBuffer::BucketKeyEqual::operator()(const BucketKey& a, const BucketKey& b) const noexcept {
    return (*this)(viewOf(a), viewOf(b));
}
bool StateTraceBuffer::BucketKeyEqual::operator()(const BucketKey& a, const BucketKeyView& b) const noexcept {
    return (*this)(viewOf(a), b);
}
bool StateTraceBuffer::BucketKeyEqual::operator()(const BucketKeyView& a, const BucketKey& b) const noexcept {
    return (*this)(a, viewOf(b));
}

StateTraceBuffer::BucketKeyView StateTraceBuffer::viewOf(const BucketKey& key) {
    return BucketKeyView{key.machine, key.event, key.connectionID, key.epoch, key.outcome, key.reason};
}

StateTraceBuffer::BucketKeyView StateTraceBuffer::keyViewOf(const StateTraceRecord& record) {
    // An absent connectionID or epoch and an empty one fall into the same bucket.
    const auto textOf = [](const std::optional<std::string>& value) {
        return value ? std::string_view(*value) : std::string_view();
    };
    return BucketKeyView{record.machine,
                         record.event,
                         textOf(record.context.connectionID),
                         textOf(record.context.epoch),
                         record.outcome,
                         record.reason};
}

// Clamping before the cast turns a zero or negative capacity into one slot, so the modulo in
// append never divides by zero.
StateTraceBuffer::StateTraceBuffer(std::string runID, std::int64_t processID, int capacity,
                                   std::uint64_t intervalNS)
    : runID_(std::move(runID)),
      processID_(processID),
      interval_(intervalNS),
      slots_(static_cast<std::size_t>(std::clamp(capacity, kMinimumCapacity, kMaximumCapacity))) {
    buckets_.reserve(kMaximumBuckets + 1);
}

std::optional<StateTraceEnvelope> StateTraceBuffer::append(StateTraceRecord record, std::uint64_t monotonicNS,
                                                           double wallTime) {
    const std::uint64_t count = record.occurrences.value_or(1);
    events_ = saturatingAdd(events_, count);
    std::uint64_t aggregated = count;

    if (record.frequency == StateTraceFrequency::frequent) {
        // The views point into `record`, so they are valid only until it is moved into the slot
        // below.
        const BucketKeyView key = keyViewOf(record);
        auto found = buckets_.find(key);
        if (found != buckets_.end()) {
            Bucket& bucket = found->second;
            // A change of state, a clock that stepped back or an elapsed interval ends the window.
            // In a new buffer with an interval of 100, single unchanged records at 1000, 1050 and
            // 1100 give an envelope, nothing, then an envelope with an aggregate of 2 and sequence
            // 3.
            if (record.from == record.to && monotonicNS >= bucket.time && monotonicNS - bucket.time < interval_) {
                bucket.pending = saturatingAdd(bucket.pending, count);
                return std::nullopt;
            }
            aggregated = saturatingAdd(count, bucket.pending);
            bucket = Bucket{monotonicNS, 0};
        } else {
            // Evicting before inserting keeps the table at no more than 64 windows.
            if (buckets_.size() >= kMaximumBuckets) evictOldestBucket();
            buckets_.emplace(BucketKey{std::string(key.machine), std::string(key.event), std::string(key.connectionID),
                                       std::string(key.epoch), key.outcome, std::string(key.reason)},
                             Bucket{monotonicNS, 0});
        }
    }

    std::optional<StateTraceEnvelope>& slot = slots_[index_];
    if (slot.has_value()) ++overwritten_;
    slot.emplace(StateTraceEnvelope{runID_, processID_, events_, wallTime, monotonicNS, aggregated, std::move(record)});
    index_ = (index_ + 1) % slots_.size();
    ++emitted_;
    return slot;
}

void StateTraceBuffer::evictOldestBucket() {
    auto oldest = buckets_.begin();
    for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
        if (it->second.time < oldest->second.time) oldest = it;
    }
    if (oldest == buckets_.end()) return;
    // The pending count would vanish with the window, so it moves to a total of its own.
    evictedPendingEvents_ = saturatingAdd(evictedPendingEvents_, oldest->second.pending);
    buckets_.erase(oldest);
}

std::vector<StateTraceEnvelope> StateTraceBuffer::records() const {
    std::vector<StateTraceEnvelope> occupied;
    occupied.reserve(slots_.size());
    for (const auto& slot : slots_) {
        if (slot) occupied.push_back(*slot);
    }
    // Once the ring has wrapped, slot order is no longer age order. Equal sequences arise when the
    // count has saturated or a record claims zero occurrences.
    std::stable_sort(occupied.begin(), occupied.end(),
                     [](const StateTraceEnvelope& a, const StateTraceEnvelope& b) { return a.sequence < b.sequence; });
    return occupied;
}

std::uint64_t StateTraceBuffer::pendingEvents() const {
    std::uint64_t sum = 0;
    for (const auto& [key, bucket] : buckets_) sum = saturatingAdd(sum, bucket.pending);
    return sum;
}

} // namespace jorvale
