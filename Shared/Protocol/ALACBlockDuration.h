#pragma once
// The seven fixed ALAC block lengths that peers name by codec string.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace jorvale {

class ALACBlockDuration {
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

    constexpr ALACBlockDuration(Case value) : value_(value) {}

    static const std::array<ALACBlockDuration, 7>& allCases();

    // Exactly the seven codec strings; nothing for any other text.
    static std::optional<ALACBlockDuration> fromRawValue(std::string_view codec);
    // The codec string, e.g. "alac-s24-t10".
    std::string_view rawValue() const;

    // Frames in one block at `rateHz`; divisions truncate and a result beyond 16 bits gives 65535.
    std::uint16_t frameCount(std::uint32_t rateHz) const;
    // Block lengths that exist only for 48 kHz stereo speaker audio.
    bool isSpeakerOnly() const;
    bool usesLongSpeakerCadence() const;
    // Whether a receiver negotiated at this duration accepts blocks of `other`.
    bool allows(ALACBlockDuration other) const;

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const ALACBlockDuration&) const = default;

private:
    Case value_;
};

} // namespace jorvale

template <>
struct std::hash<jorvale::ALACBlockDuration> {
    std::size_t operator()(jorvale::ALACBlockDuration d) const noexcept {
        return std::hash<std::string_view>{}(d.rawValue());
    }
};
