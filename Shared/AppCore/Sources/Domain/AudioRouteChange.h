#pragma once
// Why the operating system reports that the audio route changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace jorvale {

class AudioRouteChange {
public:
    enum Case : std::uint8_t { deviceConnected, deviceDisconnected, configuration, other, reconciled };

    constexpr AudioRouteChange(Case value) : value_(value) {}

    static constexpr std::array<AudioRouteChange, 5> allCases() {
        return {deviceConnected, deviceDisconnected, configuration, other, reconciled};
    }
    // The case name; any other text gives nothing.
    static std::optional<AudioRouteChange> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioRouteChange&) const = default;

private:
    Case value_;
};

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioRouteChange> {
    std::size_t operator()(jorvale::AudioRouteChange change) const noexcept {
        return std::hash<int>{}(static_cast<int>(change.value()));
    }
};
