#pragma once
// A control message payload that is not a valid message: not JSON, not an object, no or an unknown kind, or a key
// whose value has the wrong type or range. No partial message is ever produced.

#include <stdexcept>
#include <string>

namespace jorvale {

class ControlMessageDecodingError : public std::runtime_error {
public:
    explicit ControlMessageDecodingError(const std::string& description) : std::runtime_error(description) {}
};

} // namespace jorvale
