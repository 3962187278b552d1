/*
 * Wraps the OpenSSL steps that P-256 keys are built from: turning a scalar into its public point,
 * encoding scalars at fixed width, and importing points or pairs as EVP keys. Points are computed
 * on the one group that curve() returns. Failures go through fail(), which throws, except that
 * makeKey without a scalar returns null when the import is refused, so a parser can treat the
 * bytes as bad data.
 */
#include "Platform/Security/P256Support.h"

#include "Platform/Security/CryptoError.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace jorvale::platform::p256 {

namespace {
struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
} // namespace

// Empties the thread's OpenSSL error queue first, so later calls on the same thread do not find
// stale errors.
void fail(const char* what) {
    ERR_clear_error();
    throw CryptoError(CryptoError::Kind::underlyingFailure, what);
}

const EC_GROUP* curve() {
    // A local static is initialised once even when threads race. If creation fails the null stays
    // stored, and each later call throws too.
    static const std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) fail("P-256 unavailable");
    return group.get();
}

std::shared_ptr<evp_pkey_st> makeKey(std::span<const std::uint8_t> x963, const BIGNUM* privateScalar) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) != 1 ||
        (privateScalar != nullptr &&
         OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1)) {
        fail("P-256 key parameters failed");
    }
    // The builder holds only pointers to the point bytes and the scalar; this call copies their
    // values into an array of its own.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, privateScalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        if (privateScalar != nullptr) {
            // A pair made from a scalar and the point computed from it cannot legitimately be refused.
            fail("P-256 key construction failed");
        }
        ERR_clear_error();
        return nullptr;
    }
    return std::shared_ptr<evp_pkey_st>(key, &EVP_PKEY_free);
}

std::vector<std::uint8_t> publicPoint(const BIGNUM* scalar, BN_CTX* bn) {
    Point point(EC_POINT_new(curve()));
    std::vector<std::uint8_t> x963(P256PublicKey::x963ByteCount);
    // The scalar goes in the generator's slot; the nulls after it mean no second point is added.
    if (!point || EC_POINT_mul(curve(), point.get(), scalar, nullptr, nullptr, bn) != 1 ||
        EC_POINT_point2oct(curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(), x963.size(), bn) !=
            x963.size()) {
        fail("P-256 point multiplication failed");
    }
    return x963;
}

P256SigningKey::Raw scalarBytes(const BIGNUM* scalar) {
    P256SigningKey::Raw raw{};
    // Pads with zeros on the left, so scalar 1 becomes 31 zero bytes and then 0x01; a value too
    // big for 32 bytes gives −1 and fails.
    if (BN_bn2binpad(scalar, raw.data(), static_cast<int>(raw.size())) != static_cast<int>(raw.size())) {
        fail("P-256 scalar encoding failed");
    }
    return raw;
}

} // namespace jorvale::platform::p256
