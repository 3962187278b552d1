#pragma once
// One report of a machine, service or view: what it did, from which state text to which.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Shared/AppCore/Sources/Domain/StateTraceContext.h"
#include "Shared/AppCore/Sources/Domain/StateTraceFrequency.h"
#include "Shared/AppCore/Sources/Domain/StateTraceOutcome.h"

namespace jorvale {

// Further facts of a record, each already rendered as text. Ordered, so equal maps compare equal.
using StateTraceFields = std::map<std::string, std::string>;

struct StateTraceRecord {
    std::string machine;
    std::string event;
    std::string from;
    std::string to;
    StateTraceOutcome outcome;
    std::string reason;
    StateTraceContext context;
    StateTraceFields fields;
    StateTraceFrequency frequency;
    // How many like events this record stands for; absent means one.
    std::optional<std::uint64_t> occurrences;

    StateTraceRecord(std::string machine, std::string event, std::string from, std::string to,
                     StateTraceOutcome outcome, std::string reason, StateTraceContext context,
                     StateTraceFields fields, StateTraceFrequency frequency,
                     std::optional<std::uint64_t> occurrences);

    bool operator==(const StateTraceRecord&) const = default;

    // `occurrences` only when present; `context` and `fields` always.
    nlohmann::json toJSON() const;
    // Every member but `occurrences` is required. Throws StateTraceCodingError.
    static StateTraceRecord fromJSON(const nlohmann::json& json);
    // Appends the canonical (sorted, compact) JSON object of the record.
    void writeCanonicalJSON(std::string& out) const;
};

// Compact canonical JSON of the record, for test failure messages.
std::ostream& operator<<(std::ostream& out, const StateTraceRecord& record);

} // namespace jorvale
