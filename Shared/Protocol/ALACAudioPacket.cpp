/*
 * Converts between ALACAudioPacket and its wire bytes. Parsing checks size, magic and version
 * before it reads the remaining fields at fixed offsets, then copies the payload and applies the
 * field bounds, so a caller gets a whole acceptable packet or nothing. Writing appends the same
 * fields in the same order without checks, so a packet outside the bounds still encodes.
 */
#include "Shared/Protocol/ALACAudioPacket.h"

#include "Platform/Foundation/ByteOrder.h"

#include <limits>

namespace jorvale {

namespace {

constexpr std::uint8_t kMagic[4] = {'J', 'V', 'L', 'E'};

} // namespace

std::size_t ALACAudioPacket::largestAcceptedEncoding(ALACBlockDuration maximum) {
    // 48 kHz is the higher of the two accepted rates, so this limit covers 44.1 kHz too. For 20 ms
    // blocks: 960 frames, 32 + 9,600 + 1 = 9,633 bytes.
    return kHeaderByteCount + 10 * std::size_t{maximum.frameCount(48'000)} + 1;
}

std::optional<ALACAudioPacket> ALACAudioPacket::parse(std::span<const std::uint8_t> data,
                                                      ALACBlockDuration maximumBlockDuration) {
    // At least one payload byte must follow the header, which also keeps every fixed offset below
    // in range.
    if (data.size() < kHeaderByteCount + 1 || data.size() > largestAcceptedEncoding(maximumBlockDuration)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (data[i] != kMagic[i]) {
            return std::nullopt;
        }
    }
    if (data[4] != kFormatVersion) {
        return std::nullopt;
    }
    ALACAudioPacket packet;
    packet.channels = data[5];
    packet.frameCount = readBigEndian<std::uint16_t>(data, 6);
    packet.epoch = readBigEndian<std::uint64_t>(data, 8);
    packet.sequence = readBigEndian<std::uint32_t>(data, 16);
    packet.rate = readBigEndian<std::uint32_t>(data, 20);
    packet.frameIndex = readBigEndian<std::uint64_t>(data, 24);
    packet.payload.assign(data.begin() + kHeaderByteCount, data.end());
    // The limit now uses the packet's own rate: 20 ms at 44,100 Hz is 882 frames, so a payload
    // above 8,821 bytes fails here.
    if (!packet.hasValidBounds(maximumBlockDuration.frameCount(packet.rate))) {
        return std::nullopt;
    }
    return packet;
}

bool ALACAudioPacket::hasValidBounds(std::uint32_t maximumFrames) const {
    if (epoch == 0) return false;
    if (rate != 48'000 && rate != 44'100) return false;
    if (channels != 1 && channels != 2) return false;
    if (frameCount < 1 || frameCount > maximumFrames) return false;
    // Subtracting from the maximum keeps the test itself from wrapping; frameIndex + frameCount
    // then fits in 64 bits.
    if (frameIndex > std::numeric_limits<std::uint64_t>::max() - frameCount) return false;
    if (payload.empty()) return false;
    // The bound follows the largest block, not frameCount: a short block still codes a whole block.
    return payload.size() <= 10 * std::uint64_t{maximumFrames} + 1;
}

std::vector<std::uint8_t> ALACAudioPacket::encoded() const {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kHeaderByteCount + payload.size());
    appendEncoded(buffer);
    return buffer;
}

void ALACAudioPacket::appendEncoded(std::vector<std::uint8_t>& buffer) const {
    buffer.insert(buffer.end(), std::begin(kMagic), std::end(kMagic));
    buffer.push_back(kFormatVersion);
    buffer.push_back(channels);
    appendBigEndian(buffer, frameCount);
    appendBigEndian(buffer, epoch);
    appendBigEndian(buffer, sequence);
    appendBigEndian(buffer, rate);
    appendBigEndian(buffer, frameIndex);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
}

} // namespace jorvale
