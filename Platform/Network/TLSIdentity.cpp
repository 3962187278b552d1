/*
 * Parses a PKCS#12 archive with OpenSSL and moves the key, certificate and extra certificates it
 * yields into one TLSIdentity, which owns them until its destructor frees them. Until that object
 * exists, fromPKCS12 has to free them itself on failure.
 */
#include "Platform/Network/TLSIdentity.h"

#include "Platform/Network/NetworkError.h"

#include <limits>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace jorvale::platform {

namespace {

// Takes the oldest queued error and drops the rest, so that a later OpenSSL call is not blamed for
// them.
std::string takeOpenSSLError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

std::shared_ptr<const TLSIdentity> TLSIdentity::fromPKCS12(std::span<const std::uint8_t> archive,
                                                            const std::string& passphrase) {
    ERR_clear_error();
    // d2i_PKCS12 takes its length as a long, so a larger size would not survive the cast.
    if (archive.empty() || archive.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        throw NetworkError(NetworkErrc::identityInvalid, "empty PKCS#12 archive");
    }
    const unsigned char* cursor = archive.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(archive.size()));
    if (p12 == nullptr) throw NetworkError(NetworkErrc::identityInvalid, "malformed PKCS#12 archive: " + takeOpenSSLError());

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* extra = nullptr;
    int parsed = PKCS12_parse(p12, passphrase.c_str(), &key, &certificate, &extra);
    PKCS12_free(p12);
    if (parsed != 1) throw NetworkError(NetworkErrc::identityInvalid, "cannot open PKCS#12 archive: " + takeOpenSSLError());

    std::vector<X509*> chain;
    // Popping from the end and inserting at the front keeps the stack's order: A, B, C is popped
    // as C, B, A and stored as A, B, C.
    if (extra != nullptr) {
        while (sk_X509_num(extra) > 0) chain.insert(chain.begin(), sk_X509_pop(extra));
        // Frees the stack alone; its certificates now belong to chain.
        sk_X509_free(extra);
    }
    auto release = [&] {
        EVP_PKEY_free(key);
        X509_free(certificate);
        for (X509* c : chain) X509_free(c);
    };
    // PKCS12_parse can succeed on an archive that lacks a key or a certificate.
    if (key == nullptr || certificate == nullptr) {
        release();
        throw NetworkError(NetworkErrc::identityInvalid, "PKCS#12 archive holds no certificate with its private key");
    }
    if (X509_check_private_key(certificate, key) != 1) {
        release();
        ERR_clear_error();
        throw NetworkError(NetworkErrc::identityInvalid, "PKCS#12 private key does not match its certificate");
    }
    return std::shared_ptr<const TLSIdentity>(new TLSIdentity(certificate, key, std::move(chain)));
}

TLSIdentity::~TLSIdentity() {
    EVP_PKEY_free(key_);
    X509_free(certificate_);
    for (X509* c : chain_) X509_free(c);
}

} // namespace jorvale::platform
