#pragma once
// Thrown when coded data is of the right shape but holds a value the type does not have.

#include <stdexcept>
#include <string>

namespace jorvale {

class DataCorruptedError : public std::runtime_error {
public:
    explicit DataCorruptedError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace jorvale
