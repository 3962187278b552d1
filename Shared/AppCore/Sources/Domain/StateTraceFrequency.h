#pragma once
// How often a kind of trace record occurs. Only `frequent` records are folded by the trace buffer.

#include <array>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

enum class StateTraceFrequency {
    control,
    frequent,
};

inline constexpr std::array<StateTraceFrequency, 2> kAllStateTraceFrequencies = {
    StateTraceFrequency::control, StateTraceFrequency::frequent};

constexpr std::string_view rawValue(StateTraceFrequency frequency) {
    return frequency == StateTraceFrequency::frequent ? "frequent" : "control";
}

// Exact, case-sensitive match of a raw text; nothing for any other text.
constexpr std::optional<StateTraceFrequency> stateTraceFrequencyFromRawValue(std::string_view text) {
    for (auto frequency : kAllStateTraceFrequencies) {
        if (rawValue(frequency) == text) return frequency;
    }
    return std::nullopt;
}

inline std::ostream& operator<<(std::ostream& out, StateTraceFrequency frequency) { return out << rawValue(frequency); }

} // namespace jorvale
