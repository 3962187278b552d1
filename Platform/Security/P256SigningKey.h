#pragma once
// A P-256 ECDSA signing key. Its stored form is the 32-byte raw private scalar; its signatures are DER-encoded
// ECDSA over SHA-256 of the message. The scalar is wiped from memory when the last copy of the key goes away.

#include "Platform/Security/P256PublicKey.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace jorvale::platform {

class P256SigningKey {
public:
    static constexpr std::size_t rawByteCount = 32;
    using Raw = std::array<std::uint8_t, rawByteCount>;

    // A fresh random key. With compactRepresentable the key is chosen so that its public point has the smaller of
    // the two possible Y coordinates (Y ≤ p − Y), which lets the point be named by X alone.
    static P256SigningKey generate(bool compactRepresentable = false);

    // Loads a raw scalar. Throws CryptoError: incorrectKeySize unless 32 bytes, invalidKey for 0 or a value
    // not below the group order.
    static P256SigningKey fromRaw(std::span<const std::uint8_t> raw);

    Raw rawRepresentation() const;
    const P256PublicKey& publicKey() const;

    // DER ECDSA signature over SHA-256(message). Throws CryptoError only when the library fails.
    std::vector<std::uint8_t> signature(std::span<const std::uint8_t> message) const;

private:
    struct State;
    explicit P256SigningKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

} // namespace jorvale::platform
