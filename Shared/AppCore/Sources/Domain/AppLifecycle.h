#pragma once
// The life phase of the application as the control machine sees it.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AppLifecycle : public RawEnum<AppLifecycle> {
public:
    enum Case : std::uint8_t { active, shuttingDown, terminated };

    static constexpr std::array<std::string_view, 3> kCaseNames{"active", "shuttingDown", "terminated"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
