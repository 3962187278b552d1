/*
 * Checks that pc_block, which turns samples into prediction residuals, and unpc_block, which turns
 * them back, are exact inverses. Both adapt the coefficients in place while they run, so each gets
 * its own copy of the same starting set, and the copies must agree at the end. Further tests pin
 * down blocks shorter than the predictor and the two orders that work without coefficients.
 */
#include "Codecs/ALAC/ALACPredictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace jorvale::alac {
namespace {

struct PredictorCase {
    std::uint32_t order;
    std::uint32_t chanBits;
    std::uint32_t denShift;
};

// Values fill the signed range of the given width. The smooth form is a sine at 90 percent with
// noise of about 1/512 of full scale: at 16 bits, a peak of 29490 with noise from -64 to 63.
std::vector<std::int32_t> signal(std::size_t count, std::uint32_t bits, std::uint32_t seed, bool smooth) {
    std::mt19937 generator(seed);
    // Computed in 64 bits because widths go up to 32, where the range no longer leaves headroom in
    // an int.
    const std::int64_t high = (std::int64_t{1} << (bits - 1)) - 1;
    std::uniform_int_distribution<std::int64_t> distribution(-high - 1, high);
    std::vector<std::int32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t value = smooth ? std::llround(0.9 * double(high) * std::sin(0.05 * double(i))) + distribution(generator) / 512
                                    : distribution(generator);
        out[i] = static_cast<std::int32_t>(std::max(-high - 1, std::min(high, value)));
    }
    return out;
}

// Encoder and decoder adapt identically, so decoding the residuals restores every sample and ends
// with the same coefficients, for every order and width, smooth or random (whose sums wrap).
TEST(ALACPredictor, ResidualsRestoreSamplesForEveryOrder) {
    const PredictorCase cases[] = {
        {0, 16, 9},  {1, 16, 9},  {2, 17, 9},  {4, 16, 9},  {4, 17, 9}, {4, 25, 9}, {8, 17, 9},
        {8, 25, 12}, {17, 16, 5}, {30, 17, 15}, {31, 16, 0}, {31, 17, 9}, {4, 32, 9}, {5, 24, 1},
    };
    for (const auto& c : cases) {
        for (bool smooth : {true, false}) {
            SCOPED_TRACE(testing::Message() << "order " << c.order << ", " << c.chanBits << " bits, smooth " << smooth);
            const auto samples = signal(1440, c.chanBits, c.order * 31 + c.chanBits, smooth);
            std::vector<std::int16_t> start(31);
            for (std::size_t k = 0; k < start.size(); ++k) {
                start[k] = static_cast<std::int16_t>(k == 0 ? 1024 : (k == 1 ? -512 : 37 * int(k) - 300));
            }
            auto encoderCoefs = start;
            auto decoderCoefs = start;
            std::vector<std::int32_t> residual(samples.size());
            std::vector<std::int32_t> restored(samples.size(), 99);
            pc_block(samples.data(), residual.data(), static_cast<std::uint32_t>(samples.size()), encoderCoefs.data(),
                     c.order, c.chanBits, c.denShift);
            for (std::int32_t r : residual) {
                // A residual wider than the channel would change under sign extension at that
                // width.
                ASSERT_EQ(signExtend(static_cast<std::uint32_t>(r), c.chanBits), r) << "residuals fit the channel";
            }
            unpc_block(residual.data(), restored.data(), static_cast<std::uint32_t>(samples.size()), decoderCoefs.data(),
                       c.order, c.chanBits, c.denShift);
            EXPECT_EQ(restored, samples);
            EXPECT_EQ(encoderCoefs, decoderCoefs);
        }
    }
}

TEST(ALACPredictor, ShortBlocksAndOrderBeyondTheBlock) {
    for (std::uint32_t count : {1u, 2u, 3u, 5u}) {
        // With order 8 even the longest block ends before a full prediction history exists, so
        // only the start-up path runs.
        std::vector<std::int32_t> samples = {100, -200, 300, -400, 500};
        samples.resize(count);
        std::vector<std::int16_t> coefs(8, 64);
        auto decoderCoefs = coefs;
        std::vector<std::int32_t> residual(count), restored(count);
        pc_block(samples.data(), residual.data(), count, coefs.data(), 8, 16, 9);
        unpc_block(residual.data(), restored.data(), count, decoderCoefs.data(), 8, 16, 9);
        EXPECT_EQ(restored, samples) << count;
    }
}

TEST(ALACPredictor, FirstDifferencesAndVerbatim) {
    const std::vector<std::int32_t> samples = {5, 7, 4, -32768, 32767, 0};
    std::vector<std::int32_t> residual(samples.size());
    // Order 31 stores plain differences and order 0 copies the samples; neither needs
    // coefficients, hence the null pointer. The largest step, 32767 - (-32768) = 65535, just fits
    // in 17 signed bits.
    pc_block(samples.data(), residual.data(), 6, nullptr, 31, 17, 0);
    EXPECT_EQ(residual, (std::vector<std::int32_t>{5, 2, -3, -32772, 65535, -32767}));
    pc_block(samples.data(), residual.data(), 6, nullptr, 0, 17, 0);
    EXPECT_EQ(residual, samples);
    // Differences wrap at the channel width: 16 bits here.
    pc_block(samples.data(), residual.data(), 6, nullptr, 31, 16, 0);
    // At 16 bits 65535 wraps to -1. Decoding adds it to -32768 and wraps again, back to 32767.
    EXPECT_EQ(residual[4], -1);
    std::vector<std::int32_t> restored(6);
    unpc_block(residual.data(), restored.data(), 6, nullptr, 31, 16, 0);
    EXPECT_EQ(restored, samples);
}

}  // namespace
}  // namespace jorvale::alac
