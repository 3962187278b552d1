/*
 * Swallows exact repeats of a failure within one scope and reports their number on the record that
 * ends the run. Each record is reduced to its scope, which looks up the last failure in failures_;
 * the outcome then decides whether to count, replace, add or close that entry. order_ lists the
 * same scopes by age, so both containers must change together.
 */
#include "Shared/Diagnostics/DiagnosticEventFilter.h"

#include <algorithm>
#include <functional>

namespace jorvale {
namespace {

void mix(std::size_t& h, const std::optional<std::string>& value) {
    // An absent field must not hash like an empty one.
    h = (h * 1099511628211ull) ^ (value ? std::hash<std::string>{}(*value) + 1 : 0);
}

} // namespace

std::size_t DiagnosticEventFilter::ScopeHash::operator()(const Scope& scope) const noexcept {
    std::size_t h = std::hash<std::string>{}(scope.machine);
    mix(h, scope.connectionID);
    mix(h, scope.operationID);
    mix(h, scope.epoch);
    return h;
}

DiagnosticEventFilter::Scope DiagnosticEventFilter::scopeOf(const StateTraceRecord& record) {
    return Scope{record.machine, record.context.connectionID, record.context.operationID, record.context.epoch};
}

void DiagnosticEventFilter::forgetFromOrder(const Scope& scope) {
    auto it = std::find(order_.begin(), order_.end(), scope);
    if (it != order_.end()) order_.erase(it);
}

std::optional<StateTraceRecord> DiagnosticEventFilter::accept(const StateTraceRecord& record) {
    Scope scope = scopeOf(record);
    auto found = failures_.find(scope);

    // A, A, A, B in one scope passes the first A, swallows two, then passes B with the field set
    // to "2".
    if (record.outcome == StateTraceOutcome::rejected || record.outcome == StateTraceOutcome::failed) {
        if (found != failures_.end()) {
            Failure& remembered = found->second;
            if (remembered.event == record.event && remembered.reason == record.reason &&
                remembered.state == record.to && remembered.outcome == record.outcome) {
                ++remembered.repeats; // wraps by definition of unsigned arithmetic
                return std::nullopt;
            }
        }
        StateTraceRecord result = record;
        if (found != failures_.end()) {
            if (found->second.repeats > 0) {
                result.fields[kPreviousRepeatsField] = std::to_string(found->second.repeats);
            }
            // The scope keeps its place in order_, so eviction goes by when a scope was first
            // remembered, not by its latest failure.
            found->second = Failure{record.event, record.reason, record.to, record.outcome, 0};
            return result;
        }
        if (order_.size() >= kMaximumScopes) {
            failures_.erase(order_.front());
            order_.pop_front();
        }
        // The copy into order_ must come before the next line moves scope away.
        order_.push_back(scope);
        failures_.emplace(std::move(scope), Failure{record.event, record.reason, record.to, record.outcome, 0});
        return result;
    }

    // A success that changes no state passes through and leaves the run open, so later identical
    // failures still count.
    if (record.from == record.to) return record;
    if (found == failures_.end()) return record;
    // The count is copied out first because erase invalidates found.
    const std::uint64_t repeats = found->second.repeats;
    failures_.erase(found);
    forgetFromOrder(scope);
    if (repeats == 0) return record;
    StateTraceRecord result = record;
    result.fields[kPreviousRepeatsField] = std::to_string(repeats);
    return result;
}

} // namespace jorvale
