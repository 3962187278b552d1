#pragma once
// Whether the application is in the foreground, as the operating system's audio session sees it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace jorvale {

class AudioApplicationActivity {
public:
    enum Case : std::uint8_t { active, inactive, background };

    constexpr AudioApplicationActivity(Case value) : value_(value) {}

    static constexpr std::array<AudioApplicationActivity, 3> allCases() { return {active, inactive, background}; }
    // The case name; any other text gives nothing.
    static std::optional<AudioApplicationActivity> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioApplicationActivity&) const = default;

private:
    Case value_;
};

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioApplicationActivity> {
    std::size_t operator()(jorvale::AudioApplicationActivity activity) const noexcept {
        return std::hash<int>{}(static_cast<int>(activity.value()));
    }
};
