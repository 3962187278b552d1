#pragma once
// The microphone permission of the device that captures.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class MicrophonePermission : public RawEnum<MicrophonePermission> {
public:
    enum Case : std::uint8_t { unknown, granted, denied };

    static constexpr std::array<std::string_view, 3> kCaseNames{"unknown", "granted", "denied"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
