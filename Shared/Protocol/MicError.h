#pragma once
// The system's general error: one user-facing message, which is also its description.

#include <stdexcept>
#include <string>

namespace jorvale {

class MicError : public std::runtime_error {
public:
    explicit MicError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}

    // The message shown to the user (the localized description).
    const std::string& message() const { return message_; }
    const std::string& localizedDescription() const { return message_; }

    bool operator==(const MicError& other) const { return message_ == other.message_; }

private:
    std::string message_;
};

} // namespace jorvale
