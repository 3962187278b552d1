/*
 * Converts a helper event to one piece of JSON text and back. Decoding reports bad input as an
 * empty optional.
 */
#include "Shared/Routing/RouteHelperEvent.h"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/CanonicalJSON.h"

namespace jorvale {

std::string RouteHelperEvent::encoded() const {
    nlohmann::json object = nlohmann::json::object();
    object["kind"] = kind;
    if (message) object["message"] = *message;
    return CanonicalJSON::write(object);
}

std::optional<RouteHelperEvent> RouteHelperEvent::decode(std::string_view line) {
    nlohmann::json object = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    // A discarded parse result is not an object either, so this one test also catches malformed
    // text.
    if (!object.is_object()) return std::nullopt;
    auto kind = object.find("kind");
    if (kind == object.end() || !kind->is_string()) return std::nullopt;
    RouteHelperEvent event{kind->get<std::string>(), std::nullopt};
    // A null message decodes as absent, so encoding the event again drops the member.
    if (auto message = object.find("message"); message != object.end() && !message->is_null()) {
        if (!message->is_string()) return std::nullopt;
        event.message = message->get<std::string>();
    }
    return event;
}

} // namespace jorvale
