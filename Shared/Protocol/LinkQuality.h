#pragma once
// The coarse class of the control link, from the recent probe round trips. Ordered good < typical < constrained;
// its text form is the case name.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class LinkQuality : public RawEnum<LinkQuality> {
public:
    enum Case : std::uint8_t { good = 0, typical = 1, constrained = 2 };

    static constexpr std::array<std::string_view, 3> kCaseNames{"good", "typical", "constrained"};
    using RawEnum::RawEnum;

    // The raw value is the case's number: absent for any raw value but 0, 1 and 2.
    static constexpr std::optional<LinkQuality> fromRawValue(int raw) {
        if (raw < 0 || raw > 2) return std::nullopt;
        return LinkQuality(static_cast<Case>(raw));
    }
    constexpr int rawValue() const { return value(); }
    constexpr std::string_view name() const { return caseName(); }
};

} // namespace jorvale
