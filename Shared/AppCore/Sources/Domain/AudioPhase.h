#pragma once
// The audio link as the user sees it.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class AudioPhase {
public:
    enum Case : std::uint8_t { idle, preparing, running, stopping, interrupted, failed };

    constexpr AudioPhase(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AudioPhase, 6> allCases() { return {idle, preparing, running, stopping, interrupted, failed}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AudioPhase> fromRawValue(std::string_view text) {
        for (AudioPhase candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case idle: return "idle";
        case preparing: return "preparing";
        case running: return "running";
        case stopping: return "stopping";
        case interrupted: return "interrupted";
        case failed: return "failed";
        }
        return "";
    }

    // Audio resources are being set up, used or released.
    constexpr bool isBusy() const { return value_ == preparing || value_ == running || value_ == stopping; }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioPhase&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AudioPhase&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioPhase value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioPhase> {
    std::size_t operator()(jorvale::AudioPhase value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
