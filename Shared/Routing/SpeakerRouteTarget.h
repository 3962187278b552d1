#pragma once
// The virtual output device a speaker route switches to. The raw value is the device UID.

#include <optional>
#include <string_view>

namespace jorvale {

enum class SpeakerRouteTarget {
    standard,       // the virtual speaker
    sharedMixTrial, // the write-mix probe device
};

constexpr std::string_view rawValue(SpeakerRouteTarget target) {
    switch (target) {
    case SpeakerRouteTarget::standard: return "com.jorvale.speaker.device";
    case SpeakerRouteTarget::sharedMixTrial: return "com.jorvale.speaker.write-mix-probe.device";
    }
    return {};
}

// No target for any other text.
constexpr std::optional<SpeakerRouteTarget> speakerRouteTarget(std::string_view raw) {
    for (auto target : {SpeakerRouteTarget::standard, SpeakerRouteTarget::sharedMixTrial}) {
        if (rawValue(target) == raw) return target;
    }
    return std::nullopt;
}

} // namespace jorvale
