#pragma once
// Strict readers and the writer pieces shared by the control message and the admission values. Internal to
// the protocol library.

#include "Platform/Foundation/UUID.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jorvale::controljson {

[[noreturn]] void fail(std::string_view key, std::string_view expectation);

// The member, or nullptr when it is missing or null (both mean absent).
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json& required(const nlohmann::json& object, std::string_view key);

// A JSON number with an integral value in 0 ... maximum ("48000", "4.8e4" and "48000.0" are all 48000).
std::uint64_t unsignedInteger(const nlohmann::json& value, std::string_view key, std::uint64_t maximum);
bool boolean(const nlohmann::json& value, std::string_view key);
const std::string& string(const nlohmann::json& value, std::string_view key);
std::vector<std::uint8_t> base64Bytes(const nlohmann::json& value, std::string_view key);
UUID identifier(const nlohmann::json& value, std::string_view key);

void writeString(std::string_view text, std::string& out);
void writeKey(std::string_view key, std::string& out, bool& first);

} // namespace jorvale::controljson
