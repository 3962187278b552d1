#include "Shared/Pipeline/AudioSpectrumAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace jorvale {
namespace {

// A sine centred on FFT bin `bin`, in every channel.
std::vector<float> sine(double amplitude, int bin, int channels = 1) {
    std::vector<float> samples(1024 * static_cast<std::size_t>(channels));
    for (std::size_t n = 0; n < 1024; ++n) {
        const float x = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * bin * double(n) / 1024.0));
        for (int c = 0; c < channels; ++c) samples[n * channels + c] = x;
    }
    return samples;
}

float expectedLevel(double amplitude) { return static_cast<float>((20.0 * std::log10(amplitude) + 60.0) / 48.0); }

TEST(AudioSpectrumAnalyzerTests, SineLevelsFollowTheirPeakAmplitude) {
    AudioSpectrumAnalyzer analyzer;
    // 48 kHz: bin 32 is 1,500 Hz, inside band 5 (1,000 … 1,700 Hz).
    struct Row {
        double amplitude;
        float level;
    };
    const Row rows[] = {
        {0.5, 1.0f},
        {0.25, 1.0f},  // −12 dBFS is the top of the scale
        {0.01, expectedLevel(0.01)},
        {0.002, expectedLevel(0.002)},
        {0.0005, 0.0f},  // below −60 dBFS
    };
    for (const Row& row : rows) {
        const auto levels = analyzer.levels(sine(row.amplitude, 32), 48'000, 1);
        ASSERT_EQ(levels.size(), 10u);
        EXPECT_NEAR(levels[5], row.level, 1e-3) << row.amplitude;
    }
    EXPECT_NEAR(expectedLevel(0.01), 0.4167f, 1e-3);
}

TEST(AudioSpectrumAnalyzerTests, SilenceAndNonFiniteSamplesGiveZeroEverywhere) {
    AudioSpectrumAnalyzer analyzer;
    EXPECT_EQ(analyzer.levels(std::vector<float>(1024, 0.0f), 48'000, 1), std::vector<float>(10, 0.0f));
    std::vector<float> broken(1024, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < broken.size(); i += 2) broken[i] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(analyzer.levels(broken, 48'000, 1), std::vector<float>(10, 0.0f));
}

TEST(AudioSpectrumAnalyzerTests, StereoWindowOfTheSameSineMatchesMono) {
    AudioSpectrumAnalyzer analyzer;
    for (double amplitude : {0.01, 0.003}) {
        const auto mono = analyzer.levels(sine(amplitude, 100), 48'000, 1);
        const auto stereo = analyzer.levels(sine(amplitude, 100, 2), 48'000, 2);
        ASSERT_EQ(mono.size(), stereo.size());
        for (std::size_t b = 0; b < mono.size(); ++b) EXPECT_NEAR(mono[b], stereo[b], 1e-4) << b;
    }
}

TEST(AudioSpectrumAnalyzerTests, BandEdgesFollowTheBinWidth) {
    AudioSpectrumAnalyzer analyzer;
    // 48 kHz bins are 46.875 Hz: the lowest band is bin 2 alone. A sine on bin 3 shows in band 1 and
    // reaches band 0 only through the Hann window's neighbouring bin, at half the amplitude.
    const auto levels = analyzer.levels(sine(0.01, 3), 48'000, 1);
    EXPECT_NEAR(levels[1], expectedLevel(0.01), 1e-3);
    EXPECT_NEAR(levels[0], expectedLevel(0.005), 1e-3);
    const auto onBin2 = analyzer.levels(sine(0.01, 2), 48'000, 1);
    EXPECT_NEAR(onBin2[0], expectedLevel(0.01), 1e-3);

    // At 8 kHz the two highest bands start at bin 640 and stay 0 even for loud noise.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    std::vector<float> loud(1024);
    for (float& x : loud) x = noise(random);
    const auto at8k = analyzer.levels(loud, 8'000, 1);
    EXPECT_EQ(at8k[8], 0.0f);
    EXPECT_EQ(at8k[9], 0.0f);
    EXPECT_GT(at8k[7], 0.5f);
    // No bins at all for a zero rate.
    EXPECT_EQ(analyzer.levels(loud, 0, 1), std::vector<float>(10, 0.0f));
}

TEST(AudioSpectrumAnalyzerTests, RefusesWindowsShorterThanOneFFT) {
    AudioSpectrumAnalyzer analyzer;
    EXPECT_TRUE(analyzer.levels(std::vector<float>(1023, 0.5f), 48'000, 1).empty());
    EXPECT_TRUE(analyzer.levels(std::vector<float>(2047, 0.5f), 48'000, 2).empty());
    EXPECT_TRUE(analyzer.levels(std::vector<float>(2048, 0.5f), 48'000, 0).empty());
}

} // namespace
} // namespace jorvale
