#pragma once
// The kind of device the desktop widget shows. The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class SessionPeerKind : public RawEnum<SessionPeerKind> {
public:
    enum Case : std::uint8_t { mac, desktop, iPhone, iPad, mobile };

    static constexpr std::array<std::string_view, 5> kCaseNames{"mac", "desktop", "iPhone", "iPad", "mobile"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
