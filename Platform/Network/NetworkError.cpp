#include "Platform/Network/NetworkError.h"

namespace jorvale::platform {

namespace {

class NetworkCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "jorvale.network"; }

    std::string message(int value) const override {
        switch (static_cast<NetworkErrc>(value)) {
        case NetworkErrc::endOfStream: return "The peer closed the connection.";
        case NetworkErrc::streamTruncated: return "The connection ended without a TLS close alert.";
        case NetworkErrc::tlsHandshakeFailed: return "The TLS handshake failed.";
        case NetworkErrc::applicationProtocolRefused: return "The client offered no supported application protocol.";
        case NetworkErrc::identityInvalid: return "The TLS server identity could not be read.";
        case NetworkErrc::keyingMaterialUnavailable: return "TLS keying material could not be exported.";
        case NetworkErrc::listenerFailed: return "The listener failed.";
        case NetworkErrc::notConnected: return "The connection is not ready.";
        case NetworkErrc::cancelled: return "The connection was cancelled.";
        }
        return "Unknown network error.";
    }
};

} // namespace

const std::error_category& networkCategory() noexcept {
    static const NetworkCategory category;
    return category;
}

std::error_code make_error_code(NetworkErrc code) noexcept { return {static_cast<int>(code), networkCategory()}; }

} // namespace jorvale::platform
