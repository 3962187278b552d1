#pragma once
// The OpenSSL server context built from TLSOptions: minimum version, the server identity, no client
// certificate, and ALPN that refuses a client offering none of our protocols (or no ALPN at all) during the
// handshake, with the no_application_protocol alert.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

#include "Platform/Network/NetworkParameters.h"

namespace jorvale::platform {

class TLSServerContext {
public:
    // Throws NetworkError(identityInvalid) without an identity or when OpenSSL refuses it.
    explicit TLSServerContext(const TLSOptions& options);
    TLSServerContext(const TLSServerContext&) = delete;
    TLSServerContext& operator=(const TLSServerContext&) = delete;

    asio::ssl::context& context() { return context_; }
    const TLSOptions& options() const { return options_; }

private:
    static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void* self);
    static int inspectClientHello(SSL* ssl, int* alert, void* self);

    TLSOptions options_;
    std::vector<unsigned char> wireProtocols_;  // ALPN list in wire form
    asio::ssl::context context_;
};

} // namespace jorvale::platform
