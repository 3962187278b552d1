#pragma once
// Thrown when a trace value cannot be written as JSON, or a JSON text is not a valid trace value.

#include <stdexcept>
#include <string>

namespace jorvale {

class StateTraceCodingError : public std::runtime_error {
public:
    explicit StateTraceCodingError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace jorvale
