#pragma once
// Why audio that is starting or running has to stop because of the operating system's audio state,
// with the message shown to the user.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class AudioSystemStopCause {
public:
    enum Case : std::uint8_t {
        interruption,
        mediaServicesLost,
        mediaServicesReset,
        routeChanged,
        foregroundRequired,
        microphonePermissionRevoked,
    };

    constexpr AudioSystemStopCause(Case value) : value_(value) {}

    static constexpr std::array<AudioSystemStopCause, 6> allCases() {
        return {interruption,       mediaServicesLost,  mediaServicesReset,
                routeChanged,       foregroundRequired, microphonePermissionRevoked};
    }
    // Exactly the six case names (case-sensitive); nothing for any other text.
    static std::optional<AudioSystemStopCause> fromRawValue(std::string_view text);
    std::string_view rawValue() const;
    // User-facing message.
    std::string_view message() const;

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioSystemStopCause&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioSystemStopCause cause) { return out << cause.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioSystemStopCause> {
    std::size_t operator()(jorvale::AudioSystemStopCause cause) const noexcept {
        return std::hash<int>{}(static_cast<int>(cause.value()));
    }
};
