/*
 * Turns interleaved PCM into band levels: each channel is windowed and transformed, the bin powers
 * of a stereo pair are added, and the strongest bin of each band is mapped from decibels to a
 * level. The constructor prepares the FFT plan, the Hann window and its scale once. The scratch
 * buffers are overwritten by each call to levels.
 */
#include "Shared/Pipeline/AudioSpectrumAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <kissfft/kiss_fftr.h>

namespace jorvale {

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "kissfft must be built for float");

AudioSpectrumAnalyzer::AudioSpectrumAnalyzer()
    : setup_(kiss_fftr_alloc(static_cast<int>(kSize), 0, nullptr, nullptr)),
      hann_(kSize),
      windowed_(kSize),
      spectrum_(2 * (kSize / 2 + 1)),
      powers_(kSize / 2),
      secondChannelPowers_(kSize / 2) {
    double sum = 0;
    for (std::size_t n = 0; n < kSize; ++n) {
        hann_[n] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(n) / double(kSize))));
        sum += hann_[n];
    }
    // Dividing by the window's sum matches the doubled transform used below: a full-scale sine
    // centred on a bin has a plain magnitude of half the sum, so twice that times scale_ is 1, or
    // 0 dB.
    scale_ = static_cast<float>(1.0 / sum);
}

AudioSpectrumAnalyzer::~AudioSpectrumAnalyzer() { kiss_fftr_free(setup_); }

// Needs a non-null setup_ and kSize full frames; levels checks both before it calls this.
void AudioSpectrumAnalyzer::powerSpectrum(std::span<const float> samples, int channels, int channel,
                                          std::vector<float>& into) {
    for (std::size_t f = 0; f < kSize; ++f) {
        const float x = samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
        windowed_[f] = std::isfinite(x) ? x * hann_[f] : 0.0f;
    }
    auto* bins = reinterpret_cast<kiss_fft_cpx*>(spectrum_.data());
    kiss_fftr(setup_, windowed_.data(), bins);
    // The level scale was set for a packed real FFT whose outputs are twice the plain transform
    // (and whose element 0 carries DC and Nyquist together); KissFFT returns the plain transform.
    for (std::size_t k = 1; k < kSize / 2; ++k) {
        const float re = 2 * bins[k].r;
        const float im = 2 * bins[k].i;
        into[k] = re * re + im * im;
    }
    const float dc = 2 * bins[0].r;
    const float nyquist = 2 * bins[kSize / 2].r;
    into[0] = dc * dc + nyquist * nyquist;
}

std::vector<float> AudioSpectrumAnalyzer::levels(std::span<const float> samples, std::uint32_t rateHz, int channels) {
    if (setup_ == nullptr || channels < 1 || samples.size() < kSize * static_cast<std::size_t>(channels)) {
        return {};
    }
    powerSpectrum(samples, channels, 0, powers_);
    if (channels == 2) {
        powerSpectrum(samples, channels, 1, secondChannelPowers_);
        for (std::size_t k = 0; k < powers_.size(); ++k) {
            powers_[k] += secondChannelPowers_[k];
        }
    }
    const float binWidth = static_cast<float>(rateHz) / static_cast<float>(kSize);
    const float channelScale = std::sqrt(static_cast<float>(channels));
    std::vector<float> result(kBandEdgesHz.size() - 1, 0.0f);
    for (std::size_t b = 0; b + 1 < kBandEdgesHz.size(); ++b) {
        // Clamp in floating point first: a zero rate makes the bin index infinite.
        const auto binAt = [binWidth](float hz) {
            const float bin = std::ceil(hz / binWidth);
            return static_cast<std::size_t>(std::clamp(bin, 0.0f, float(kSize / 2)));
        };
        // Bin 0 carries DC and Nyquist, so bands start at bin 1. At 48,000 Hz a bin is 46.875 Hz
        // wide, and the 60 to 120 Hz band runs from ceil(1.28) = 2 up to, but not including,
        // ceil(2.56) = 3.
        const std::size_t first = std::max<std::size_t>(1, binAt(kBandEdgesHz[b]));
        const std::size_t end = std::min<std::size_t>(kSize / 2, binAt(kBandEdgesHz[b + 1]));
        // A band above half the sample rate has no bins and keeps level 0.
        if (first >= end) {
            continue;
        }
        const float peakPower = *std::max_element(powers_.begin() + first, powers_.begin() + end);
        // Dividing by the root of the channel count averages the summed power, so two identical
        // channels read the same as one.
        const float amplitude = std::sqrt(peakPower) * scale_ / channelScale;
        // The floor of 0.001 is −60 dB and keeps silence from reaching log10(0). The next step
        // maps −36 dB, for example, to 24 / 48 = 0.5.
        const float decibels = 20.0f * std::log10(std::max(amplitude, 0.001f));
        const float level = (decibels + 60.0f) / 48.0f;
        result[b] = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
    }
    return result;
}

} // namespace jorvale
