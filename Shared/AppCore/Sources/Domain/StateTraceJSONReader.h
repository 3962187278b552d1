/*
 * Checks the type of a JSON value before converting it and sends a mismatch through fail, which
 * throws StateTraceCodingError. A decoder calls requireObject first, then fetches members and
 * passes them with their dotted paths to the read functions. Without that first call a non-object
 * would be reported as lacking a member, because find returns end for it.
 */
#pragma once
// Strict member readers shared by the trace types' JSON decoding. Every failure names the member path.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Shared/AppCore/Sources/Domain/StateTraceCodingError.h"

namespace jorvale::trace_json {

[[noreturn]] inline void fail(std::string_view path, std::string_view problem) {
    std::string message = "state trace JSON: ";
    message += path;
    message += ' ';
    message += problem;
    throw StateTraceCodingError(message);
}

// Joins with a dot only below a parent: "record" and "from" give "record.from", while an empty
// parent gives "from".
inline std::string memberPath(std::string_view parent, std::string_view key) {
    std::string path(parent);
    if (!path.empty()) path += '.';
    path += key;
    return path;
}

inline void requireObject(const nlohmann::json& json, std::string_view path) {
    if (!json.is_object()) fail(path.empty() ? "value" : path, "is not an object");
}

// The member, or nothing when it is missing or null.
inline const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// A null member counts as present here and is left for the read function to refuse by type. The
// reference points into object, so object must outlive it.
inline const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view parent,
                                            std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) fail(memberPath(parent, key), "is missing");
    return *it;
}

inline std::string readString(const nlohmann::json& value, std::string_view path) {
    if (!value.is_string()) fail(path, "is not a string");
    return value.get<std::string>();
}

inline std::uint64_t readUInt64(const nlohmann::json& value, std::string_view path) {
    // is_number_integer is also true for unsigned values, so this test comes first; otherwise
    // 18446744073709551615 would be read as -1 and refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signedValue = value.get<std::int64_t>();
        if (signedValue < 0) fail(path, "is out of the range of an unsigned 64-bit integer");
        return static_cast<std::uint64_t>(signedValue);
    }
    if (value.is_number_float()) fail(path, "is not an integer");
    fail(path, "is not a number");
}

inline std::int64_t readInt64(const nlohmann::json& value, std::string_view path) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // 9223372036854775807 passes and 9223372036854775808 fails, instead of turning negative in
        // the cast.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(path, "is out of the range of a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) fail(path, "is not an integer");
    fail(path, "is not a number");
}

inline double readFiniteDouble(const nlohmann::json& value, std::string_view path) {
    // Integers are accepted as well, so 12 reads as 12.0.
    if (!value.is_number()) fail(path, "is not a number");
    const double result = value.get<double>();
    if (!std::isfinite(result)) fail(path, "is out of the range of a double");
    return result;
}

} // namespace jorvale::trace_json
