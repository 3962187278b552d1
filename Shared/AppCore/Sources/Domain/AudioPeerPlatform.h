#pragma once
// The platform of a peer computer.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnumJSON.h"

namespace jorvale {

class AudioPeerPlatform : public RawEnum<AudioPeerPlatform> {
public:
    enum Case : std::uint8_t { mac, windows };

    static constexpr std::array<std::string_view, 2> kCaseNames{"mac", "windows"};
    static constexpr std::string_view kTypeName = "AudioPeerPlatform";
    using RawEnum::RawEnum;
};

} // namespace jorvale
