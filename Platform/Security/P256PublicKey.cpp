#include "Platform/Security/P256PublicKey.h"

#include "Platform/Security/CryptoError.h"
#include "Platform/Security/P256Support.h"

#include <openssl/err.h>

namespace jorvale::platform {

using namespace p256;

P256PublicKey::P256PublicKey(std::shared_ptr<evp_pkey_st> key, std::vector<std::uint8_t> x963)
    : key_(std::move(key)), x963_(std::move(x963)) {}

std::optional<P256PublicKey> P256PublicKey::parseX963(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != x963ByteCount || bytes[0] != 0x04) {
        return std::nullopt;
    }
    // oct2point refuses coordinates outside the field and points off the curve; the checks after it say so
    // explicitly rather than relying on that.
    BNCtx bn(BN_CTX_new());
    Point point(EC_POINT_new(curve()));
    if (!bn || !point || EC_POINT_oct2point(curve(), point.get(), bytes.data(), bytes.size(), bn.get()) != 1 ||
        EC_POINT_is_at_infinity(curve(), point.get()) == 1 ||
        EC_POINT_is_on_curve(curve(), point.get(), bn.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto key = makeKey(bytes, nullptr);
    if (!key) {
        return std::nullopt;
    }
    return P256PublicKey(std::move(key), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

P256PublicKey P256PublicKey::fromX963(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != x963ByteCount) {
        throw CryptoError(CryptoError::Kind::incorrectKeySize, "P-256 public key must be 65 bytes");
    }
    auto key = parseX963(bytes);
    if (!key) {
        throw CryptoError(CryptoError::Kind::invalidKey, "not a P-256 public key");
    }
    return *std::move(key);
}

bool P256PublicKey::isValidSignature(std::span<const std::uint8_t> derSignature,
                                     std::span<const std::uint8_t> message) const {
    if (derSignature.empty()) {
        return false;
    }
    // OpenSSL re-encodes the parsed signature and compares it with the input, so BER variants and trailing
    // bytes are refused: only strict DER verifies.
    MdCtx context(EVP_MD_CTX_new());
    bool valid = context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                 EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(),
                                  message.size()) == 1;
    // A refused signature leaves decoding errors in the thread's queue; they are expected here, not faults.
    ERR_clear_error();
    return valid;
}

} // namespace jorvale::platform
