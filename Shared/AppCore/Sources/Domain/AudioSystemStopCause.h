#pragma once
// Why audio that is starting or running has to stop because of the operating system's audio state,
// with the message shown to the user.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioSystemStopCause : public RawEnum<AudioSystemStopCause> {
public:
    enum Case : std::uint8_t {
        interruption,
        mediaServicesLost,
        mediaServicesReset,
        routeChanged,
        foregroundRequired,
        microphonePermissionRevoked,
    };

    static constexpr std::array<std::string_view, 6> kCaseNames{
        "interruption",       "mediaServicesLost", "mediaServicesReset", "routeChanged",
        "foregroundRequired", "microphonePermissionRevoked"};
    using RawEnum::RawEnum;

    // User-facing message.
    std::string_view message() const;
};

} // namespace jorvale
