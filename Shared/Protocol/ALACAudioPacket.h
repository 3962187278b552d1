#pragma once
// One ALAC frame of 24-bit audio behind the fixed 32-byte big-endian wire header.
//
// Wire form: "JVLE", version 3, channels, frameCount (u16), epoch (u64), sequence (u32),
// rate (u32), frameIndex (u64), then the payload to the end. There is no length field: the
// enclosing frame, datagram or fragment set delimits the packet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Protocol/ALACBlockDuration.h"

namespace jorvale {

struct ALACAudioPacket {
    static constexpr std::size_t kHeaderByteCount = 32;
    static constexpr std::uint8_t kFormatVersion = 3;

    std::uint64_t epoch = 0;       // never 0 on the wire
    std::uint32_t sequence = 0;    // 0, 1, 2, ... within the epoch
    std::uint64_t frameIndex = 0;  // first frame on the sender's timeline
    std::uint32_t rate = 0;        // 48,000 or 44,100 Hz
    std::uint8_t channels = 0;     // 1 or 2
    std::uint16_t frameCount = 0;  // frames of real audio, 1 ... block length
    std::vector<std::uint8_t> payload;  // one ALAC frame that always codes a whole block

    // Largest encoding a receiver accepts when it allows blocks up to `maximum`:
    // 32 + 10 × (48 kHz frames) + 1.
    static std::size_t largestAcceptedEncoding(ALACBlockDuration maximum);

    // The parser: nothing unless `data` is an acceptable packet under `maximumBlockDuration`.
    static std::optional<ALACAudioPacket> parse(std::span<const std::uint8_t> data,
                                                ALACBlockDuration maximumBlockDuration);

    // Field bounds shared by the parser, the decoder, the receive timeline and the speaker ciphers.
    bool hasValidBounds(std::uint32_t maximumFrames) const;

    // 32 + payload bytes, in wire order, without checks.
    std::vector<std::uint8_t> encoded() const;
    void appendEncoded(std::vector<std::uint8_t>& buffer) const;

    bool operator==(const ALACAudioPacket&) const = default;
};

} // namespace jorvale
