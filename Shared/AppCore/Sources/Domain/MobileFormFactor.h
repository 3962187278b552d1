#pragma once
// The kind of mobile device connected.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnumJSON.h"

namespace jorvale {

class MobileFormFactor : public RawEnum<MobileFormFactor> {
public:
    enum Case : std::uint8_t { iPhone, iPad };

    static constexpr std::array<std::string_view, 2> kCaseNames{"iPhone", "iPad"};
    static constexpr std::string_view kTypeName = "MobileFormFactor";
    using RawEnum::RawEnum;
};

} // namespace jorvale
