/*
 * Parses one uncompressed microphone packet and returns nothing at the first failed check. The
 * header size is tested before any byte is read, and the frame count is matched to the total
 * length before the sample loop, so the loop stays inside the data.
 */
#include "Shared/Protocol/AudioPacket.h"

#include "Platform/Foundation/ByteOrder.h"

#include <bit>
#include <limits>

namespace jorvale {

std::optional<AudioPacket> AudioPacket::parse(std::span<const std::uint8_t> data) {
    if (data.size() < kHeaderByteCount) {
        return std::nullopt;
    }
    if (data[0] != 'J' || data[1] != 'V' || data[2] != 'L' || data[3] != 'E' || data[4] != 1 || data[5] != 1) {
        return std::nullopt;
    }
    const std::size_t frames = readBigEndian<std::uint16_t>(data, 6);
    // The length must match exactly: 480 frames need 32 + 1,920 = 1,952 bytes, and one byte more
    // or less is refused.
    if (frames < 1 || frames > kMaximumFrames || data.size() != kHeaderByteCount + 4 * frames) {
        return std::nullopt;
    }
    AudioPacket packet;
    packet.session = readBigEndian<std::uint64_t>(data, 8);
    packet.sequence = readBigEndian<std::uint32_t>(data, 16);
    packet.sampleRate = readBigEndian<std::uint32_t>(data, 20);
    packet.sampleIndex = readBigEndian<std::uint64_t>(data, 24);
    if (packet.sampleRate != 44'100 && packet.sampleRate != 48'000) {
        return std::nullopt;
    }
    if (packet.sampleIndex > std::numeric_limits<std::uint64_t>::max() - frames) {
        return std::nullopt;
    }
    packet.samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = kHeaderByteCount + 4 * i;
        // Built by shifts, so the result does not depend on the host's byte order: bytes 00 00 80
        // 3F give 0x3F800000, which is 1.0.
        const std::uint32_t bits = std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
                                   std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
        // All exponent bits set is infinity or not-a-number.
        if ((bits & 0x7F80'0000u) == 0x7F80'0000u) {
            return std::nullopt;
        }
        packet.samples[i] = std::bit_cast<float>(bits);
    }
    return packet;
}

} // namespace jorvale
