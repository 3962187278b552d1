/*
 * Computes SHA-256 through OpenSSL, in one call for a whole buffer or piece by piece through a
 * context held in State. An incremental object takes its updates and then one finalize; after that
 * both throw, so another digest needs a new object. Text is hashed as its raw bytes, with no
 * terminator or length added.
 */
#include "Platform/Security/SHA256.h"

#include "Platform/Security/CryptoError.h"

#include <openssl/evp.h>

namespace jorvale::platform {

struct SHA256::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

namespace {
[[noreturn]] void fail(const char* what) { throw CryptoError(CryptoError::Kind::underlyingFailure, what); }
} // namespace

SHA256::SHA256() : state_(new State) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for a constructor that throws, so the context and State are
        // released here first; freeing a null context does nothing.
        EVP_MD_CTX_free(state_->context);
        delete state_;
        fail("SHA-256 initialisation failed");
    }
}

SHA256::~SHA256() {
    EVP_MD_CTX_free(state_->context);
    delete state_;
}

void SHA256::update(std::span<const std::uint8_t> data) {
    if (state_->finished) fail("SHA-256 updated after finalize");
    // An empty piece leaves the digest unchanged, so its possibly null pointer is not passed on.
    if (!data.empty() && EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) {
        fail("SHA-256 update failed");
    }
}

void SHA256::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SHA256::Digest SHA256::finalize() {
    if (state_->finished) fail("SHA-256 finalized twice");
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
        fail("SHA-256 final failed");
    }
    state_->finished = true;
    return digest;
}

SHA256::Digest SHA256::hash(std::span<const std::uint8_t> data) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        fail("SHA-256 failed");
    }
    return digest;
}

SHA256::Digest SHA256::hash(std::string_view text) {
    return hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace jorvale::platform
