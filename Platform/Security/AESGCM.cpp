#include "Platform/Security/AESGCM.h"

#include "Platform/Security/CryptoError.h"

#include <climits>
#include <memory>
#include <openssl/evp.h>

namespace jorvale::platform {

namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* cipherFor(std::size_t keyByteCount) {
    switch (keyByteCount) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: throw CryptoError(CryptoError::Kind::incorrectKeySize, "AES-GCM key must be 16, 24 or 32 bytes");
    }
}

[[noreturn]] void fail(const char* what) { throw CryptoError(CryptoError::Kind::underlyingFailure, what); }

void checkSizes(std::span<const std::uint8_t> nonce, std::size_t textByteCount, std::size_t aadByteCount) {
    if (nonce.size() != AESGCM::nonceByteCount) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM nonce must be 12 bytes");
    }
    if (textByteCount > INT_MAX || aadByteCount > INT_MAX) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM input too large");
    }
}

Context start(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt) {
    const EVP_CIPHER* cipher = cipherFor(key.size());
    Context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
        fail("AES-GCM initialisation failed");
    }
    return context;
}

void addAuthenticated(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> authenticated) {
    int length = 0;
    if (!authenticated.empty() &&
        EVP_CipherUpdate(context, nullptr, &length, authenticated.data(), static_cast<int>(authenticated.size())) != 1) {
        fail("AES-GCM authenticated data failed");
    }
}

} // namespace

AESGCM::Sealed AESGCM::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> authenticated) {
    cipherFor(key.size());
    checkSizes(nonce, plaintext.size(), authenticated.size());
    Context context = start(key, nonce, true);
    addAuthenticated(context.get(), authenticated);
    Sealed sealed;
    sealed.ciphertext.resize(plaintext.size());
    int length = 0;
    if (!plaintext.empty() && EVP_CipherUpdate(context.get(), sealed.ciphertext.data(), &length, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) {
        fail("AES-GCM encryption failed");
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(context.get(), sealed.ciphertext.data() + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagByteCount, sealed.tag.data()) != 1) {
        fail("AES-GCM finalisation failed");
    }
    return sealed;
}

std::vector<std::uint8_t> AESGCM::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                                       std::span<const std::uint8_t> authenticated) {
    cipherFor(key.size());
    checkSizes(nonce, ciphertext.size(), authenticated.size());
    if (tag.size() != tagByteCount) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM tag must be 16 bytes");
    }
    Context context = start(key, nonce, false);
    addAuthenticated(context.get(), authenticated);
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    int length = 0;
    if (!ciphertext.empty() && EVP_CipherUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                                                static_cast<int>(ciphertext.size())) != 1) {
        fail("AES-GCM decryption failed");
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagByteCount,
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        fail("AES-GCM tag setup failed");
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(context.get(), plaintext.data() + length, &finalLength) != 1) {
        // Wipe what was decrypted so far: unauthenticated plaintext must not survive in memory either.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw CryptoError(CryptoError::Kind::authenticationFailure, "AES-GCM authentication failed");
    }
    return plaintext;
}

} // namespace jorvale::platform
