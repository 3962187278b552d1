#pragma once
// Test signals of the codec tests and benchmarks: integer 24-bit samples, interleaved, and their packed and
// float forms.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace jorvale::testsignals {

inline constexpr std::int32_t kMax24 = 8388607;
inline constexpr std::int32_t kMin24 = -8388608;

// A logarithmic sweep from 20 Hz to 20 kHz at the given peak, the right channel a quarter period late.
inline std::vector<std::int32_t> sineSweep(std::uint32_t frames, std::uint32_t channels, std::uint32_t rate,
                                           double peak = 0.9) {
    std::vector<std::int32_t> out(std::size_t{frames} * channels);
    const double duration = double(frames) / rate;
    const double ratio = std::log(20000.0 / 20.0);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double phase = 2 * M_PI * 20.0 * duration / ratio * (std::exp(t / duration * ratio) - 1);
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[std::size_t{i} * channels + c] =
                static_cast<std::int32_t>(std::lround(peak * kMax24 * std::sin(phase - c * M_PI / 2)));
        }
    }
    return out;
}

// Uniform white noise over [-amplitude, amplitude], independent per channel.
inline std::vector<std::int32_t> whiteNoise(std::uint32_t frames, std::uint32_t channels, std::int32_t amplitude,
                                            std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::int32_t> distribution(amplitude == kMax24 ? kMin24 : -amplitude, amplitude);
    std::vector<std::int32_t> out(std::size_t{frames} * channels);
    for (auto& sample : out) {
        sample = distribution(generator);
    }
    return out;
}

// Speech-like audio: voiced syllables of 120 to 300 ms, each a harmonic series on a gliding fundamental
// (90 to 240 Hz, harmonics falling off as 1/k above a formant-like bump near 700 Hz) under a raised-cosine
// envelope that peaks at `peak`, with 40 to 120 ms pauses between them, all over Gaussian noise at -40 dBFS
// RMS. The right channel is the left a little later and softer, as from a second microphone.
inline std::vector<std::int32_t> speechLike(std::uint32_t frames, std::uint32_t channels, std::uint32_t rate,
                                            std::uint32_t seed = 1, double peak = 0.5) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, kMax24 * 0.01);  // -40 dBFS
    std::vector<double> voice(frames, 0.0);
    std::uint32_t at = 0;
    while (at < frames) {
        const auto length = static_cast<std::uint32_t>(rate * (0.12 + 0.18 * unit(generator)));
        const double f0 = 90.0 + 150.0 * unit(generator);
        const double glide = (unit(generator) - 0.5) * 0.4;  // up to +-20 % over the syllable
        double phase = 0;
        for (std::uint32_t i = 0; i < length && at + i < frames; ++i) {
            const double position = double(i) / length;
            const double envelope = 0.5 - 0.5 * std::cos(2 * M_PI * position);
            const double frequency = f0 * (1.0 + glide * position);
            phase += 2 * M_PI * frequency / rate;
            double sample = 0;
            for (int k = 1; k * frequency < rate / 2.0 && k <= 40; ++k) {
                const double formant = 1.0 + 2.0 * std::exp(-std::pow((k * frequency - 700.0) / 300.0, 2));
                sample += formant / k * std::sin(k * phase);
            }
            voice[at + i] = envelope * sample;
        }
        at += length + static_cast<std::uint32_t>(rate * (0.04 + 0.08 * unit(generator)));
    }
    double largest = 1e-9;
    for (double v : voice) largest = std::max(largest, std::abs(v));
    const std::uint32_t lag = rate / 2000;  // half a millisecond
    std::vector<std::int32_t> out(std::size_t{frames} * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double v = c == 0 ? voice[i] : (i >= lag ? 0.8 * voice[i - lag] : 0.0);
            const double value = peak * kMax24 * v / largest + noise(generator);
            out[std::size_t{i} * channels + c] =
                static_cast<std::int32_t>(std::lround(std::clamp(value, double(kMin24), double(kMax24))));
        }
    }
    return out;
}

inline std::vector<std::uint8_t> packS24(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint32_t>(samples[i]);
        out[3 * i] = static_cast<std::uint8_t>(v);
        out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    }
    return out;
}

inline std::vector<std::int32_t> unpackS24(const std::uint8_t* bytes, std::size_t samples) {
    std::vector<std::int32_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint32_t raw =
            std::uint32_t{bytes[3 * i]} | (std::uint32_t{bytes[3 * i + 1]} << 8) | (std::uint32_t{bytes[3 * i + 2]} << 16);
        out[i] = static_cast<std::int32_t>(raw << 8) >> 8;
    }
    return out;
}

inline std::vector<float> toFloat(const std::vector<std::int32_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[i] = static_cast<float>(samples[i]) / 8388608.0f;
    }
    return out;
}

}  // namespace jorvale::testsignals
