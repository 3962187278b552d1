#pragma once
// The seven fixed ALAC block lengths that peers name by codec string.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class ALACBlockDuration : public RawEnum<ALACBlockDuration> {
public:
    // Declaration order matters: it is the order of allCases() and of the 48 kHz frame table.
    enum Case : std::uint8_t {
        legacy,
        tenMilliseconds,
        twentyMilliseconds,
        thirtyMilliseconds,
        speakerAligned1280,
        speaker448,
        speaker512,
    };

    // The raw values are the codec strings, e.g. "alac-s24-t10"; nothing for any other text.
    static constexpr std::array<std::string_view, 7> kCaseNames{
        "alac-s24-v1",      "alac-s24-t10",    "alac-s24-t20",   "alac-s24-t30",
        "alac-s24-spk1280", "alac-s24-spk448", "alac-s24-spk512"};
    using RawEnum::RawEnum;

    // Frames in one block at `rateHz`; divisions truncate and a result beyond 16 bits gives 65535.
    std::uint16_t frameCount(std::uint32_t rateHz) const;
    // Block lengths that exist only for 48 kHz stereo speaker audio.
    bool isSpeakerOnly() const;
    bool usesLongSpeakerCadence() const;
    // Whether a receiver negotiated at this duration accepts blocks of `other`.
    bool allows(ALACBlockDuration other) const;
};

} // namespace jorvale
