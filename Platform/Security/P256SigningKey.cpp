/*
 * Makes, loads and uses P-256 signing keys. Both ways of getting a key end in fromRaw, which
 * checks the scalar, computes the public point from it and puts the OpenSSL key, the public half
 * and the raw bytes into one State. Copies of a key share that State, which is const once built;
 * signing makes its own digest context per call.
 */
#include "Platform/Security/P256SigningKey.h"

#include "Platform/Security/CryptoError.h"
#include "Platform/Security/P256Support.h"

#include <openssl/crypto.h>

namespace jorvale::platform {

using namespace p256;

// The destructor wipes `raw` in each instance, including the temporary that fromRaw copies into
// shared storage.
struct P256SigningKey::State {
    std::shared_ptr<evp_pkey_st> key;
    P256PublicKey publicKey;
    Raw raw{};
    ~State() { OPENSSL_cleanse(raw.data(), raw.size()); }
};

P256SigningKey P256SigningKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != rawByteCount) {
        throw CryptoError(CryptoError::Kind::incorrectKeySize, "P-256 private key must be 32 bytes");
    }
    BN scalar(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
    if (!scalar) fail("P-256 scalar decoding failed");
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    // Valid scalars run from 1 to n − 1, n being the group order: 0 gives the point at infinity,
    // and n or more would repeat a smaller scalar's point.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(curve())) >= 0) {
        throw CryptoError(CryptoError::Kind::invalidKey, "P-256 private key out of range");
    }
    BNCtx bn(BN_CTX_new());
    if (!bn) fail("BN context failed");
    auto x963 = publicPoint(scalar.get(), bn.get());
    auto key = makeKey(x963, scalar.get());
    auto state = std::make_shared<State>(State{key, P256PublicKey(key, x963), scalarBytes(scalar.get())});
    return P256SigningKey(std::move(state));
}

P256SigningKey P256SigningKey::generate(bool compactRepresentable) {
    const BIGNUM* order = EC_GROUP_get0_order(curve());
    BNCtx bn(BN_CTX_new());
    BN scalar(BN_secure_new());
    if (!bn || !scalar) fail("BN allocation failed");
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    do {
        if (BN_priv_rand_range(scalar.get(), order) != 1) fail("P-256 key generation failed");
    } while (BN_is_zero(scalar.get()));

    if (compactRepresentable) {
        auto x963 = publicPoint(scalar.get(), bn.get());
        // Y follows the 0x04 byte and the 32 bytes of X, hence offset 33. When Y exceeds p − Y the
        // scalar d becomes n − d, which still lies between 1 and n − 1.
        BN y(BN_bin2bn(x963.data() + 33, 32, nullptr));
        BN prime(BN_new());
        BN negatedY(BN_new());
        if (!y || !prime || !negatedY ||
            EC_GROUP_get_curve(curve(), prime.get(), nullptr, nullptr, bn.get()) != 1 ||
            BN_sub(negatedY.get(), prime.get(), y.get()) != 1) {
            fail("P-256 compact check failed");
        }
        // Negating the scalar negates the point: X stays, Y becomes p − Y.
        if (BN_cmp(y.get(), negatedY.get()) > 0 && BN_sub(scalar.get(), order, scalar.get()) != 1) {
            fail("P-256 scalar negation failed");
        }
    }
    Raw raw = scalarBytes(scalar.get());
    // fromRaw computes the public point again, so a negated scalar gets its matching public half.
    P256SigningKey key = fromRaw(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

P256SigningKey::Raw P256SigningKey::rawRepresentation() const { return state_->raw; }

const P256PublicKey& P256SigningKey::publicKey() const { return state_->publicKey; }

std::vector<std::uint8_t> P256SigningKey::signature(std::span<const std::uint8_t> message) const {
    MdCtx context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // With no output buffer the call only reports the largest possible size, 72 bytes for P-256;
    // the real DER signature is often shorter, hence the resize at the end.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
        fail("ECDSA signing failed");
    }
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        fail("ECDSA signing failed");
    }
    signature.resize(length);
    return signature;
}

} // namespace jorvale::platform
