/*
 * Looks up the fixed texts of a driver kind; the test is for microphone alone, so any other value
 * gets the speaker's texts.
 */
#include "Shared/AppCore/Sources/Domain/AudioDriverKind.h"

namespace jorvale {

std::string_view AudioDriverKind::name() const {
    return value() == microphone ? "虚拟麦克风" : "虚拟扬声器";
}

std::string_view AudioDriverKind::bundleName() const {
    return value() == microphone ? "Jorvale" : "TevraSpeaker";
}

std::string_view AudioDriverKind::uid() const {
    return value() == microphone ? "com.jorvale.device" : "com.jorvale.speaker.device";
}

} // namespace jorvale
