#pragma once
// The two virtual audio drivers the system depends on.
//
// The driver check finds a driver's installed bundle as `bundleName()` + ".driver" in the system's audio
// plug-in folder and its device by `uid()`. The microphone driver is installed separately; the speaker
// driver is this system's own audio server plug-in.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioDriverKind : public RawEnum<AudioDriverKind> {
public:
    // Declaration order is the order of allCases(): microphone first.
    enum Case : std::uint8_t { microphone, speaker };

    // Raw values: exactly "microphone" or "speaker".
    static constexpr std::array<std::string_view, 2> kCaseNames{"microphone", "speaker"};
    using RawEnum::RawEnum;

    // The identity of a kind is its raw text.
    std::string_view id() const { return rawValue(); }
    // Display name shown to the user.
    std::string_view name() const;
    std::string_view bundleName() const;
    // UID of the device the driver publishes.
    std::string_view uid() const;
};

} // namespace jorvale
