#pragma once
// Errors of the network layer, in an error category of their own so callers tell a network failure from
// any other failure (and from a cancellation) by type alone.
//
// NetworkError wraps either one of our own codes (networkCategory()) or the operating system's code that
// a socket operation reported (system category), with a readable description.

#include <string>
#include <system_error>

namespace jorvale::platform {

enum class NetworkErrc {
    endOfStream = 1,            // the peer closed its side; reads report it as "no bytes, no error"
    streamTruncated,            // the TCP stream ended without the TLS close alert
    tlsHandshakeFailed,
    applicationProtocolRefused, // the client offered no protocol we speak
    identityInvalid,            // the server identity could not be read
    keyingMaterialUnavailable,
    listenerFailed,
    notConnected,               // an operation on a connection that is not (or no longer) ready
    cancelled,                  // the connection was cancelled while the operation was pending
};

const std::error_category& networkCategory() noexcept;
std::error_code make_error_code(NetworkErrc code) noexcept;

class NetworkError : public std::system_error {
public:
    explicit NetworkError(std::error_code code) : std::system_error(code) {}
    NetworkError(std::error_code code, const std::string& detail) : std::system_error(code, detail) {}
    NetworkError(NetworkErrc code, const std::string& detail) : std::system_error(make_error_code(code), detail) {}
    explicit NetworkError(NetworkErrc code) : std::system_error(make_error_code(code)) {}

    bool operator==(const NetworkError& other) const { return code() == other.code(); }
};

} // namespace jorvale::platform

template <>
struct std::is_error_code_enum<jorvale::platform::NetworkErrc> : std::true_type {};
