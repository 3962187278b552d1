/*
 * Builds a server-side SSL_CTX from the options: first the ALPN names in wire form, then protocol
 * limits, identity, client verification and the handshake callbacks. With names configured,
 * OpenSSL calls inspectClientHello to demand the ALPN extension and selectProtocol to choose a
 * name from it. The callbacks are registered with this object's address, so it must stay in place
 * while the context can still run handshakes.
 */
#include "Platform/Network/TLSServerContext.h"

#include "Platform/Network/NetworkError.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

namespace jorvale::platform {

TLSServerContext::TLSServerContext(const TLSOptions& options)
    : options_(options), context_(asio::ssl::context::tls_server) {
    if (!options_.localIdentity) throw NetworkError(NetworkErrc::identityInvalid, "no TLS server identity");
    for (const std::string& name : options_.applicationProtocols) {
        if (name.empty() || name.size() > 255) throw NetworkError(NetworkErrc::identityInvalid, "invalid ALPN name");
        // Wire form puts one length byte before each name, hence the limit of 255: "h2" becomes
        // the bytes 2, 'h', '2'.
        wireProtocols_.push_back(static_cast<unsigned char>(name.size()));
        wireProtocols_.insert(wireProtocols_.end(), name.begin(), name.end());
    }

    SSL_CTX* ctx = context_.native_handle();
    int minimum = options_.minimumVersion == TLSProtocolVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, minimum);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    const TLSIdentity& identity = *options_.localIdentity;
    if (SSL_CTX_use_certificate(ctx, identity.certificate()) != 1 || SSL_CTX_use_PrivateKey(ctx, identity.privateKey()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw NetworkError(NetworkErrc::identityInvalid, "OpenSSL refused the server identity");
    }
    for (X509* extra : identity.chain()) {
        // The add1 call takes a reference of its own, so the identity still owns and later frees
        // its certificates.
        if (SSL_CTX_add1_chain_cert(ctx, extra) != 1) {
            ERR_clear_error();
            throw NetworkError(NetworkErrc::identityInvalid, "OpenSSL refused a chain certificate");
        }
    }
    // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
    // makes that a handshake failure.
    SSL_CTX_set_verify(ctx, options_.peerAuthenticationRequired ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                                                : SSL_VERIFY_NONE,
                       nullptr);
    // With no names configured neither callback is installed, and clients may connect without
    // ALPN.
    if (!wireProtocols_.empty()) {
        SSL_CTX_set_alpn_select_cb(ctx, &TLSServerContext::selectProtocol, this);
        SSL_CTX_set_client_hello_cb(ctx, &TLSServerContext::inspectClientHello, this);
    }
}

// A client that sends no ALPN extension never reaches the select callback; refuse it here.
int TLSServerContext::inspectClientHello(SSL* ssl, int* alert, void*) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) != 1) {
        *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

int TLSServerContext::selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                                     unsigned int inLength, void* self) {
    auto* context = static_cast<TLSServerContext*>(self);
    unsigned char* selected = nullptr;
    // Our list comes first, so our order decides: with "h2", "http/1.1" here and a client offering
    // "http/1.1", "h2", the result is "h2". Without a match the function still sets an output, so
    // its return value must be checked.
    if (SSL_select_next_proto(&selected, outLength, context->wireProtocols_.data(),
                              static_cast<unsigned int>(context->wireProtocols_.size()), in,
                              inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace jorvale::platform
