#pragma once
// The warning about the mobile device's playback of the Mac's sound, shown while speaker audio runs.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class SpeakerPlaybackWarning : public RawEnum<SpeakerPlaybackWarning> {
public:
    enum Case : std::uint8_t { muted, unstable, waitingForPlayback };

    static constexpr std::array<std::string_view, 3> kCaseNames{"muted", "unstable", "waitingForPlayback"};
    using RawEnum::RawEnum;

    // Whether the warning asks the user to act.
    constexpr bool requiresAttention() const { return value() == muted || value() == unstable; }
};

} // namespace jorvale
