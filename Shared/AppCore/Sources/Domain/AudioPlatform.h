#pragma once
// Which kind of device the local program runs on; the desktop application always runs as `mac`.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioPlatform : public RawEnum<AudioPlatform> {
public:
    enum Case : std::uint8_t { phone, mac };

    static constexpr std::array<std::string_view, 2> kCaseNames{"phone", "mac"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
