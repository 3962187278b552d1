#pragma once
// The warning about the mobile device's playback of the Mac's sound, shown while speaker audio runs.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class SpeakerPlaybackWarning {
public:
    enum Case : std::uint8_t { muted, unstable, waitingForPlayback };

    constexpr SpeakerPlaybackWarning(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<SpeakerPlaybackWarning, 3> allCases() { return {muted, unstable, waitingForPlayback}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<SpeakerPlaybackWarning> fromRawValue(std::string_view text) {
        for (SpeakerPlaybackWarning candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case muted: return "muted";
        case unstable: return "unstable";
        case waitingForPlayback: return "waitingForPlayback";
        }
        return "";
    }

    // Whether the warning asks the user to act.
    constexpr bool requiresAttention() const { return value_ == muted || value_ == unstable; }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const SpeakerPlaybackWarning&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const SpeakerPlaybackWarning&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, SpeakerPlaybackWarning value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::SpeakerPlaybackWarning> {
    std::size_t operator()(jorvale::SpeakerPlaybackWarning value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
