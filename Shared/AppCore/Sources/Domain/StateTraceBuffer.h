#pragma once
// Numbers trace records into envelopes, keeps the latest in a fixed ring and folds repeats of frequent
// records into per-kind windows.
//
// A plain value: no lock, no clock, no output. Its owner serialises every call (one mutex held for one
// append), passes both time stamps in and forwards the envelope that append returns after unlocking.
// The ring is allocated once; append allocates nothing beyond the envelope's own copy of the record when
// the record's kind already has a window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

class StateTraceBuffer {
public:
    static constexpr int kMinimumCapacity = 1;
    static constexpr int kMaximumCapacity = 4096;
    static constexpr std::size_t kMaximumBuckets = 64;

    // Capacity is clamped to 1 ... 4096.
    StateTraceBuffer(std::string runID, std::int64_t processID, int capacity, std::uint64_t intervalNS);

    // The envelope to write, or nothing when the record was absorbed into an open window.
    std::optional<StateTraceEnvelope> append(StateTraceRecord record, std::uint64_t monotonicNS, double wallTime);

    // Every occupied slot, by sequence ascending. For inspection; copies and sorts.
    std::vector<StateTraceEnvelope> records() const;

    const std::string& runID() const { return runID_; }
    std::int64_t processID() const { return processID_; }
    std::uint64_t intervalNS() const { return interval_; }
    int capacity() const { return static_cast<int>(slots_.size()); }

    // Occurrences of all appended records, absorbed ones included.
    std::uint64_t events() const { return events_; }
    std::uint64_t emitted() const { return emitted_; }
    // Envelopes written into a slot that still held an older one.
    std::uint64_t overwritten() const { return overwritten_; }
    // Absorbed occurrences lost with an evicted window.
    std::uint64_t evictedPendingEvents() const { return evictedPendingEvents_; }
    // Absorbed occurrences not yet reported by any envelope.
    std::uint64_t pendingEvents() const;
    // Open aggregation windows.
    int samplerKeys() const { return static_cast<int>(buckets_.size()); }

private:
    struct BucketKey {
        std::string machine;
        std::string event;
        std::string connectionID;
        std::string epoch;
        StateTraceOutcome outcome;
        std::string reason;
    };
    // Borrowed form, so that looking a record up builds no strings.
    struct BucketKeyView {
        std::string_view machine;
        std::string_view event;
        std::string_view connectionID;
        std::string_view epoch;
        StateTraceOutcome outcome;
        std::string_view reason;
    };
    struct BucketKeyHash {
        using is_transparent = void;
        std::size_t operator()(const BucketKeyView& key) const noexcept;
        std::size_t operator()(const BucketKey& key) const noexcept;
    };
    struct BucketKeyEqual {
        using is_transparent = void;
        bool operator()(const BucketKeyView& a, const BucketKeyView& b) const noexcept;
        bool operator()(const BucketKey& a, const BucketKey& b) const noexcept;
        bool operator()(const BucketKey& a, const BucketKeyView& b) const noexcept;
        bool operator()(const BucketKeyView& a, const BucketKey& b) const noexcept;
    };
    struct Bucket {
        std::uint64_t time = 0;
        std::uint64_t pending = 0;
    };

    static BucketKeyView viewOf(const BucketKey& key);
    static BucketKeyView keyViewOf(const StateTraceRecord& record);
    void evictOldestBucket();

    std::string runID_;
    std::int64_t processID_;
    std::uint64_t interval_;
    std::vector<std::optional<StateTraceEnvelope>> slots_;
    std::size_t index_ = 0;
    std::unordered_map<BucketKey, Bucket, BucketKeyHash, BucketKeyEqual> buckets_;
    std::uint64_t events_ = 0;
    std::uint64_t emitted_ = 0;
    std::uint64_t overwritten_ = 0;
    std::uint64_t evictedPendingEvents_ = 0;
};

} // namespace jorvale
