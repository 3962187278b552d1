#pragma once
// A PCM block entering the send pipeline or leaving the receive pipeline.

#include <cstdint>
#include <vector>

namespace jorvale {

struct PipelineAudioBlock {
    std::uint64_t epoch = 0;
    std::uint32_t sequence = 0;
    std::uint64_t frameIndex = 0;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    // Interleaved (left, right for stereo), nominally −1 … 1; frames = samples / channels.
    std::vector<float> samples;

    bool operator==(const PipelineAudioBlock&) const = default;
};

} // namespace jorvale
