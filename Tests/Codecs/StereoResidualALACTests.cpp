/*
 * Feeds 1280-frame stereo escape packets to the residual coder, which rewrites a packet in place
 * and returns its new length, or leaves it alone when coding would not pay. The tests build
 * interleaved samples, wrap them in an escape frame, run the replacement and then inspect the
 * statistics kept for mid and side. Decoding the result with the ALAC decoder must give back the
 * exact samples, whether or not the packet was replaced. Boundary cases pin the 17-bit limit on
 * side differences and the estimated cost at which the escape frame stays.
 */
#include "Codecs/AppleALAC/StereoResidualALAC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "Codecs/ALAC/ALACBitReader.h"
#include "Codecs/ALAC/ALACDecoder.h"
#include "Codecs/AppleALAC/PackedS24.h"
#include "Tests/Support/TestSignals.h"

namespace jorvale::alac {
namespace {

// Expects 2560 interleaved samples, left before right, because the callback indexes the vector
// without a bounds check.
std::vector<std::uint8_t> escapeOf(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> frame(StereoResidualALAC::kEscapeBytes, 0);
    PackedS24::writeEscape(frame.data(), 2, 1280, 1280, [&](std::uint32_t i) { return samples[i]; });
    return frame;
}

std::vector<std::int32_t> decode(const std::vector<std::uint8_t>& frame, std::uint32_t length) {
    ALACMagicCookie cookie;
    cookie.frameLength = 1280;
    cookie.bitDepth = 24;
    // These three tune ALAC's adaptive Golomb coding and reach the decoder through the cookie, so
    // they must agree with what the encoder used or the samples will not come back.
    cookie.pb = 40;
    cookie.mb = 10;
    cookie.kb = 14;
    cookie.numChannels = 2;
    cookie.maxRun = 255;
    cookie.sampleRate = 48000;
    const auto bytes = cookie.encoded();
    ALACDecoder decoder;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_EQ(decoder.Init(bytes.data(), 24), ALACStatus::noError);
    // The vector keeps its escape size after a replacement, so the reader is limited to the
    // packet's returned length, not frame.size().
    ALACBitReader bits(frame.data(), length);
    std::vector<std::uint8_t> pcm(1280 * 6);
    std::uint32_t frames = 0;
    EXPECT_EQ(decoder.Decode(&bits, pcm.data(), 1280, 2, &frames), ALACStatus::noError);
    EXPECT_EQ(frames, 1280u);
    return testsignals::unpackS24(pcm.data(), 2560);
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
    const auto noise = testsignals::whiteNoise(1280, 2, testsignals::kMax24, 77);
    const auto quietNoise = testsignals::whiteNoise(1280, 2, 1500, 78);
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
             // The upper 16 bits of side swing between 65535 and -65535, a jump of 131070, while
             // mid stays at -1. Mid therefore gains from differences although side cannot use
             // them.
             return c == 0 ? (k % 2 ? testsignals::kMax24 : testsignals::kMin24) : (k % 2 ? testsignals::kMin24 : testsignals::kMax24);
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
            // Differences are chosen only when their sum is below three quarters of the plain
            // magnitudes. The comparison is strict, so silence, with 0 < 0, counts as not using
            // them.
            EXPECT_EQ(residual.mid().fits && 4 * residual.mid().differenceSum < 3 * residual.mid().absoluteSum,
                      c.midDifferences)
                << c.name;
            EXPECT_EQ(frame[0], 0x20) << c.name;
        } else {
            EXPECT_EQ(frame, escapeOf(samples)) << c.name << ": the escape frame is untouched";
        }
        // Runs for kept escape frames too, so both outcomes must decode to the same input.
        EXPECT_EQ(decode(frame, length), samples) << c.name;
    }
}

TEST(StereoResidualALAC, LeavesOtherLengthsAlone) {
    StereoResidualALAC residual;
    // One byte over the escape size, so that the 7685-byte call stays inside the buffer.
    std::vector<std::uint8_t> frame(StereoResidualALAC::kEscapeBytes + 1, 0);
    EXPECT_EQ(residual.replaceEscapePacket(frame.data(), 7685), 7685u);
    EXPECT_EQ(residual.replaceEscapePacket(frame.data(), 7683), 7683u);
    // A null packet of the right length must come back with its length unchanged.
    EXPECT_EQ(residual.replaceEscapePacket(nullptr, 7684), 7684u);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; }));
}


// Left and right sample of a frame from its upper 16 bits (l, r) and a low byte.
std::int32_t sampleOf(std::int32_t upper, std::int32_t low) { return upper * 256 + low; }

struct DifferenceBoundCase {
    const char* name;
    std::int32_t firstLeft, firstRight;  // upper 16 bits of frame 0; every later frame is (32767, -32768) or its mirror
    // When set, later frames have side -65535 instead of 65535, which tests the negative end of
    // the range.
    bool mirrored;
    bool sideFits;
};

// A signed 17-bit difference spans -65536 to 65535. Frame 0 sets the starting side: (0, 1) gives
// -1, and the step to 65535 is 65536, one too many; mirrored (1, 0) gives 1, and the step to
// -65535 is -65536, which just fits. From frame 1 on side is constant, so no later difference can
// affect the result.
TEST(StereoResidualALAC, SideDifferencesFitOnlyWithinSeventeenBits) {
    // Frame 1 jumps to side = +-65535; the jump from frame 0 is the first difference that decides.
    const DifferenceBoundCase cases[] = {
        {"difference 65535", 0, 0, false, true},
        {"difference 65536", 0, 1, false, false},
        {"difference -65536", 1, 0, true, true},
        {"difference -65537", 2, 0, true, false},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> samples(2560);
        for (std::uint32_t k = 0; k < 1280; ++k) {
            const std::int32_t l = k == 0 ? c.firstLeft : (c.mirrored ? -32768 : 32767);
            const std::int32_t r = k == 0 ? c.firstRight : (c.mirrored ? 32767 : -32768);
            // The low bytes differ between the channels, so swapped or lost low bytes would show
            // up after decoding.
            samples[2 * k] = sampleOf(l, 0x5A);
            samples[2 * k + 1] = sampleOf(r, 0xA5);
        }
        auto frame = escapeOf(samples);
        StereoResidualALAC residual;
        const std::uint32_t length = residual.replaceEscapePacket(frame.data(), StereoResidualALAC::kEscapeBytes);
        EXPECT_EQ(residual.side().fits, c.sideFits) << c.name;
        EXPECT_TRUE(residual.mid().fits) << c.name;
        // The packet must shrink even where side differences do not fit, because side can still be
        // sent verbatim.
        ASSERT_LT(length, StereoResidualALAC::kEscapeBytes) << c.name;
        EXPECT_EQ(decode(frame, length), samples) << c.name;
    }
}

struct CostBoundCase {
    const char* name;
    std::int32_t mid;   // magnitude of mid, alternating in sign so that differences never pay
    std::int32_t side;  // magnitude of side, alternating likewise
    bool replaced;
};

TEST(StereoResidualALAC, KeepsEscapeFrameFromFortyFiveEstimatedBitsPerFrame) {
    // Estimated bits per frame: 16 low-byte bits + (floor(log2 mean) + 3) per channel.
    const CostBoundCase cases[] = {
        {"16 + 14 + 14 = 44 bits", 2048, 4095, true},
        {"16 + 14 + 15 = 45 bits", 2048, 4096, false},
        {"16 + 13 + 15 = 44 bits", 2047, 4096, true},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> samples(2560);
        for (std::uint32_t k = 0; k < 1280; ++k) {
            // Alternating signs make each step twice the magnitude, for example 2048 to -2048 is
            // 4096, so the difference sum is far above three quarters of the absolute sum.
            const std::int32_t sign = (k & 1) != 0 ? -1 : 1;
            const std::int32_t mid = sign * c.mid;
            const std::int32_t side = sign * c.side;
            // The standard unmixing, so that the encoder's split gives back exactly mid and side.
            const std::int32_t l = mid + side - (side >> 1);
            // With mid 2048 and side 4095, l is 2048 + 4095 - 2047 = 4096 and r is 1; splitting
            // again gives side 4095 and mid 1 + 2047 = 2048.
            const std::int32_t r = l - side;
            // Masking keeps the low byte within 0 to 255, so it never carries into the upper 16
            // bits that set mid and side.
            samples[2 * k] = sampleOf(l, static_cast<std::int32_t>(k & 0xFF));
            samples[2 * k + 1] = sampleOf(r, static_cast<std::int32_t>((k * 7) & 0xFF));
        }
        auto frame = escapeOf(samples);
        // Copied beforehand because the replacement writes into the same buffer.
        const auto original = frame;
        StereoResidualALAC residual;
        const std::uint32_t length = residual.replaceEscapePacket(frame.data(), StereoResidualALAC::kEscapeBytes);
        // Exact sums prove that the input has the intended mean, so the outcome below really tests
        // the cost bound.
        EXPECT_EQ(residual.mid().absoluteSum, 1280u * static_cast<std::uint64_t>(c.mid)) << c.name;
        EXPECT_EQ(residual.side().absoluteSum, 1280u * static_cast<std::uint64_t>(c.side)) << c.name;
        if (c.replaced) {
            ASSERT_LT(length, StereoResidualALAC::kEscapeBytes) << c.name;
            EXPECT_EQ(decode(frame, length), samples) << c.name;
        } else {
            // At 45 bits both the length and every byte must stay as they were.
            EXPECT_EQ(length, StereoResidualALAC::kEscapeBytes) << c.name;
            EXPECT_EQ(frame, original) << c.name;
        }
    }
}

}  // namespace
}  // namespace jorvale::alac
