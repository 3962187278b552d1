/*
 * Encodes a stamped trace record as JSON in two separate ways and reads it back in one. toJSON
 * builds a tree, while canonicalJSON appends text to a single string and lets the record append
 * itself in the middle. decode parses text and hands the tree to fromJSON, so the type and range
 * checks sit in one place. A new envelope member has to go into both encoders, at its sorted
 * position in the direct one, and into fromJSON.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"

#include <charconv>
#include <cmath>

#include "Platform/Foundation/CanonicalJSON.h"
#include "Shared/AppCore/Sources/Domain/StateTraceJSONReader.h"

namespace jorvale {
namespace {

template <typename Integer>
void appendInteger(Integer value, std::string& out) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so 24 leave room and the ignored error cannot occur.
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;
    out.append(digits, end);
}

} // namespace

nlohmann::json StateTraceEnvelope::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["runID"] = runID;
    json["processID"] = processID;
    json["sequence"] = sequence;
    json["wallTime"] = wallTime;
    json["monotonicNS"] = monotonicNS;
    json["aggregatedEvents"] = aggregatedEvents;
    json["record"] = record.toJSON();
    return json;
}

StateTraceEnvelope StateTraceEnvelope::fromJSON(const nlohmann::json& json) {
    using namespace trace_json;
    requireObject(json, "envelope");
    // The empty parent keeps paths at this level bare: a missing member is reported as "runID is
    // missing", without a leading dot.
    const auto member = [&](std::string_view key) -> const nlohmann::json& { return requiredMember(json, "", key); };
    std::string runID = readString(member("runID"), "runID");
    const std::int64_t processID = readInt64(member("processID"), "processID");
    const std::uint64_t sequence = readUInt64(member("sequence"), "sequence");
    const double wallTime = readFiniteDouble(member("wallTime"), "wallTime");
    const std::uint64_t monotonicNS = readUInt64(member("monotonicNS"), "monotonicNS");
    const std::uint64_t aggregatedEvents = readUInt64(member("aggregatedEvents"), "aggregatedEvents");
    StateTraceRecord record = StateTraceRecord::fromJSON(member("record"));
    return StateTraceEnvelope{std::move(runID), processID,        sequence,         wallTime,
                              monotonicNS,      aggregatedEvents, std::move(record)};
}

std::string StateTraceEnvelope::canonicalJSON() const {
    if (!std::isfinite(wallTime)) {
        throw StateTraceCodingError("state trace JSON: wallTime is not a finite number");
    }
    // Written directly in key order: aggregatedEvents, monotonicNS, processID, record, runID, sequence,
    // wallTime. The same bytes as CanonicalJSON::write(toJSON()), without building a JSON tree.
    std::string out;
    out.reserve(256 + record.from.size() + record.to.size());
    out += "{\"aggregatedEvents\":";
    appendInteger(aggregatedEvents, out);
    out += ",\"monotonicNS\":";
    appendInteger(monotonicNS, out);
    out += ",\"processID\":";
    appendInteger(processID, out);
    out += ",\"record\":";
    record.writeCanonicalJSON(out);
    out += ",\"runID\":";
    CanonicalJSON::writeString(runID, out);
    out += ",\"sequence\":";
    appendInteger(sequence, out);
    out += ",\"wallTime\":";
    CanonicalJSON::writeDouble(wallTime, out);
    out += '}';
    return out;
}

std::string StateTraceEnvelope::canonicalLine() const {
    std::string line = canonicalJSON();
    line += '\n';
    return line;
}

StateTraceEnvelope StateTraceEnvelope::decode(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    nlohmann::json json;
    // The library's own exception is converted so that callers have a single type to catch. Empty
    // text also ends here, because the parser refuses it.
    try {
        json = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw StateTraceCodingError(std::string("state trace JSON: not valid JSON: ") + error.what());
    }
    return fromJSON(json);
}

std::ostream& operator<<(std::ostream& out, const StateTraceEnvelope& envelope) {
    // The text is complete before the stream is touched, so the fallback never follows a
    // half-written line. dump writes a non-finite wall time as null, which fromJSON would refuse.
    try {
        return out << envelope.canonicalJSON();
    } catch (const StateTraceCodingError&) {
        return out << envelope.toJSON().dump();
    }
}

} // namespace jorvale
