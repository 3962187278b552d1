#pragma once
// A mono 32-bit float packet for the virtual microphone output, and the parser of the
// uncompressed microphone wire format:
// "JVLE", version 1, channels 1, n (u16, 1 … 4,096), session (u64), sequence (u32),
// sampleRate (u32), sampleIndex (u64), then n little-endian floats. Header fields are big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jorvale {

struct AudioPacket {
    static constexpr std::size_t kHeaderByteCount = 32;
    static constexpr std::size_t kMaximumFrames = 4096;

    std::uint64_t session = 0;     // the audio stream epoch
    std::uint32_t sequence = 0;
    std::uint64_t sampleIndex = 0;
    std::uint32_t sampleRate = 0;  // 44,100 or 48,000
    std::vector<float> samples;    // mono, all finite

    // Nothing unless `data` is exactly one well-formed uncompressed microphone packet.
    static std::optional<AudioPacket> parse(std::span<const std::uint8_t> data);

    bool operator==(const AudioPacket&) const = default;
};

} // namespace jorvale
