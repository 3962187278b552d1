#pragma once
// The ALAC specific configuration ("magic cookie"): 24 big-endian bytes that a decoder needs before
// the first frame.

#include <array>
#include <cstdint>
#include <optional>

namespace jorvale::alac {

struct ALACMagicCookie {
    static constexpr std::uint32_t kSize = 24;

    std::uint32_t frameLength = 0;
    std::uint8_t compatibleVersion = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t pb = 0;   // Rice mean weight
    std::uint8_t mb = 0;   // Rice initial mean
    std::uint8_t kb = 0;   // Rice parameter limit
    std::uint8_t numChannels = 0;
    std::uint16_t maxRun = 0;
    std::uint32_t maxFrameBytes = 0;
    std::uint32_t avgBitRate = 0;
    std::uint32_t sampleRate = 0;

    std::array<std::uint8_t, kSize> encoded() const;
    // None when fewer than 24 bytes are given; the fields are not judged here.
    static std::optional<ALACMagicCookie> parse(const std::uint8_t* bytes, std::uint32_t size);

    bool operator==(const ALACMagicCookie&) const = default;
};

}  // namespace jorvale::alac
