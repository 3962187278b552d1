#pragma once
// One block of uncompressed speaker audio (48 kHz, stereo, 32-bit float), and its wire form:
//   "JVLE", version 2, channels 2, frames (u16, 1 ... 240), epoch (u64, non-zero), sequence (u32),
//   rate (u32, 48,000), frameIndex (u64), then 2 × frames little-endian IEEE-754 floats.
// Header integers are big-endian; the samples are little-endian. Byte 4 (version 2) tells it apart from an
// ALAC packet (version 3). Parsing and validity report failure only by their result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jorvale {

struct SpeakerPacket {
    static constexpr std::size_t kHeaderByteCount = 32;
    static constexpr std::uint8_t kFormatVersion = 2;
    static constexpr std::uint16_t kMaximumWireFrames = 240;
    static constexpr std::uint32_t kRateHz = 48'000;
    static constexpr std::uint64_t kDefaultMaximumFrames = 240;

    std::uint64_t epoch = 0;
    std::uint32_t sequence = 0;
    std::uint64_t frameIndex = 0;
    std::vector<float> samples;  // interleaved, two per frame

    std::size_t frameCount() const { return samples.size() / 2; }

    static std::optional<SpeakerPacket> parse(std::span<const std::uint8_t> data);
    // The rule a captured block must meet before it is encoded and sent.
    bool isValid(std::uint64_t maximumFrames) const;
    // The wire form, without checks (frames taken as samples / 2).
    std::vector<std::uint8_t> encoded() const;

    bool operator==(const SpeakerPacket&) const = default;
};

} // namespace jorvale
