#pragma once
// A trace record stamped by the trace buffer, and its one-line JSON form.
//
// The canonical line is compact JSON with the members of every object sorted by key, absent optionals
// omitted, "/" written as "\/", integers exact over 64 bits and the wall time in its shortest round-trip
// form; the diagnostic log store, the console and exports all use it. Encoding and decoding are pure
// functions of their arguments and safe to call from any number of threads at once.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Shared/AppCore/Sources/Domain/StateTraceCodingError.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

struct StateTraceEnvelope {
    std::string runID;
    std::int64_t processID = 0;
    // The buffer's running event count after this record, occurrences included.
    std::uint64_t sequence = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    double wallTime = 0;
    std::uint64_t monotonicNS = 0;
    // The record's own count plus the like events it absorbed.
    std::uint64_t aggregatedEvents = 0;
    StateTraceRecord record;

    bool operator==(const StateTraceEnvelope&) const = default;

    nlohmann::json toJSON() const;
    // All seven members are required, each of its JSON type and range. Throws StateTraceCodingError.
    static StateTraceEnvelope fromJSON(const nlohmann::json& json);

    // Canonical JSON without the line feed. Throws StateTraceCodingError for a non-finite wall time.
    std::string canonicalJSON() const;
    // canonicalJSON() followed by one line feed.
    std::string canonicalLine() const;
    // Reads one envelope from JSON text; one trailing line feed is allowed. Unknown members are ignored.
    // Throws StateTraceCodingError for anything that is not a valid envelope.
    static StateTraceEnvelope decode(std::string_view text);
};

std::ostream& operator<<(std::ostream& out, const StateTraceEnvelope& envelope);

} // namespace jorvale
