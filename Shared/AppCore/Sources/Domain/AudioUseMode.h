#pragma once
// What the audio link is used for: the mobile device as microphone, as speaker, or both.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnumJSON.h"

namespace jorvale {

class AudioUseMode : public RawEnum<AudioUseMode> {
public:
    enum Case : std::uint8_t { microphone, speaker, duplex };

    static constexpr std::array<std::string_view, 3> kCaseNames{"microphone", "speaker", "duplex"};
    static constexpr std::string_view kTypeName = "AudioUseMode";
    using RawEnum::RawEnum;

    // User-facing name.
    constexpr std::string_view title() const {
        switch (value()) {
        case microphone: return "麦克风";
        case speaker: return "扬声器";
        case duplex: return "无线音频";
        }
        return "";
    }
    // Name of the system symbol image that stands for the mode.
    constexpr std::string_view symbol() const {
        switch (value()) {
        case microphone: return "mic.fill";
        case speaker: return "speaker.wave.2.fill";
        case duplex: return "headphones";
        }
        return "";
    }
};

} // namespace jorvale
