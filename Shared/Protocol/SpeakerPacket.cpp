/*
 * Turns audio blocks into wire bytes and back, refusing malformed input on the way in. parse
 * checks the length before it touches a byte, then the header, then each sample; isValid applies
 * matching rules to a block built in memory. encoded checks nothing, so a sender calls isValid
 * first, with a limit of at most 240 frames if parse is to accept the result.
 */
#include "Shared/Protocol/SpeakerPacket.h"

#include <bit>
#include <cstring>
#include <limits>

#include "Platform/Foundation/ByteOrder.h"

namespace jorvale {

namespace {
constexpr std::uint8_t kPrefix[6] = {'J', 'V', 'L', 'E', SpeakerPacket::kFormatVersion, 2};

// An exponent of all ones marks infinity or NaN: 0x7F800000 is refused, while 0x7F7FFFFF, the
// largest finite float, passes.
bool isFinitePattern(std::uint32_t bits) { return (bits & 0x7F80'0000u) != 0x7F80'0000u; }

// Tests that frameIndex + frames does not overflow, by subtracting so that the test itself cannot
// wrap. With frameIndex 239 below the maximum, 239 frames fit and 240 do not.
bool indexFits(std::uint64_t frameIndex, std::uint64_t frames) {
    return frames <= std::numeric_limits<std::uint64_t>::max() - frameIndex;
}
} // namespace

std::optional<SpeakerPacket> SpeakerPacket::parse(std::span<const std::uint8_t> data) {
    if (data.size() < kHeaderByteCount) return std::nullopt;
    if (std::memcmp(data.data(), kPrefix, sizeof(kPrefix)) != 0) return std::nullopt;
    const auto frames = readBigEndian<std::uint16_t>(data, 6);
    if (frames < 1 || frames > kMaximumWireFrames) return std::nullopt;
    // The length must match exactly: 1 frame needs 40 bytes, 240 frames need 1952. This also keeps
    // the four-byte reads in the sample loop inside the data.
    if (data.size() != kHeaderByteCount + 8u * frames) return std::nullopt;
    SpeakerPacket packet;
    packet.epoch = readBigEndian<std::uint64_t>(data, 8);
    if (packet.epoch == 0) return std::nullopt;
    packet.sequence = readBigEndian<std::uint32_t>(data, 16);
    if (readBigEndian<std::uint32_t>(data, 20) != kRateHz) return std::nullopt;
    packet.frameIndex = readBigEndian<std::uint64_t>(data, 24);
    if (!indexFits(packet.frameIndex, frames)) return std::nullopt;
    packet.samples.reserve(2u * frames);
    for (std::size_t offset = kHeaderByteCount; offset < data.size(); offset += 4) {
        std::uint32_t bits = std::uint32_t(data[offset]) | std::uint32_t(data[offset + 1]) << 8 |
                             std::uint32_t(data[offset + 2]) << 16 | std::uint32_t(data[offset + 3]) << 24;
        if (!isFinitePattern(bits)) return std::nullopt;
        packet.samples.push_back(std::bit_cast<float>(bits));
    }
    return packet;
}

bool SpeakerPacket::isValid(std::uint64_t maximumFrames) const {
    if (epoch == 0) return false;
    if (samples.empty() || samples.size() % 2 != 0) return false;
    const std::uint64_t frames = samples.size() / 2;
    if (frames > maximumFrames) return false;
    if (!indexFits(frameIndex, frames)) return false;
    // One non-finite sample rejects the whole block, as in parse.
    for (float sample : samples) {
        if (!isFinitePattern(std::bit_cast<std::uint32_t>(sample))) return false;
    }
    return true;
}

std::vector<std::uint8_t> SpeakerPacket::encoded() const {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderByteCount + samples.size() * 4);
    for (std::uint8_t byte : kPrefix) out.push_back(byte);
    appendBigEndian<std::uint16_t>(out, static_cast<std::uint16_t>(samples.size() / 2));
    appendBigEndian<std::uint64_t>(out, epoch);
    appendBigEndian<std::uint32_t>(out, sequence);
    appendBigEndian<std::uint32_t>(out, kRateHz);
    appendBigEndian<std::uint64_t>(out, frameIndex);
    for (float sample : samples) {
        auto bits = std::bit_cast<std::uint32_t>(sample);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

} // namespace jorvale
