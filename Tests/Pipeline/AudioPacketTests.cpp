/*
 * Feeds hand-built byte buffers to AudioPacket::parse, which returns a packet or an empty
 * optional. The buffers come from microphonePacket(), and a test then damages a header byte, the
 * length or one sample. The header is big-endian and the samples are little-endian 32-bit floats,
 * so the helpers write the two parts in opposite byte order. A single bad field or sample refuses
 * the whole packet.
 */
#include "Shared/Protocol/AudioPacket.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace jorvale {
namespace {

// Writes a 32-byte header: magic (4), version (1), channel byte (1), frame count (2), session (8),
// sequence (4), rate (4) and sample index (8). Then come 4 bytes per frame. Sample i is i / 8192 −
// 0.25, which a float holds exactly, so tests can compare with ==.
std::vector<std::uint8_t> microphonePacket(std::uint16_t frames, std::uint32_t rate = 48'000,
                                           std::uint64_t sampleIndex = 960) {
    std::vector<std::uint8_t> bytes = {'J', 'V', 'L', 'E', 1, 1, static_cast<std::uint8_t>(frames >> 8),
                                       static_cast<std::uint8_t>(frames)};
    auto appendBE = [&](std::uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    appendBE(7, 8);       // session
    appendBE(3, 4);       // sequence
    appendBE(rate, 4);
    appendBE(sampleIndex, 8);
    for (std::uint16_t i = 0; i < frames; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(i) / 8192.0f - 0.25f);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return bytes;
}

// Takes raw bits instead of a float so that NaN payloads and the sign of zero reach the buffer
// unchanged. Sample data starts after the 32 header bytes.
void setSample(std::vector<std::uint8_t>& bytes, std::size_t index, std::uint32_t bits) {
    for (int b = 0; b < 4; ++b) bytes[32 + 4 * index + b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

TEST(AudioPacketTests, ParsesHeaderBigEndianAndSamplesLittleEndian) {
    auto bytes = microphonePacket(2);
    // Little-endian 0x3F800000, which is 1.0f; read in the header's byte order it would be a tiny
    // subnormal.
    bytes[32] = 0x00; bytes[33] = 0x00; bytes[34] = 0x80; bytes[35] = 0x3F;
    const auto packet = AudioPacket::parse(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->session, 7u);
    EXPECT_EQ(packet->sequence, 3u);
    EXPECT_EQ(packet->sampleRate, 48'000u);
    EXPECT_EQ(packet->sampleIndex, 960u);
    ASSERT_EQ(packet->samples.size(), 2u);
    EXPECT_EQ(packet->samples[0], 1.0f);
    EXPECT_EQ(packet->samples[1], 1.0f / 8192.0f - 0.25f);
}

TEST(AudioPacketTests, FrameCountAndLengthBounds) {
    // 32 header bytes + 4 × 4,096 sample bytes.
    EXPECT_EQ(microphonePacket(4'096).size(), 16'416u);
    EXPECT_TRUE(AudioPacket::parse(microphonePacket(4'096)));
    EXPECT_TRUE(AudioPacket::parse(microphonePacket(1)));
    for (std::uint16_t frames : {std::uint16_t{0}, std::uint16_t{4'097}}) {
        auto bytes = microphonePacket(frames);
        EXPECT_FALSE(AudioPacket::parse(bytes)) << frames;
        // Whatever the length: the count itself is refused.
        bytes.resize(32 + 4 * 4'096);
        EXPECT_FALSE(AudioPacket::parse(bytes)) << frames;
    }
    // 16 frames need exactly 32 + 64 = 96 bytes, so 97 and 95 are both refused. The last case, 31
    // bytes, does not even hold a header.
    auto longer = microphonePacket(16);
    longer.push_back(0);
    EXPECT_FALSE(AudioPacket::parse(longer));
    auto shorter = microphonePacket(16);
    shorter.pop_back();
    EXPECT_FALSE(AudioPacket::parse(shorter));
    EXPECT_FALSE(AudioPacket::parse(std::span(shorter).first(31)));
}

TEST(AudioPacketTests, RefusesOtherHeadersRatesAndOverflowingIndexes) {
    struct Row {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    const Row rows[] = {
        {"magic", 1, 'X'},
        {"version 2 (speaker PCM)", 4, 2},
        {"version 3 (ALAC)", 4, 3},
        {"channel byte 2", 5, 2},
        {"channel byte 0", 5, 0},
    };
    for (const Row& row : rows) {
        auto bytes = microphonePacket(16);
        bytes[row.offset] = row.value;
        EXPECT_FALSE(AudioPacket::parse(bytes)) << row.name;
    }
    EXPECT_FALSE(AudioPacket::parse(microphonePacket(16, 32'000)));
    EXPECT_TRUE(AudioPacket::parse(microphonePacket(16, 44'100)));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Index plus frame count must fit in 64 bits. With 16 frames, max − 16 ends exactly at max and
    // passes, while max − 15 would wrap to 0.
    EXPECT_FALSE(AudioPacket::parse(microphonePacket(16, 48'000, max - 9)));
    EXPECT_TRUE(AudioPacket::parse(microphonePacket(16, 48'000, max - 16)));
    EXPECT_FALSE(AudioPacket::parse(microphonePacket(16, 48'000, max - 15)));
}

TEST(AudioPacketTests, NonFiniteSamplesRefuseThePacketOthersPassUnchanged) {
    // Two NaNs, one of them negative with a payload, then plus and minus infinity: the exponent
    // bits are all ones in each.
    const std::uint32_t refused[] = {0x7FC0'0000u, 0xFFC0'0001u, 0x7F80'0000u, 0xFF80'0000u};
    for (std::uint32_t bits : refused) {
        // First, middle and last sample, so the check has to cover the whole payload.
        for (std::size_t index : {0u, 7u, 15u}) {
            auto bytes = microphonePacket(16);
            setSample(bytes, index, bits);
            EXPECT_FALSE(AudioPacket::parse(bytes)) << std::hex << bits << " at " << index;
        }
    }
    const std::uint32_t kept[] = {0x8000'0000u /* −0 */, 0x0000'0001u /* subnormal */, 0x807F'FFFFu, 0x7F7F'FFFFu};
    for (std::uint32_t bits : kept) {
        auto bytes = microphonePacket(16);
        setSample(bytes, 5, bits);
        const auto packet = AudioPacket::parse(bytes);
        ASSERT_TRUE(packet) << std::hex << bits;
        // Compares bits because −0 == 0 as floats, which would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(packet->samples[5]), bits);
    }
}

TEST(AudioPacketTests, ParsesFromASliceOfALargerBuffer) {
    auto bytes = microphonePacket(8);
    // The 5 leading bytes put the samples at offset 37, not a multiple of 4, so the parser cannot
    // rely on aligned data or on the buffer's own start.
    std::vector<std::uint8_t> buffer(5, 0xEE);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(AudioPacket::parse(std::span(buffer).subspan(5)), AudioPacket::parse(bytes));
}

} // namespace
} // namespace jorvale
