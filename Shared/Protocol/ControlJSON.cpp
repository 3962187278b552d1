/*
 * Turns single values of a parsed JSON object into checked C++ values and appends JSON text piece
 * by piece. A caller finds a value with member or required, then passes it to a typed reader along
 * with its key, which is used only to name the culprit in the error. A wrong type or range ends in
 * fail, which throws, so a typed reader never returns a substitute. The writers append to the
 * caller's string and leave the braces to the caller.
 */
#include "Shared/Protocol/ControlJSON.h"

#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/CanonicalJSON.h"
#include "Shared/Protocol/ControlMessageDecodingError.h"

#include <cmath>

namespace jorvale::controljson {

void fail(std::string_view key, std::string_view expectation) {
    throw ControlMessageDecodingError("control message key \"" + std::string(key) + "\" " + std::string(expectation));
}

// The pointer leads into object and is valid only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        fail(key, "is required");
    }
    return *value;
}

std::uint64_t unsignedInteger(const nlohmann::json& value, std::string_view key, std::uint64_t maximum) {
    auto outOfRange = [&] { fail(key, "must be an integer from 0 to " + std::to_string(maximum)); };
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > maximum) outOfRange();
        return number;
    }
    if (value.is_number_integer()) {
        // The parser keeps non-negative integers unsigned, so a signed one is negative (or "-0").
        auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > maximum) outOfRange();
        return static_cast<std::uint64_t>(number);
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^64 is the first double above the 64-bit range; every double below it that is whole converts exactly.
        constexpr double limit = 18446744073709551616.0;
        // This check has to come before the cast, because converting a double outside the 64-bit
        // range is undefined. 1.5 is refused since its floor is 1, while -0.0 passes and gives 0.
        if (!std::isfinite(number) || number < 0 || number >= limit || std::floor(number) != number) outOfRange();
        auto whole = static_cast<std::uint64_t>(number);
        if (whole > maximum) outOfRange();
        return whole;
    }
    outOfRange();
    // Never reached, as outOfRange throws; the lambda is not marked noreturn, so a value is still
    // returned here.
    return 0;
}

bool boolean(const nlohmann::json& value, std::string_view key) {
    if (!value.is_boolean()) fail(key, "must be true or false");
    return value.get<bool>();
}

const std::string& string(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) fail(key, "must be a string");
    return value.get_ref<const std::string&>();
}

std::vector<std::uint8_t> base64Bytes(const nlohmann::json& value, std::string_view key) {
    auto bytes = platform::Base64::decode(string(value, key));
    if (!bytes) fail(key, "must be base64 text");
    return *std::move(bytes);
}

UUID identifier(const nlohmann::json& value, std::string_view key) {
    const std::string& text = string(value, key);
    // Text of any other length is refused before parse sees it.
    auto uuid = text.size() == 36 ? UUID::parse(text) : std::nullopt;
    if (!uuid) fail(key, "must be a UUID in its 36-character form");
    return *uuid;
}

void writeString(std::string_view text, std::string& out) { CanonicalJSON::writeString(text, out); }

// The caller sets first to true for each new object and passes the same variable for all its keys.
void writeKey(std::string_view key, std::string& out, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    writeString(key, out);
    out.push_back(':');
}

} // namespace jorvale::controljson
