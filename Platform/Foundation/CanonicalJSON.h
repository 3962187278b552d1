#pragma once
// The one fixed byte form of a JSON value, for formats whose lines are compared and stored byte for byte.
//
// Compact (no whitespace), members of every object sorted by key in byte order, integers exact over the
// whole signed and unsigned 64-bit range, doubles in the shortest form that reads back as the same double
// (positional from 1e-4 up to 1e16, integral values without a decimal point, negative zero as "0"; exponent
// form outside), "/" written as "\/", control characters escaped, every other character written as its UTF-8
// bytes.
// Pure and thread-safe.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jorvale {

class CanonicalJSONError : public std::runtime_error {
public:
    explicit CanonicalJSONError(const std::string& message) : std::runtime_error(message) {}
};

class CanonicalJSON {
public:
    // Throws CanonicalJSONError for a non-finite number, a value that holds binary data, or one nested
    // deeper than 512 levels.
    // Byte sequences in strings that are not valid UTF-8 are written as U+FFFD, so the output is
    // always valid UTF-8.
    static std::string write(const nlohmann::json& value);
    static void write(const nlohmann::json& value, std::string& out);

    // The quoted, escaped form of one string.
    static void writeString(std::string_view text, std::string& out);
    // The shortest round-trip text of a finite double. Throws CanonicalJSONError for NaN or infinity.
    static void writeDouble(double value, std::string& out);
};

} // namespace jorvale
