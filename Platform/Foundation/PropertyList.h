#pragma once
// Property lists (XML and binary) read and written with libplist, held as nlohmann::json values.
//
// Mapping: dict <-> object, array <-> array, string <-> string, boolean <-> boolean, integer <-> number
// (read as signed 64-bit, as property-list integers are; unsigned JSON numbers write as integers),
// real <-> number_float,
// data <-> binary (nlohmann::json::binary_t). A date reads as its ISO-8601 UTC text
// ("2026-12-21T12:00:00Z"), a UID as its integer; both write back as those plain types. JSON null has no
// plist form and is refused when writing.
//
// Parsing detects the format from the bytes. Malformed input throws PropertyListError, never crashes.
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jorvale::platform {

enum class PropertyListFormat { xml, binary };

class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace PropertyList {

nlohmann::json parse(std::span<const std::uint8_t> bytes);
nlohmann::json parse(std::string_view bytes);

std::vector<std::uint8_t> serialize(const nlohmann::json& value, PropertyListFormat format);

// Reads a plist file (FileIOError when it cannot be read, PropertyListError when it is not a plist).
nlohmann::json readFile(const std::filesystem::path& path);
// Writes atomically (temporary file + rename) with the given mode.
void writeFile(const std::filesystem::path& path, const nlohmann::json& value,
               PropertyListFormat format = PropertyListFormat::xml, unsigned mode = 0644);

} // namespace PropertyList

} // namespace jorvale::platform
