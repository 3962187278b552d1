#pragma once
// Whether the application is in the foreground, as the operating system's audio session sees it.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioApplicationActivity : public RawEnum<AudioApplicationActivity> {
public:
    enum Case : std::uint8_t { active, inactive, background };

    static constexpr std::array<std::string_view, 3> kCaseNames{"active", "inactive", "background"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
