#pragma once
// One block of uncompressed speaker audio (48 kHz, two interleaved channels of 32-bit floats) and its wire form,
// the speaker PCM packet: "JVLE", version 2, channels 2, frames (u16, 1 … 240), epoch (u64, non-zero),
// sequence (u32), rate (u32, 48,000), frameIndex (u64), then 2 × frames little-endian floats, none NaN or
// infinite. Header integers are big-endian; the version byte at offset 4 tells it from an ALAC packet (3).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jorvale {

struct SpeakerPacket {
    static constexpr std::size_t kHeaderByteCount = 32;
    static constexpr std::uint8_t kFormatVersion = 2;
    static constexpr std::uint16_t kMaximumFrames = 240;
    static constexpr std::uint32_t kRate = 48'000;

    std::uint64_t epoch = 0;
    std::uint32_t sequence = 0;
    std::uint64_t frameIndex = 0;
    std::vector<float> samples;

    // Nothing unless `data` is exactly one well-formed speaker PCM packet.
    static std::optional<SpeakerPacket> parse(std::span<const std::uint8_t> data);
    // Whether a block may be sent: non-zero epoch, an even, non-empty sample count of at most `maximumFrames`
    // frames, and a frame range that does not overflow.
    bool isValid(std::uint32_t maximumFrames) const;
    // The wire form (no checks).
    std::vector<std::uint8_t> encoded() const;

    bool operator==(const SpeakerPacket&) const = default;
};

} // namespace jorvale
