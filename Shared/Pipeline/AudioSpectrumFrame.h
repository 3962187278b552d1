#pragma once
// The published spectrum: which stream it follows and ten band levels in 0 … 1.

#include <string_view>
#include <vector>

namespace jorvale {

enum class AudioSpectrumSource { quiet, microphone, speaker };

std::string_view rawValue(AudioSpectrumSource source);

struct AudioSpectrumFrame {
    AudioSpectrumSource source = AudioSpectrumSource::quiet;
    // Empty, or ten levels, lowest band first.
    std::vector<float> levels;

    static AudioSpectrumFrame quiet() { return AudioSpectrumFrame{}; }

    bool operator==(const AudioSpectrumFrame&) const = default;
};

} // namespace jorvale
