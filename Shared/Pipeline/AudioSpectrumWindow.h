#pragma once
// The newest 1,024 frames of one stream, as a ring, with the stream's continuity facts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace jorvale {

struct AudioSpectrumWindow {
    static constexpr std::size_t kFrames = 1024;
    static constexpr std::size_t kMaximumChannels = 2;
    static constexpr std::size_t kRetiredEpochLimit = 8;

    std::vector<float> storage = std::vector<float>(kFrames * kMaximumChannels, 0.0f);
    std::size_t cursor = 0;  // slot written next
    std::size_t count = 0;   // frames held
    std::optional<std::uint64_t> nextFrame;
    std::optional<std::uint64_t> lastAudible;  // uptime in ns of the last block with a peak above 0.018
    std::vector<std::uint64_t> retiredEpochs;  // oldest first
    std::optional<std::uint64_t> epoch;
    std::uint32_t rate = 0;
    int channels = 0;

    // Forgets the contents and retires the epoch held; storage, rate and channels stay.
    void clear();
    // Forgets the position only (used when the display mode changes or the last viewer leaves).
    void resetPosition();
    bool hasRetired(std::uint64_t value) const;
};

} // namespace jorvale
