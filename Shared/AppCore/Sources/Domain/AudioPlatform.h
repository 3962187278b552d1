#pragma once
// Which kind of device the local program runs on; the desktop application always runs as `mac`.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class AudioPlatform {
public:
    enum Case : std::uint8_t { phone, mac };

    constexpr AudioPlatform(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AudioPlatform, 2> allCases() { return {phone, mac}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AudioPlatform> fromRawValue(std::string_view text) {
        for (AudioPlatform candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case phone: return "phone";
        case mac: return "mac";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioPlatform&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AudioPlatform&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioPlatform value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioPlatform> {
    std::size_t operator()(jorvale::AudioPlatform value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
