#pragma once
// The coarse class of the control link, from the recent probe round trips. Ordered good < typical < constrained;
// its text form is the case name.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class LinkQuality {
public:
    enum Case : std::uint8_t { good = 0, typical = 1, constrained = 2 };

    constexpr LinkQuality(Case value) : value_(value) {}

    // Absent for any raw value but 0, 1 and 2.
    static constexpr std::optional<LinkQuality> fromRawValue(int raw) {
        if (raw < 0 || raw > 2) return std::nullopt;
        return LinkQuality(static_cast<Case>(raw));
    }
    constexpr int rawValue() const { return value_; }
    constexpr std::string_view name() const {
        switch (value_) {
        case good: return "good";
        case typical: return "typical";
        case constrained: return "constrained";
        }
        return "typical";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const LinkQuality&) const = default;
    constexpr auto operator<=>(const LinkQuality&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, LinkQuality quality) { return out << quality.name(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::LinkQuality> {
    std::size_t operator()(jorvale::LinkQuality quality) const noexcept { return std::hash<int>{}(quality.rawValue()); }
};
