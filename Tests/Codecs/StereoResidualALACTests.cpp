#include "Codecs/AppleALAC/StereoResidualALAC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "Codecs/ALAC/ALACBitReader.h"
#include "Codecs/ALAC/ALACDecoder.h"
#include "Codecs/AppleALAC/PackedS24.h"
#include "Tests/Codecs/CodecTestSignals.h"

namespace jorvale::alac {
namespace {

std::vector<std::uint8_t> escapeOf(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> frame(StereoResidualALAC::kEscapeBytes, 0);
    PackedS24::writeEscape(frame.data(), 2, 1280, 1280, [&](std::uint32_t i) { return samples[i]; });
    return frame;
}

std::vector<std::int32_t> decode(const std::vector<std::uint8_t>& frame, std::uint32_t length) {
    ALACMagicCookie cookie;
    cookie.frameLength = 1280;
    cookie.bitDepth = 24;
    cookie.pb = 40;
    cookie.mb = 10;
    cookie.kb = 14;
    cookie.numChannels = 2;
    cookie.maxRun = 255;
    cookie.sampleRate = 48000;
    const auto bytes = cookie.encoded();
    ALACDecoder decoder;
    EXPECT_EQ(decoder.Init(bytes.data(), 24), ALACStatus::noError);
    ALACBitReader bits(frame.data(), length);
    std::vector<std::uint8_t> pcm(1280 * 6);
    std::uint32_t frames = 0;
    EXPECT_EQ(decoder.Decode(&bits, pcm.data(), 1280, 2, &frames), ALACStatus::noError);
    EXPECT_EQ(frames, 1280u);
    return codectest::unpackS24(pcm.data(), 2560);
}

struct ResidualCase {
    const char* name;
    std::function<std::int32_t(std::uint32_t frame, std::uint32_t channel)> sample;
    bool replaced;
    bool midDifferences;
    bool sideDifferences;
    bool sideFits;
};

TEST(StereoResidualALAC, ChoosesFormPerChannelAndRestoresSamples) {
    const auto noise = codectest::whiteNoise(1280, 2, codectest::kMax24, 77);
    const auto quietNoise = codectest::whiteNoise(1280, 2, 1500, 78);
    const ResidualCase cases[] = {
        {"silence", [](std::uint32_t, std::uint32_t) { return 0; }, true, false, false, true},
        {"identical smooth tone: differences for mid, side all zero",
         [](std::uint32_t k, std::uint32_t) {
             return static_cast<std::int32_t>(std::lround(2000000.0 * std::sin(2 * M_PI * 300.0 * k / 48000.0)));
         },
         true, true, false, true},
        {"quiet noise is sent verbatim", [&](std::uint32_t k, std::uint32_t c) { return quietNoise[2 * k + c]; }, true,
         false, false, true},
        {"full-scale noise keeps the escape frame", [&](std::uint32_t k, std::uint32_t c) { return noise[2 * k + c]; },
         false, false, false, false},
        {"side jumps beyond 17 bits forbid its differences; the full-range side goes verbatim",
         [](std::uint32_t k, std::uint32_t c) {
             return c == 0 ? (k % 2 ? codectest::kMax24 : codectest::kMin24) : (k % 2 ? codectest::kMin24 : codectest::kMax24);
         },
         true, true, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> samples(2560);
        for (std::uint32_t k = 0; k < 1280; ++k) {
            samples[2 * k] = c.sample(k, 0);
            samples[2 * k + 1] = c.sample(k, 1);
        }
        auto frame = escapeOf(samples);
        StereoResidualALAC residual;
        const std::uint32_t length = residual.replaceEscapePacket(frame.data(), StereoResidualALAC::kEscapeBytes);
        EXPECT_EQ(length < StereoResidualALAC::kEscapeBytes, c.replaced) << c.name << ": " << length;
        EXPECT_EQ(residual.side().fits, c.sideFits) << c.name;
        if (c.replaced) {
            EXPECT_EQ(residual.mid().fits && 4 * residual.mid().differenceSum < 3 * residual.mid().absoluteSum,
                      c.midDifferences)
                << c.name;
            EXPECT_EQ(frame[0], 0x20) << c.name;
        } else {
            EXPECT_EQ(frame, escapeOf(samples)) << c.name << ": the escape frame is untouched";
        }
        EXPECT_EQ(decode(frame, length), samples) << c.name;
    }
}

TEST(StereoResidualALAC, LeavesOtherLengthsAlone) {
    StereoResidualALAC residual;
    std::vector<std::uint8_t> frame(StereoResidualALAC::kEscapeBytes + 1, 0);
    EXPECT_EQ(residual.replaceEscapePacket(frame.data(), 7685), 7685u);
    EXPECT_EQ(residual.replaceEscapePacket(frame.data(), 7683), 7683u);
    EXPECT_EQ(residual.replaceEscapePacket(nullptr, 7684), 7684u);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace jorvale::alac
