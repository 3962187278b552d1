#pragma once
// A snapshot of the playout counters of one stream epoch. Two snapshots of the same stream give the
// window between them: seconds played, the share of original (not concealed) audio, and rebuffers.

#include <cstdint>
#include <optional>

namespace jorvale {

class AudioContinuity {
public:
    struct Window {
        double seconds = 0;
        double originalFraction = 0;
        std::uint64_t rebuffers = 0;

        double rebuffersPerMinute() const { return static_cast<double>(rebuffers) * 60.0 / seconds; }
        bool operator==(const Window&) const = default;
    };

    AudioContinuity(std::uint64_t epoch, std::uint32_t rate, std::uint64_t rendered, std::uint64_t original,
                    std::uint64_t rebuffers)
        : epoch_(epoch), rate_(rate), rendered_(rendered), original_(original), rebuffers_(rebuffers) {}

    // None unless `earlier` is an older snapshot of the same stream at the same non-zero rate with fewer
    // rendered frames and counters that did not run backwards.
    std::optional<Window> window(const AudioContinuity& earlier) const;

    std::uint64_t epoch() const { return epoch_; }
    std::uint32_t rate() const { return rate_; }
    std::uint64_t rendered() const { return rendered_; }
    std::uint64_t original() const { return original_; }
    std::uint64_t rebuffers() const { return rebuffers_; }

    bool operator==(const AudioContinuity&) const = default;

private:
    std::uint64_t epoch_;
    std::uint32_t rate_;
    std::uint64_t rendered_;
    std::uint64_t original_;
    std::uint64_t rebuffers_;
};

} // namespace jorvale
