#pragma once
// The microphone permission of the device that captures.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class MicrophonePermission {
public:
    enum Case : std::uint8_t { unknown, granted, denied };

    constexpr MicrophonePermission(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<MicrophonePermission, 3> allCases() { return {unknown, granted, denied}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<MicrophonePermission> fromRawValue(std::string_view text) {
        for (MicrophonePermission candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case unknown: return "unknown";
        case granted: return "granted";
        case denied: return "denied";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const MicrophonePermission&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const MicrophonePermission&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, MicrophonePermission value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::MicrophonePermission> {
    std::size_t operator()(jorvale::MicrophonePermission value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
