#pragma once
// Ten spectrum band levels from a 1,024-frame Hann-windowed real FFT.
//
// Not thread-safe: one analyzer per consumer; its buffers are allocated once and reused.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

struct kiss_fftr_state;

namespace jorvale {

class AudioSpectrumAnalyzer {
public:
    static constexpr std::size_t kSize = 1024;
    static constexpr std::array<float, 11> kBandEdgesHz = {60, 120, 200, 350, 600, 1000, 1700, 2900, 5000, 8500, 16000};

    AudioSpectrumAnalyzer();
    ~AudioSpectrumAnalyzer();
    AudioSpectrumAnalyzer(const AudioSpectrumAnalyzer&) = delete;
    AudioSpectrumAnalyzer& operator=(const AudioSpectrumAnalyzer&) = delete;

    // `samples` holds at least 1,024 frames of `channels` interleaved values; a non-finite sample
    // counts as 0. Returns ten levels: 1 for −12 dBFS or more, 0 for −60 dBFS or less. Stereo
    // windows add the two channels' powers. Empty when the FFT could not be set up or the
    // window is too short.
    std::vector<float> levels(std::span<const float> samples, std::uint32_t rateHz, int channels);

private:
    void powerSpectrum(std::span<const float> samples, int channels, int channel, std::vector<float>& into);

    kiss_fftr_state* setup_ = nullptr;
    std::vector<float> hann_;
    float scale_ = 0;
    std::vector<float> windowed_;
    std::vector<float> spectrum_;  // kiss_fft_cpx pairs, 513 bins
    std::vector<float> powers_;
    std::vector<float> secondChannelPowers_;
};

} // namespace jorvale
