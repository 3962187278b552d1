/*
 * Builds repeatable interleaved test signals and converts them to the forms the codecs take:
 * packed little-endian 24-bit bytes and floats. Noise depends only on its seed for a given
 * standard library.
 */
#pragma once
// Test signals for the codec tests: integer 24-bit samples, interleaved.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace jorvale::codectest {

inline constexpr std::int32_t kMax24 = 8388607;
inline constexpr std::int32_t kMin24 = -8388608;

// A logarithmic sweep from 20 Hz to 20 kHz at the given peak, the right channel a quarter period late.
inline std::vector<std::int32_t> sineSweep(std::uint32_t frames, std::uint32_t channels, std::uint32_t rate,
                                           double peak = 0.9) {
    std::vector<std::int32_t> out(std::size_t{frames} * channels);
    // The sweep is stretched to the requested length, so even a short block runs through the whole
    // frequency range.
    const double duration = double(frames) / rate;
    const double ratio = std::log(20000.0 / 20.0);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // The integral of a frequency that grows from 20 Hz at the start by a factor of 1000 over
        // the duration.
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
    // Full scale also includes -8388608, which has no positive counterpart.
    std::uniform_int_distribution<std::int32_t> distribution(amplitude == kMax24 ? kMin24 : -amplitude, amplitude);
    std::vector<std::int32_t> out(std::size_t{frames} * channels);
    for (auto& sample : out) {
        sample = distribution(generator);
    }
    return out;
}

// Lowest byte first: -2 becomes FE FF FF.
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
        // Moves the sign bit to the top and shifts back arithmetically, so 0xFFFFFE becomes -2.
        out[i] = static_cast<std::int32_t>(raw << 8) >> 8;
    }
    return out;
}

inline std::vector<float> toFloat(const std::vector<std::int32_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Exact for every 24-bit value; the range maps to -1.0 up to just below 1.0.
        out[i] = static_cast<float>(samples[i]) / 8388608.0f;
    }
    return out;
}

}  // namespace jorvale::codectest
