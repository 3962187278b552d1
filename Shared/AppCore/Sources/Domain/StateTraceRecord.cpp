/*
 * Moves a trace record between memory and JSON, with two encoders that have to agree. toJSON
 * builds a tree, and writeCanonicalJSON appends the same members by hand in sorted key order.
 * fromJSON reads the result of either, stops at the first bad member and maps the enum texts back
 * through their raw values. The context handles its own part in all three.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

#include <charconv>

#include "Platform/Foundation/CanonicalJSON.h"
#include "Shared/AppCore/Sources/Domain/StateTraceJSONReader.h"

namespace jorvale {

// The parameters hide the members of the same name, so code added to the body would see moved-from
// strings under these names.
StateTraceRecord::StateTraceRecord(std::string machine, std::string event, std::string from, std::string to,
                                   StateTraceOutcome outcome, std::string reason, StateTraceContext context,
                                   StateTraceFields fields, StateTraceFrequency frequency,
                                   std::optional<std::uint64_t> occurrences)
    : machine(std::move(machine)),
      event(std::move(event)),
      from(std::move(from)),
      to(std::move(to)),
      outcome(outcome),
      reason(std::move(reason)),
      context(std::move(context)),
      fields(std::move(fields)),
      frequency(frequency),
      occurrences(occurrences) {}

nlohmann::json StateTraceRecord::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["machine"] = machine;
    json["event"] = event;
    json["from"] = from;
    json["to"] = to;
    json["outcome"] = std::string(rawValue(outcome));
    json["reason"] = reason;
    json["context"] = context.toJSON();
    nlohmann::json fieldsJSON = nlohmann::json::object();
    for (const auto& [key, value] : fields) fieldsJSON[key] = value;
    json["fields"] = std::move(fieldsJSON);
    json["frequency"] = std::string(rawValue(frequency));
    if (occurrences) json["occurrences"] = *occurrences;
    return json;
}

StateTraceRecord StateTraceRecord::fromJSON(const nlohmann::json& json) {
    using namespace trace_json;
    constexpr std::string_view kPath = "record";
    requireObject(json, kPath);
    // Missing members and wrong types are reported under the same path: for "from", both messages
    // name "record.from".
    const auto text = [&](std::string_view key) {
        return readString(requiredMember(json, kPath, key), memberPath(kPath, key));
    };
    std::string machine = text("machine");
    std::string event = text("event");
    std::string from = text("from");
    std::string to = text("to");
    const std::string outcomeText = text("outcome");
    const auto outcome = stateTraceOutcomeFromRawValue(outcomeText);
    // fail does not return, so outcome holds a value when it is dereferenced at the end. The
    // frequency check below works the same way.
    if (!outcome) fail("record.outcome", "\"" + outcomeText + "\" is not a trace outcome");
    std::string reason = text("reason");
    StateTraceContext context = StateTraceContext::fromJSON(requiredMember(json, kPath, "context"));
    const nlohmann::json& fieldsJSON = requiredMember(json, kPath, "fields");
    requireObject(fieldsJSON, "record.fields");
    StateTraceFields fields;
    // Each value must already be text: a number or null under "count" fails with the path
    // "record.fields.count".
    for (const auto& [key, value] : fieldsJSON.items()) {
        fields.emplace(key, readString(value, memberPath("record.fields", key)));
    }
    const std::string frequencyText = text("frequency");
    const auto frequency = stateTraceFrequencyFromRawValue(frequencyText);
    if (!frequency) fail("record.frequency", "\"" + frequencyText + "\" is not a trace frequency");
    std::optional<std::uint64_t> occurrences;
    // An explicit null is read as absent, so encoding the decoded record again leaves the member
    // out.
    if (const nlohmann::json* member = optionalMember(json, "occurrences")) {
        occurrences = readUInt64(*member, "record.occurrences");
    }
    return StateTraceRecord(std::move(machine), std::move(event), std::move(from), std::move(to), *outcome,
                            std::move(reason), std::move(context), std::move(fields), *frequency, occurrences);
}

void StateTraceRecord::writeCanonicalJSON(std::string& out) const {
    // Members in key order: context, event, fields, frequency, from, machine, occurrences, outcome, reason, to.
    const auto key = [&](std::string_view name) {
        CanonicalJSON::writeString(name, out);
        out += ':';
    };
    out += '{';
    key("context");
    context.writeCanonicalJSON(out);
    out += ',';
    key("event");
    CanonicalJSON::writeString(event, out);
    out += ',';
    key("fields");
    out += '{';
    bool first = true;
    // std::map orders its keys by unsigned byte comparison, the canonical order.
    for (const auto& [name, value] : fields) {
        // The comma goes before each entry except the first, so an empty map gives {} and two
        // entries get exactly one comma.
        if (!first) out += ',';
        first = false;
        CanonicalJSON::writeString(name, out);
        out += ':';
        CanonicalJSON::writeString(value, out);
    }
    out += "},";
    key("frequency");
    CanonicalJSON::writeString(rawValue(frequency), out);
    out += ',';
    key("from");
    CanonicalJSON::writeString(from, out);
    out += ',';
    key("machine");
    CanonicalJSON::writeString(machine, out);
    out += ',';
    // The comma after the number belongs to this branch. When the count is absent, the comma
    // written after machine leads straight to outcome, with no gap or doubled comma.
    if (occurrences) {
        key("occurrences");
        // An unsigned 64-bit value has at most 20 digits, so the conversion always fits and its
        // error can be ignored.
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, *occurrences);
        (void)error;
        out.append(digits, end);
        out += ',';
    }
    key("outcome");
    CanonicalJSON::writeString(rawValue(outcome), out);
    out += ',';
    key("reason");
    CanonicalJSON::writeString(reason, out);
    out += ',';
    key("to");
    CanonicalJSON::writeString(to, out);
    out += '}';
}

std::ostream& operator<<(std::ostream& out, const StateTraceRecord& record) {
    // The whole object is built first, so an exception while encoding leaves the stream without
    // partial output.
    std::string text;
    record.writeCanonicalJSON(text);
    return out << text;
}

} // namespace jorvale
