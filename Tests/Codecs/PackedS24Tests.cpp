/*
 * Pins the bit layout of 24-bit ALAC escape frames by writing small frames, checking chosen bytes
 * and reading the samples back as integers and floats. One valid mono frame is then altered in
 * single places, and the recogniser must reject each variant. A shared helper sizes and fills the
 * frames; packed little-endian reading is checked on its own.
 */
#include "Codecs/AppleALAC/PackedS24.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale::alac {
namespace {

std::vector<std::uint8_t> escapeFrame(std::uint32_t channels, std::uint32_t block, std::uint32_t frames,
                                      const std::vector<std::int32_t>& samples) {
    // Sized for the whole block rather than for the frames supplied, so a short block still yields
    // a full-length escape frame.
    std::vector<std::uint8_t> out(PackedS24::escapeFrameBytes(block * channels), 0);
    PackedS24::writeEscape(out.data(), channels, block, frames, [&](std::uint32_t i) { return samples[i]; });
    return out;
}

TEST(PackedS24, EscapeFrameBitsAndSamples) {
    const std::vector<std::int32_t> samples = {PackedS24::kMinSample, PackedS24::kMaxSample, -1, 1};
    const auto frame = escapeFrame(2, 3, 2, samples);
    // 23 header bits, 6 samples of 24 bits and a 3-bit end tag make 170 bits, which round up to 22
    // bytes.
    ASSERT_EQ(frame.size(), 22u);
    // 0x20 0x00, then 0x02 with the sign bit of -8388608, then its remaining 23 bits (all zero).
    EXPECT_EQ(frame[0], 0x20);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(frame[2], 0x03);
    EXPECT_EQ(frame[3], 0x00);
    EXPECT_EQ(frame[4], 0x00);
    EXPECT_EQ(frame[5], 0x00);  // last 7 bits of the first sample, then the sign bit 0 of 8388607
    // The end tag starts at bit 23 + 144 = 167, the lowest bit of byte 20; its other two bits open
    // byte 21, giving 0xC0.
    EXPECT_EQ(frame[20] & 0x01, 1);
    EXPECT_EQ(frame[21], 0xC0);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(PackedS24::escapeSample(frame.data(), i), samples[i]) << i;
    }
    // Only two of the block's three frames were supplied, so samples 4 and 5 are padding and must
    // read as zero.
    EXPECT_EQ(PackedS24::escapeSample(frame.data(), 4), 0);
    EXPECT_EQ(PackedS24::escapeSample(frame.data(), 5), 0);
    EXPECT_TRUE(PackedS24::isEscapeFrame(frame.data(), 22, 2, 3));
    float decoded[4];
    PackedS24::decodeEscape(frame.data(), 4, decoded);
    // Floats are the samples divided by 2^23, so only the negative end reaches full scale.
    EXPECT_EQ(decoded[0], -1.0f);
    EXPECT_EQ(decoded[1], 8388607.0f / 8388608.0f);
    EXPECT_EQ(decoded[2], -1.0f / 8388608.0f);
}

struct ShapeCase {
    const char* name;
    std::size_t index;  // byte to change; SIZE_MAX changes the length instead
    std::uint8_t value;
};

TEST(PackedS24, RecognisesOnlyTheExactEscapeShape) {
    const auto frame = escapeFrame(1, 4, 4, {5, -5, 7, -7});
    ASSERT_TRUE(PackedS24::isEscapeFrame(frame.data(), 16, 1, 4));
    const ShapeCase cases[] = {
        {"stereo tag in a mono frame", 0, 0x20}, {"instance bits", 0, 0x01},   {"reserved bits", 1, 0x10},
        {"compressed", 2, 0x00},                 {"partial frame", 2, 0x12},   {"shifted bytes", 2, 0x06},
        {"no end tag bit", 14, 0x00},            {"last byte", 15, 0xC1},
    };
    for (const auto& c : cases) {
        auto copy = frame;
        // Byte 14 also holds the last 7 bits of the fourth sample, so only its lowest bit, the
        // first of the end tag, is cleared; the row's value is not used.
        copy[c.index] = c.index == 14 ? static_cast<std::uint8_t>(copy[14] & 0xFE) : c.value;
        EXPECT_FALSE(PackedS24::isEscapeFrame(copy.data(), 16, 1, 4)) << c.name;
    }
    EXPECT_FALSE(PackedS24::isEscapeFrame(frame.data(), 15, 1, 4));
    // Longer than the block's escape frame, though its last two bytes look like an escape frame's end.
    auto longer = frame;
    longer[15] = 0xC1;
    longer.push_back(0xC0);
    EXPECT_FALSE(PackedS24::isEscapeFrame(longer.data(), 17, 1, 4));
    EXPECT_FALSE(PackedS24::isEscapeFrame(frame.data(), 16, 2, 4));
    EXPECT_FALSE(PackedS24::isEscapeFrame(nullptr, 16, 1, 4));
}

TEST(PackedS24, ReadsLittleEndianPackedSamples) {
    const std::uint8_t pcm[] = {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80};
    EXPECT_EQ(PackedS24::readLE(pcm, 0), 0x030201);
    EXPECT_EQ(PackedS24::readLE(pcm, 1), -1);
    // Bytes 00 00 80 have the top bit of the 24 set, so the result must be sign-extended to
    // -8388608.
    EXPECT_EQ(PackedS24::readLE(pcm, 2), PackedS24::kMinSample);
}

}  // namespace
}  // namespace jorvale::alac
