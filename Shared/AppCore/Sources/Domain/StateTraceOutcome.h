#pragma once
// What one traced step did. The raw text of each case is its name; it is what trace lines carry.

#include <array>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

enum class StateTraceOutcome {
    transition,
    accepted,
    ignored,
    rejected,
    begin,
    end,
    cancelled,
    failed,
};

inline constexpr std::array<StateTraceOutcome, 8> kAllStateTraceOutcomes = {
    StateTraceOutcome::transition, StateTraceOutcome::accepted, StateTraceOutcome::ignored,
    StateTraceOutcome::rejected,   StateTraceOutcome::begin,    StateTraceOutcome::end,
    StateTraceOutcome::cancelled,  StateTraceOutcome::failed,
};

constexpr std::string_view rawValue(StateTraceOutcome outcome) {
    switch (outcome) {
    case StateTraceOutcome::transition: return "transition";
    case StateTraceOutcome::accepted: return "accepted";
    case StateTraceOutcome::ignored: return "ignored";
    case StateTraceOutcome::rejected: return "rejected";
    case StateTraceOutcome::begin: return "begin";
    case StateTraceOutcome::end: return "end";
    case StateTraceOutcome::cancelled: return "cancelled";
    case StateTraceOutcome::failed: return "failed";
    }
    return "transition";
}

// Exact, case-sensitive match of a raw text; nothing for any other text.
constexpr std::optional<StateTraceOutcome> stateTraceOutcomeFromRawValue(std::string_view text) {
    for (auto outcome : kAllStateTraceOutcomes) {
        if (rawValue(outcome) == text) return outcome;
    }
    return std::nullopt;
}

inline std::ostream& operator<<(std::ostream& out, StateTraceOutcome outcome) { return out << rawValue(outcome); }

} // namespace jorvale
