#pragma once
// The life phase of the application as the control machine sees it.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class AppLifecycle {
public:
    enum Case : std::uint8_t { active, shuttingDown, terminated };

    constexpr AppLifecycle(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AppLifecycle, 3> allCases() { return {active, shuttingDown, terminated}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AppLifecycle> fromRawValue(std::string_view text) {
        for (AppLifecycle candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case active: return "active";
        case shuttingDown: return "shuttingDown";
        case terminated: return "terminated";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AppLifecycle&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AppLifecycle&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AppLifecycle value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AppLifecycle> {
    std::size_t operator()(jorvale::AppLifecycle value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
