#pragma once
// The error of the crypto layer: a bad key, a wrong parameter size, a failed authentication, or a failure of
// the underlying library. Callers branch on `kind`; the description is for logs and developers.

#include <stdexcept>
#include <string>

namespace jorvale::platform {

class CryptoError : public std::runtime_error {
public:
    enum class Kind {
        incorrectKeySize,
        incorrectParameterSize,
        invalidKey,
        authenticationFailure,
        underlyingFailure,
    };

    CryptoError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace jorvale::platform
