/*
 * Encrypts and decrypts whole messages with OpenSSL's AES-GCM, reusing a cipher context per thread
 * and direction. Sealing and opening follow the same path: check the sizes, prepare the cached
 * context with key and nonce, feed the authenticated data, then the text, and finish with the tag.
 * That order is fixed by GCM. A failure inside OpenSSL goes through the cache, which drops its key
 * before the error is thrown, so no half-finished operation is carried into the next call.
 */
#include "Platform/Security/AESGCM.h"

#include "Platform/Security/CryptoError.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace jorvale::platform {

namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key length alone selects the cipher, and any other length throws. The public calls run this
// before they check other sizes, so a bad key is reported first.
const EVP_CIPHER* cipherFor(std::size_t keyByteCount) {
    switch (keyByteCount) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: throw CryptoError(CryptoError::Kind::incorrectKeySize, "AES-GCM key must be 16, 24 or 32 bytes");
    }
}

[[noreturn]] void fail(const char* what) { throw CryptoError(CryptoError::Kind::underlyingFailure, what); }

// EVP_CipherUpdate takes its lengths as int, so this limit is what makes the later
// static_cast<int> calls lossless.
void checkSizes(std::span<const std::uint8_t> nonce, std::size_t textByteCount, std::size_t aadByteCount) {
    if (nonce.size() != AESGCM::nonceByteCount) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM nonce must be 12 bytes");
    }
    if (textByteCount > INT_MAX || aadByteCount > INT_MAX) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM input too large");
    }
}

// The calling thread's cipher context for one direction, kept with the key it was last set up for: sealing or
// opening again under the same key only sets the nonce, with no new context and no new key schedule. A failed
// operation forgets the key, so the next one sets the context up afresh. The key copy is wiped when replaced
// and when the thread ends.
class CachedContext {
public:
    ~CachedContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

    // Returns a context ready for authenticated data; the cache keeps ownership. No nonce length
    // is passed to OpenSSL, which assumes 12 bytes for GCM, so checkSizes must have run before.
    EVP_CIPHER_CTX* prepare(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt) {
        const EVP_CIPHER* cipher = cipherFor(key.size());
        if (!context_) {
            context_.reset(EVP_CIPHER_CTX_new());
            if (!context_) fail("AES-GCM initialisation failed");
        }
        // The length is compared first: a 16-byte key equal to the first half of a cached 32-byte
        // key is still a different key. After forget() the stored length is 0, which no accepted
        // key has, so the full set-up follows.
        const bool sameKey = keyLength_ == key.size() && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
        const int direction = encrypt ? 1 : 0;
        if (sameKey) {
            if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce.data(), direction) != 1) {
                failed("AES-GCM initialisation failed");
            }
            return context_.get();
        }
        // Clearing first also removes the tail of a longer old key: going from 32 to 16 bytes, the
        // copy below overwrites only bytes 0 to 15.
        forget();
        if (EVP_CipherInit_ex(context_.get(), cipher, nullptr, key.data(), nonce.data(), direction) != 1) {
            failed("AES-GCM initialisation failed");
        }
        // The key is recorded only once the context has accepted it; otherwise the next call could
        // take the nonce-only path on a context that was never set up.
        std::copy(key.begin(), key.end(), key_.begin());
        keyLength_ = key.size();
        return context_.get();
    }

    // Forgets the key and ends the operation with CryptoError underlyingFailure.
    [[noreturn]] void failed(const char* what) {
        forget();
        fail(what);
    }

    void forget() {
        OPENSSL_cleanse(key_.data(), key_.size());
        keyLength_ = 0;
    }

private:
    Context context_{nullptr, &EVP_CIPHER_CTX_free};
    std::array<std::uint8_t, 32> key_{};
    std::size_t keyLength_ = 0;
};

// Two contexts per thread let alternating seal and open calls each keep their key. Being
// thread_local, they need no lock.
CachedContext& cachedContext(bool encrypt) {
    thread_local CachedContext sealing;
    thread_local CachedContext opening;
    return encrypt ? sealing : opening;
}

// A null output pointer tells OpenSSL that the bytes are authenticated but not encrypted. This
// must happen after prepare() and before any text. Empty data is skipped and gives the same tag as
// none.
void addAuthenticated(CachedContext& cache, EVP_CIPHER_CTX* context, std::span<const std::uint8_t> authenticated) {
    int length = 0;
    if (!authenticated.empty() &&
        EVP_CipherUpdate(context, nullptr, &length, authenticated.data(), static_cast<int>(authenticated.size())) != 1) {
        cache.failed("AES-GCM authenticated data failed");
    }
}

} // namespace

AESGCM::Sealed AESGCM::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> authenticated) {
    Sealed sealed;
    sealed.ciphertext.resize(plaintext.size());
    sealInto(key, nonce, plaintext, authenticated, sealed.ciphertext, sealed.tag);
    return sealed;
}

void AESGCM::sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> authenticated,
                      std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, tagByteCount> tag) {
    // Called only for its exception; prepare() picks the cipher again.
    cipherFor(key.size());
    checkSizes(nonce, plaintext.size(), authenticated.size());
    if (ciphertext.size() != plaintext.size()) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM ciphertext must match the plaintext");
    }
    CachedContext& cache = cachedContext(true);
    EVP_CIPHER_CTX* context = cache.prepare(key, nonce, true);
    addAuthenticated(cache, context, authenticated);
    int length = 0;
    // GCM produces as many bytes as it takes in, so the equal-sized output buffer suffices. For an
    // empty plaintext the call is skipped, length stays 0 and the result is just a tag.
    if (!plaintext.empty() && EVP_CipherUpdate(context, ciphertext.data(), &length, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) {
        cache.failed("AES-GCM encryption failed");
    }
    int finalLength = 0;
    // The finishing call writes no further ciphertext but completes the tag, which can be fetched
    // only afterwards.
    if (EVP_CipherFinal_ex(context, ciphertext.data() + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tagByteCount, tag.data()) != 1) {
        cache.failed("AES-GCM finalisation failed");
    }
}

std::vector<std::uint8_t> AESGCM::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                                       std::span<const std::uint8_t> authenticated) {
    cipherFor(key.size());
    checkSizes(nonce, ciphertext.size(), authenticated.size());
    if (tag.size() != tagByteCount) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "AES-GCM tag must be 16 bytes");
    }
    CachedContext& cache = cachedContext(false);
    EVP_CIPHER_CTX* context = cache.prepare(key, nonce, false);
    addAuthenticated(cache, context, authenticated);
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    int length = 0;
    if (!ciphertext.empty() && EVP_CipherUpdate(context, plaintext.data(), &length, ciphertext.data(),
                                                static_cast<int>(ciphertext.size())) != 1) {
        cache.failed("AES-GCM decryption failed");
    }
    // The expected tag has to be in place before the finishing call, which does the comparison.
    // OpenSSL's control call takes a non-const pointer, hence the cast.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tagByteCount, const_cast<std::uint8_t*>(tag.data())) != 1) {
        cache.failed("AES-GCM tag setup failed");
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(context, plaintext.data() + length, &finalLength) != 1) {
        // Wipe what was decrypted so far: unauthenticated plaintext must not survive in memory either.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        cache.forget();
        throw CryptoError(CryptoError::Kind::authenticationFailure, "AES-GCM authentication failed");
    }
    return plaintext;
}

} // namespace jorvale::platform
