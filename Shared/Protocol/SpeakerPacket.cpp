#include "Shared/Protocol/SpeakerPacket.h"

#include <cstring>
#include <limits>

#include "Platform/Foundation/ByteOrder.h"

namespace jorvale {


std::optional<SpeakerPacket> SpeakerPacket::parse(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t kLead[6] = {'J', 'V', 'L', 'E', kFormatVersion, 2};
    if (data.size() < kHeaderByteCount) return std::nullopt;
    if (std::memcmp(data.data(), kLead, sizeof kLead) != 0) return std::nullopt;
    const auto frames = readBigEndian<std::uint16_t>(data, 6);
    if (frames < 1 || frames > kMaximumFrames) return std::nullopt;
    if (data.size() != kHeaderByteCount + 8 * std::size_t{frames}) return std::nullopt;
    SpeakerPacket packet;
    packet.epoch = readBigEndian<std::uint64_t>(data, 8);
    if (packet.epoch == 0) return std::nullopt;
    packet.sequence = readBigEndian<std::uint32_t>(data, 16);
    if (readBigEndian<std::uint32_t>(data, 20) != kRate) return std::nullopt;
    packet.frameIndex = readBigEndian<std::uint64_t>(data, 24);
    if (packet.frameIndex > std::numeric_limits<std::uint64_t>::max() - frames) return std::nullopt;
    packet.samples.reserve(2 * std::size_t{frames});
    for (std::size_t offset = kHeaderByteCount; offset < data.size(); offset += 4) {
        const std::uint32_t bits = std::uint32_t{data[offset]} | std::uint32_t{data[offset + 1]} << 8 |
                                   std::uint32_t{data[offset + 2]} << 16 | std::uint32_t{data[offset + 3]} << 24;
        if ((bits & 0x7F80'0000u) == 0x7F80'0000u) return std::nullopt;
        float sample;
        std::memcpy(&sample, &bits, sizeof sample);
        packet.samples.push_back(sample);
    }
    return packet;
}

bool SpeakerPacket::isValid(std::uint32_t maximumFrames) const {
    if (epoch == 0 || samples.empty() || samples.size() % 2 != 0) return false;
    const std::uint64_t frames = samples.size() / 2;
    return frames <= maximumFrames && frameIndex <= std::numeric_limits<std::uint64_t>::max() - frames;
}

std::vector<std::uint8_t> SpeakerPacket::encoded() const {
    std::vector<std::uint8_t> out{'J', 'V', 'L', 'E', kFormatVersion, 2};
    out.reserve(kHeaderByteCount + 4 * samples.size());
    appendBigEndian(out, static_cast<std::uint16_t>(samples.size() / 2));
    appendBigEndian(out, epoch);
    appendBigEndian(out, sequence);
    appendBigEndian(out, kRate);
    appendBigEndian(out, frameIndex);
    for (float sample : samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &sample, sizeof bits);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

} // namespace jorvale
