#pragma once
// Stream descriptions, status codes and element tags shared by the ALAC encoder and decoder.

#include <cstdint>

namespace jorvale::alac {

enum class ALACStatus : std::int32_t {
    noError = 0,
    paramError = -50,
    memFullError = -108,
    unsupportedFormat = -1000,
    badBitstream = -1001,
    bufferTooSmall = -1002,
};

enum class ALACFormatKind : std::uint8_t { linearPCM, alac };

// Flags of linear PCM and of ALAC streams.
inline constexpr std::uint32_t kALACPCMFlagSignedInteger = 1u << 2;
inline constexpr std::uint32_t kALACPCMFlagPacked = 1u << 3;
inline constexpr std::uint32_t kALACPCMFlagBigEndian = 1u << 1;
inline constexpr std::uint32_t kALACFlag16BitSource = 1;
inline constexpr std::uint32_t kALACFlag20BitSource = 2;
inline constexpr std::uint32_t kALACFlag24BitSource = 3;
inline constexpr std::uint32_t kALACFlag32BitSource = 4;

struct ALACStreamFormat {
    ALACFormatKind kind = ALACFormatKind::linearPCM;
    std::uint32_t sampleRate = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

// Syntax element tags (3 bits) that open every element of a frame.
enum class ALACElement : std::uint32_t {
    singleChannel = 0,
    channelPair = 1,
    coupling = 2,
    lowFrequency = 3,
    data = 4,
    programConfig = 5,
    fill = 6,
    end = 7,
};

inline constexpr std::uint32_t kALACMaxChannels = 2;
inline constexpr std::uint32_t kALACMaxFrameLength = 16384;

}  // namespace jorvale::alac
