#pragma once
// A P-256 public key for ECDSA verification, read from and written as its X9.63 uncompressed form
// (65 bytes: 0x04, X, Y). Parsing checks that the point lies on the curve; a key that parsed is usable.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_pkey_st;

namespace jorvale::platform {

class P256PublicKey {
public:
    static constexpr std::size_t x963ByteCount = 65;

    // Absent for anything but a 65-byte uncompressed point on P-256 (including the point at infinity, a
    // compressed point, a hybrid point, or coordinates outside the field).
    static std::optional<P256PublicKey> parseX963(std::span<const std::uint8_t> bytes);
    // The same, throwing CryptoError (incorrectKeySize or invalidKey) instead of returning absent.
    static P256PublicKey fromX963(std::span<const std::uint8_t> bytes);

    const std::vector<std::uint8_t>& x963Representation() const { return x963_; }

    // Whether `derSignature` is a strict DER ECDSA signature of SHA-256(message) under this key. Malformed
    // signatures give false; nothing throws.
    bool isValidSignature(std::span<const std::uint8_t> derSignature, std::span<const std::uint8_t> message) const;

    bool operator==(const P256PublicKey& other) const { return x963_ == other.x963_; }

    // For the signing key, which builds its public half from a point it computed itself.
    P256PublicKey(std::shared_ptr<evp_pkey_st> key, std::vector<std::uint8_t> x963);

private:
    std::shared_ptr<evp_pkey_st> key_;
    std::vector<std::uint8_t> x963_;
};

} // namespace jorvale::platform
