/*
 * Supplies the TLS identity for the local server, reusing the stored one while it can still be
 * imported. load() reads the item, fromJSON() unpacks it and the platform importer turns it into
 * an identity. When unpacking or importing fails, generate() builds a key and certificate in
 * memory and toJSON() gives the text that is saved in the old item's place.
 */
#include "Apps/macOS/Networking/ServerTLSIdentity.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Network/NetworkError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

namespace {

constexpr const char* kGenerationFailed = "本地 TLS 证书生成失败";

// The free function is a template argument, so the deleter carries no state and each handle is
// released on early exits, including the throw in generationFailed().
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Freer<PKCS12, PKCS12_free>>;

[[noreturn]] void generationFailed() {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    throw MicError(kGenerationFailed);
}

} // namespace

std::string ServerTLSIdentity::Bundle::toJSON() const {
    nlohmann::json json = {{"data", platform::Base64::encode(data)}, {"password", password}};
    return json.dump();
}

std::optional<ServerTLSIdentity::Bundle> ServerTLSIdentity::Bundle::fromJSON(const std::vector<std::uint8_t>& text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // treats like a non-object. Other keys in the object are ignored.
    nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto data = json.find("data");
    auto password = json.find("password");
    if (data == json.end() || password == json.end() || !data->is_string() || !password->is_string()) {
        return std::nullopt;
    }
    auto bytes = platform::Base64::decode(data->get<std::string>());
    if (!bytes) return std::nullopt;
    return Bundle{std::move(*bytes), password->get<std::string>()};
}

ServerTLSIdentity::Bundle ServerTLSIdentity::generate() {
    ERR_clear_error();
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) generationFailed();

    CertPtr certificate(X509_new());
    if (!certificate) generationFailed();
    // A random positive 64-bit serial, as the command-line tool gives a self-signed request.
    const UUID serialSource = UUID::random();
    std::uint64_t serial = 0;
    for (int i = 0; i < 8; ++i) serial = (serial << 8) | serialSource.bytes()[i];
    // Clearing the top bit keeps the serial positive: a first byte of 0xff becomes 0x7f.
    serial &= 0x7fff'ffff'ffff'ffffULL;
    // The version field counts from zero, so 2 means X.509 v3. The lifetime is in seconds: 3650
    // days is 315,360,000, which still fits a 32-bit long.
    if (X509_set_version(certificate.get(), 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3650L * 24 * 60 * 60) == nullptr ||
        X509_set_pubkey(certificate.get(), key.get()) != 1) {
        generationFailed();
    }
    // This pointer belongs to the certificate, so the entry added below changes the subject in
    // place and nothing has to be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    // Signing comes last because the signature covers the fields set before it. X509_sign returns
    // the signature's length, hence the test for a positive result.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Jorvale Local Peer"), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        generationFailed();
    }

    std::string password = UUID::random().uuidString() + UUID::random().uuidString();
    P12Ptr archive(PKCS12_create(password.c_str(), nullptr, key.get(), certificate.get(), nullptr, 0, 0, 0, 0, 0));
    if (!archive) generationFailed();
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PKCS12 allocates the buffer itself; it is copied into the bundle
    // and then released with OPENSSL_free.
    const int length = i2d_PKCS12(archive.get(), &der);
    if (length <= 0 || der == nullptr) generationFailed();
    Bundle bundle{std::vector<std::uint8_t>(der, der + length), std::move(password)};
    OPENSSL_free(der);
    return bundle;
}

std::shared_ptr<const platform::TLSIdentity> ServerTLSIdentity::load(const SecureStore& store) {
    const std::string account(SecureStore::serverIdentityAccount);
    // A read error propagates: the store is there but cannot be read, and a new identity must not
    // overwrite what it may hold.
    if (auto stored = store.read(account)) {
        if (auto bundle = Bundle::fromJSON(*stored)) {
            try {
                return platform::TLSIdentity::fromPKCS12(bundle->data, bundle->password);
            } catch (const platform::NetworkError&) {
                // An archive that cannot be imported would fail every later start; a new identity takes its
                // place (the peer authenticates by its signature, not by this certificate).
            }
        }
    }
    Bundle fresh = generate();
    const std::string json = fresh.toJSON();
    // Saved before it is imported, so a failed save throws and no identity is returned that the
    // store does not hold.
    store.save(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), account);
    try {
        return platform::TLSIdentity::fromPKCS12(fresh.data, fresh.password);
    } catch (const platform::NetworkError& error) {
        throw MicError(std::string("TLS 身份导入失败：") + error.what());
    }
}

} // namespace jorvale
