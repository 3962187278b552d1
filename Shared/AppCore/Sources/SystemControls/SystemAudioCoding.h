#pragma once
// Errors of the controls library's JSON forms, shaped like a JSON decoder's: the value has the wrong type
// (also a command or result object without exactly one case member), a required member is missing or
// null, or a value is of the right type but names nothing the type has.

#include <stdexcept>
#include <string>

namespace jorvale {

class SystemAudioDecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    SystemAudioDecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The description of a command or result object without exactly one case member.
inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

} // namespace jorvale
