#include "Shared/AppCore/Sources/Domain/AudioDriverKind.h"

namespace jorvale {

std::optional<AudioDriverKind> AudioDriverKind::fromRawValue(std::string_view text) {
    for (AudioDriverKind kind : allCases()) {
        if (kind.rawValue() == text) return kind;
    }
    return std::nullopt;
}

std::string_view AudioDriverKind::rawValue() const {
    return value_ == microphone ? "microphone" : "speaker";
}

std::string_view AudioDriverKind::name() const {
    return value_ == microphone ? "虚拟麦克风" : "虚拟扬声器";
}

std::string_view AudioDriverKind::bundleName() const {
    return value_ == microphone ? "Jorvale" : "TevraSpeaker";
}

std::string_view AudioDriverKind::uid() const {
    return value_ == microphone ? "com.jorvale.device" : "com.jorvale.speaker.device";
}

} // namespace jorvale
