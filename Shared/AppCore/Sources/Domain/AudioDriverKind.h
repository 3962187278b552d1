#pragma once
// The two virtual audio drivers the system depends on.
//
// The driver check finds a driver's installed bundle as `bundleName()` + ".driver" in the system's audio
// plug-in folder and its device by `uid()`. The microphone driver is installed separately; the speaker
// driver is this system's own audio server plug-in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace jorvale {

class AudioDriverKind {
public:
    // Declaration order is the order of allCases(): microphone first.
    enum Case : std::uint8_t { microphone, speaker };

    constexpr AudioDriverKind(Case value) : value_(value) {}

    static constexpr std::array<AudioDriverKind, 2> allCases() { return {microphone, speaker}; }

    // Exactly "microphone" or "speaker" (case-sensitive); nothing for any other text.
    static std::optional<AudioDriverKind> fromRawValue(std::string_view text);
    std::string_view rawValue() const;
    // The identity of a kind is its raw text.
    std::string_view id() const { return rawValue(); }
    // Display name shown to the user.
    std::string_view name() const;
    std::string_view bundleName() const;
    // UID of the device the driver publishes.
    std::string_view uid() const;

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioDriverKind&) const = default;

private:
    Case value_;
};

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioDriverKind> {
    std::size_t operator()(jorvale::AudioDriverKind kind) const noexcept {
        return std::hash<int>{}(static_cast<int>(kind.value()));
    }
};
