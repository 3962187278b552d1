#pragma once
// Per-event-kind throttle of frequent pipeline traces: the first event of a kind is emitted at once,
// later ones fold into the next emission at least 500 ms after the previous one; what is left is
// emitted by drain(). Plain value; the caller passes the uptime in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace jorvale {

template <typename Kind, std::size_t KindCount>
class PipelineTraceCounter {
public:
    static constexpr std::uint64_t kWindowNS = 500'000'000;

    struct Bucket {
        std::optional<std::uint64_t> lastEmission;
        std::uint64_t pending = 0;
    };

    // A count to emit now, or nothing while the kind's window is still open.
    std::optional<std::uint64_t> record(Kind kind, std::uint64_t nowNS) {
        Bucket& bucket = buckets_[index(kind)];
        bucket.pending += 1;  // wraps on overflow by definition of unsigned arithmetic
        if (bucket.lastEmission && nowNS - *bucket.lastEmission < kWindowNS) {
            return std::nullopt;
        }
        bucket.lastEmission = nowNS;
        return drain(kind);
    }

    std::optional<std::uint64_t> drain(Kind kind) {
        Bucket& bucket = buckets_[index(kind)];
        const std::uint64_t taken = bucket.pending;
        bucket.pending = 0;
        if (taken == 0) {
            return std::nullopt;
        }
        return taken;
    }

    const Bucket& bucket(Kind kind) const { return buckets_[index(kind)]; }

private:
    static std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }
    std::array<Bucket, KindCount> buckets_{};
};

} // namespace jorvale
