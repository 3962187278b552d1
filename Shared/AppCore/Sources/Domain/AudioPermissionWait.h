#pragma once
// A permission prompt the runtime is waiting on.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioPermissionWait : public RawEnum<AudioPermissionWait> {
public:
    enum Case : std::uint8_t { microphone, localNetwork };

    static constexpr std::array<std::string_view, 2> kCaseNames{"microphone", "localNetwork"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
