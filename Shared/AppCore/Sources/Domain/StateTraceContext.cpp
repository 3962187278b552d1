/*
 * Holds the three optional identifiers of a trace record as text and converts them to and from
 * JSON. Absent ones are left out rather than written as null, in both the library's JSON object
 * and the directly written canonical text.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceContext.h"

#include "Platform/Foundation/CanonicalJSON.h"
#include "Shared/AppCore/Sources/Domain/StateTraceJSONReader.h"

namespace jorvale {

// Inside each initializer the name means the parameter, not the member. An epoch of 7 is kept as
// the text "7".
StateTraceContext::StateTraceContext(std::optional<UUID> operationID, std::optional<std::string> connectionID,
                                     std::optional<std::uint64_t> epoch)
    : operationID(operationID ? std::optional<std::string>(operationID->uuidString()) : std::nullopt),
      connectionID(std::move(connectionID)),
      epoch(epoch ? std::optional<std::string>(std::to_string(*epoch)) : std::nullopt) {}

nlohmann::json StateTraceContext::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    if (operationID) json["operationID"] = *operationID;
    if (connectionID) json["connectionID"] = *connectionID;
    if (epoch) json["epoch"] = *epoch;
    return json;
}

StateTraceContext StateTraceContext::fromJSON(const nlohmann::json& json) {
    using namespace trace_json;
    requireObject(json, "record.context");
    StateTraceContext context;
    // When no member is found the field stays empty; the path handed to readString gives the
    // member's place in the record.
    const auto read = [&](std::string_view key) -> std::optional<std::string> {
        const nlohmann::json* member = optionalMember(json, key);
        if (member == nullptr) return std::nullopt;
        return readString(*member, memberPath("record.context", key));
    };
    context.operationID = read("operationID");
    context.connectionID = read("connectionID");
    context.epoch = read("epoch");
    return context;
}

void StateTraceContext::writeCanonicalJSON(std::string& out) const {
    // Members in key order: connectionID, epoch, operationID.
    out += '{';
    bool first = true;
    const auto member = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        if (!first) out += ',';
        // Cleared only once a member is written, so a lone epoch of "7" gives {"epoch":"7"} with
        // no leading comma.
        first = false;
        CanonicalJSON::writeString(key, out);
        out += ':';
        CanonicalJSON::writeString(*value, out);
    };
    member("connectionID", connectionID);
    member("epoch", epoch);
    member("operationID", operationID);
    out += '}';
}

} // namespace jorvale
