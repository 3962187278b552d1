#pragma once
// A TLS server identity: certificate, its private key and any intermediate certificates, read from a
// PKCS#12 archive. Immutable once read; shared by every listener and connection that uses it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace jorvale::platform {

class TLSIdentity {
public:
    // Reads a DER PKCS#12 archive. Throws NetworkError(identityInvalid) when the archive is malformed, the
    // passphrase is wrong, or it holds no certificate with a matching private key.
    static std::shared_ptr<const TLSIdentity> fromPKCS12(std::span<const std::uint8_t> archive,
                                                         const std::string& passphrase);

    ~TLSIdentity();
    TLSIdentity(const TLSIdentity&) = delete;
    TLSIdentity& operator=(const TLSIdentity&) = delete;

    X509* certificate() const { return certificate_; }
    EVP_PKEY* privateKey() const { return key_; }
    const std::vector<X509*>& chain() const { return chain_; }

private:
    TLSIdentity(X509* certificate, EVP_PKEY* key, std::vector<X509*> chain)
        : certificate_(certificate), key_(key), chain_(std::move(chain)) {}

    X509* certificate_;
    EVP_PKEY* key_;
    std::vector<X509*> chain_;
};

} // namespace jorvale::platform
