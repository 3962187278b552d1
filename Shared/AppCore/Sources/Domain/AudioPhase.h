#pragma once
// The audio link as the user sees it.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioPhase : public RawEnum<AudioPhase> {
public:
    enum Case : std::uint8_t { idle, preparing, running, stopping, interrupted, failed };

    static constexpr std::array<std::string_view, 6> kCaseNames{
        "idle", "preparing", "running", "stopping", "interrupted", "failed"};
    using RawEnum::RawEnum;

    // Audio resources are being set up, used or released.
    constexpr bool isBusy() const { return value() == preparing || value() == running || value() == stopping; }
};

} // namespace jorvale
