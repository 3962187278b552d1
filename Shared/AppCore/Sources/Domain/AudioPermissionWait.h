#pragma once
// A permission prompt the runtime is waiting on.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class AudioPermissionWait {
public:
    enum Case : std::uint8_t { microphone, localNetwork };

    constexpr AudioPermissionWait(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AudioPermissionWait, 2> allCases() { return {microphone, localNetwork}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AudioPermissionWait> fromRawValue(std::string_view text) {
        for (AudioPermissionWait candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case microphone: return "microphone";
        case localNetwork: return "localNetwork";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioPermissionWait&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AudioPermissionWait&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioPermissionWait value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioPermissionWait> {
    std::size_t operator()(jorvale::AudioPermissionWait value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
