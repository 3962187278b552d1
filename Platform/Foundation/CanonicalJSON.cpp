#include "Platform/Foundation/CanonicalJSON.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace jorvale {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when none starts there.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    const std::size_t left = text.size() - i;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && isContinuation(at(i + 1)) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char second = at(i + 1);
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (second < low || second > high || !isContinuation(at(i + 2))) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char second = at(i + 1);
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high || !isContinuation(at(i + 2)) || !isContinuation(at(i + 3))) return 0;
        return 4;
    }
    return 0;
}

template <typename Integer>
void writeInteger(Integer value, std::string& out) {
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    out.append(buffer, end);
}

// Writing recurses once per nesting level; a bound keeps a hostile value from exhausting the stack.
constexpr int kMaximumDepth = 512;

void writeValue(const nlohmann::json& value, std::string& out, int depth) {
    using Type = nlohmann::json::value_t;
    if (depth > kMaximumDepth) throw CanonicalJSONError("JSON value is nested too deeply to be written");
    switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: writeInteger(value.get<std::int64_t>(), out); return;
    case Type::number_unsigned: writeInteger(value.get<std::uint64_t>(), out); return;
    case Type::number_float: CanonicalJSON::writeDouble(value.get<double>(), out); return;
    case Type::string: CanonicalJSON::writeString(value.get_ref<const std::string&>(), out); return;
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            writeValue(element, out, depth + 1);
        }
        out += ']';
        return;
    }
    case Type::object: {
        // The object map orders keys by std::less<std::string>, which compares bytes as unsigned: the
        // byte order that canonical lines are sorted in.
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            CanonicalJSON::writeString(key, out);
            out += ':';
            writeValue(member, out, depth + 1);
        }
        out += '}';
        return;
    }
    case Type::binary: throw CanonicalJSONError("binary data has no JSON text form");
    case Type::discarded: throw CanonicalJSONError("a discarded JSON value has no text form");
    }
    throw CanonicalJSONError("unknown JSON value type");
}

} // namespace

std::string CanonicalJSON::write(const nlohmann::json& value) {
    std::string out;
    write(value, out);
    return out;
}

void CanonicalJSON::write(const nlohmann::json& value, std::string& out) { writeValue(value, out, 0); }

void CanonicalJSON::writeString(std::string_view text, std::string& out) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const std::size_t length = validSequenceLength(text, i);
            if (length == 0) {
                out += kReplacementCharacter;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHexDigits[byte >> 4];
                out += kHexDigits[byte & 0x0F];
            } else {
                out += static_cast<char>(byte);
            }
        }
        ++i;
    }
    out += '"';
}

void CanonicalJSON::writeDouble(double value, std::string& out) {
    if (!std::isfinite(value)) throw CanonicalJSONError("a non-finite number has no JSON form");
    // Negative zero equals zero, and "-0" reads back as the integer 0: one text for both keeps equal values
    // byte-identical and every written line stable when it is read and written again.
    if (value == 0) {
        out += '0';
        return;
    }
    // Shortest digits that read back as the same double. Plain positional notation across the range that
    // wall times, durations and levels live in (integral values then carry no decimal point); exponent
    // notation only for magnitudes below 1e-4 or from 1e16 on, where positional text would be mostly zeros.
    const double magnitude = std::fabs(value);
    const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      positional ? std::chars_format::fixed : std::chars_format::scientific);
    if (error != std::errc()) throw CanonicalJSONError("number could not be written");
    out.append(buffer, end);
}

} // namespace jorvale
