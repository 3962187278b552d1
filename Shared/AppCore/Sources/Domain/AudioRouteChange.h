#pragma once
// Why the operating system reports that the audio route changed.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioRouteChange : public RawEnum<AudioRouteChange> {
public:
    enum Case : std::uint8_t { deviceConnected, deviceDisconnected, configuration, other, reconciled };

    static constexpr std::array<std::string_view, 5> kCaseNames{"deviceConnected", "deviceDisconnected",
                                                                "configuration", "other", "reconciled"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
