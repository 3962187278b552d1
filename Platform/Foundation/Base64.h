#pragma once
// Base64 of RFC 4648 (standard alphabet, '=' padding).
//
// decode() is strict: the length must be a multiple of four, padding only at the end, no whitespace or
// other characters; anything else gives std::nullopt. Bits below the last full byte are ignored, as the
// platform's decoder does. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jorvale::platform::Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
std::optional<std::string> decodeToString(std::string_view text);

} // namespace jorvale::platform::Base64
