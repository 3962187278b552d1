#pragma once
// OpenSSL plumbing shared by the two halves of a P-256 key pair. Internal to this layer.

#include "Platform/Security/P256SigningKey.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <span>
#include <vector>

namespace jorvale::platform::p256 {

[[noreturn]] void fail(const char* what);

struct BNFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct BNCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
using BN = std::unique_ptr<BIGNUM, BNFree>;
using BNCtx = std::unique_ptr<BN_CTX, BNCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The curve's constants, made once and shared read-only between threads.
const EC_GROUP* curve();

// Builds an EVP key from a public point and, for a key pair, the private scalar. Absent when the public point
// is refused (only possible without a scalar).
std::shared_ptr<evp_pkey_st> makeKey(std::span<const std::uint8_t> x963, const BIGNUM* privateScalar);

// The uncompressed encoding of scalar × G.
std::vector<std::uint8_t> publicPoint(const BIGNUM* scalar, BN_CTX* bn);

P256SigningKey::Raw scalarBytes(const BIGNUM* scalar);

} // namespace jorvale::platform::p256
