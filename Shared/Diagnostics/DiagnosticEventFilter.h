#pragma once
// Folds bursts of identical refusals or failures of one machine in one context.
//
// Per scope (machine plus context) the filter remembers the last rejected or failed record; an exact repeat
// is swallowed and counted, and the record that ends the run (another failure in the scope, or a state
// change there) carries the count as the field "previousRepeats". At most 64 scopes are remembered; the
// oldest is forgotten silently. A plain value without a lock: its one owner serialises every call.

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace jorvale {

class DiagnosticEventFilter {
public:
    static constexpr std::size_t kMaximumScopes = 64;
    static constexpr const char* kPreviousRepeatsField = "previousRepeats";

    // The record to pass on (unchanged, or with "previousRepeats" added), or nothing when it is swallowed.
    std::optional<StateTraceRecord> accept(const StateTraceRecord& record);

    std::size_t rememberedScopes() const { return failures_.size(); }

private:
    struct Scope {
        std::string machine;
        std::optional<std::string> connectionID;
        std::optional<std::string> operationID;
        std::optional<std::string> epoch;
        bool operator==(const Scope&) const = default;
    };
    struct ScopeHash {
        std::size_t operator()(const Scope& scope) const noexcept;
    };
    struct Failure {
        std::string event;
        std::string reason;
        std::string state;
        StateTraceOutcome outcome;
        std::uint64_t repeats = 0;
    };

    static Scope scopeOf(const StateTraceRecord& record);
    void forgetFromOrder(const Scope& scope);

    std::unordered_map<Scope, Failure, ScopeHash> failures_;
    std::deque<Scope> order_;
};

} // namespace jorvale
