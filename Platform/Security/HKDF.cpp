/*
 * Derives key bytes by passing the input key, salt and info to OpenSSL's HKDF as one parameter
 * list, and turns a bad length or a library failure into a CryptoError rather than returning a
 * partial result.
 */
#include "Platform/Security/HKDF.h"

#include "Platform/Security/CryptoError.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace jorvale::platform {

std::vector<std::uint8_t> HKDF::deriveSHA256(std::span<const std::uint8_t> inputKeyMaterial,
                                             std::span<const std::uint8_t> salt,
                                             std::span<const std::uint8_t> info, std::size_t outputByteCount) {
    // HKDF's expand step numbers its 32-byte blocks with a single byte, so 255 × 32 = 8,160 bytes
    // is the most it can give; 8,161 would need a 256th block.
    if (outputByteCount == 0 || outputByteCount > 255 * 32) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "HKDF output length out of range");
    }
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the algorithm, so this one can go at once.
    EVP_KDF_free(kdf);
    if (context == nullptr) {
        throw CryptoError(CryptoError::Kind::underlyingFailure, "HKDF unavailable");
    }
    // OpenSSL refuses a null pointer even for empty inputs, so empty spans point at a dummy byte.
    static const unsigned char empty = 0;
    auto pointer = [](std::span<const std::uint8_t> s) {
        return const_cast<unsigned char*>(s.empty() ? &empty : s.data());
    };
    char digest[] = "SHA256";
    // The entries point at the caller's buffers and at `digest` without copying them, so these
    // must stay alive until EVP_KDF_derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(inputKeyMaterial), inputKeyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(outputByteCount);
    int ok = EVP_KDF_derive(context, out.data(), out.size(), params);
    EVP_KDF_CTX_free(context);
    if (ok != 1) {
        throw CryptoError(CryptoError::Kind::underlyingFailure, "HKDF derivation failed");
    }
    return out;
}

} // namespace jorvale::platform
