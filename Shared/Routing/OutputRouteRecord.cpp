/*
 * Turns a lease's two device UIDs into JSON text and back. Decoding is strict about those two
 * members and throws std::invalid_argument with a separate reason for text that is not JSON, a
 * value that is not an object, or a missing or non-text member; other members are ignored.
 */
#include "Shared/Routing/OutputRouteRecord.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/CanonicalJSON.h"

namespace jorvale {

std::string OutputRouteRecord::encoded() const {
    nlohmann::json object = nlohmann::json::object();
    object["originalUID"] = originalUID;
    object["targetUID"] = targetUID;
    return CanonicalJSON::write(object);
}

OutputRouteRecord OutputRouteRecord::decode(std::string_view json) {
    // The false turns parser exceptions off, so malformed or empty input comes back as a discarded
    // value instead of a parse_error.
    nlohmann::json object = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (object.is_discarded()) throw std::invalid_argument("lease journal is not JSON");
    if (!object.is_object()) throw std::invalid_argument("lease journal is not a JSON object");
    auto text = [&](const char* key) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) {
            throw std::invalid_argument(std::string("lease journal lacks the text \"") + key + "\"");
        }
        return it->get<std::string>();
    };
    return OutputRouteRecord{text("originalUID"), text("targetUID")};
}

} // namespace jorvale
