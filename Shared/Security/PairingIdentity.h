#pragma once
// The receiver's long-lived P-256 pairing key and the operations around it: signing and checking signatures
// over a connection's channel binding, the trust lookup, the confirmation code both ends show, and key
// fingerprints.
//
// An immutable value; copies share the key. The static operations are pure functions of their inputs (and of
// the keychain, for the trust operations) and run on the caller's executor.

#include "Platform/Security/P256SigningKey.h"
#include "Shared/Security/SecureStore.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace jorvale {

class PairingIdentity {
public:
    explicit PairingIdentity(platform::P256SigningKey key) : key_(std::move(key)) {}

    // Reads the key stored under "signing-key", or creates a compact-representable key and stores it when there
    // is none. Throws the store's MicError, or platform::CryptoError when the stored bytes are not a raw key.
    // A stored key is never replaced.
    static PairingIdentity loadOrCreate(const SecureStore& store);

    const platform::P256SigningKey& key() const { return key_; }
    // Our public key in X9.63 uncompressed form (65 bytes), as the hello carries it.
    const std::vector<std::uint8_t>& publicKey() const { return key_.publicKey().x963Representation(); }
    // DER ECDSA-SHA256 signature over the channel binding alone.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> channel) const { return key_.signature(channel); }

    // Whether `signature` is a valid DER ECDSA P-256/SHA-256 signature of `channel` under the X9.63 key
    // `publicKey`. Malformed keys and signatures give false; never throws.
    static bool verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                       std::span<const std::uint8_t> channel);

    // The check a peer's hello must pass: `verify`, and the key is not our own. A hello that carries our own key
    // is our hello echoed back (it verifies over the same binding), never a peer.
    bool verifyPeer(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> channel) const;

    // True only when the trust record of `key` exists and holds exactly these bytes. Throws the store's MicError.
    static bool isTrusted(std::span<const std::uint8_t> key, const SecureStore& store);
    // Writes the trust record that `isTrusted` looks for. Throws the store's MicError.
    static void trust(std::span<const std::uint8_t> key, const SecureStore& store);
    // "peer-" followed by the key's fingerprint.
    static std::string trustAccount(std::span<const std::uint8_t> key);

    // "XXXX XXXX XXXX": the first 6 bytes of SHA-256(channel ‖ smaller key ‖ larger key) in upper-case hex. The
    // keys are ordered bytewise, so both ends get the same code whichever key they call local.
    static std::string code(std::span<const std::uint8_t> channel, std::span<const std::uint8_t> local,
                            std::span<const std::uint8_t> remote);

    // SHA-256 of the bytes as 64 lower-case hex digits.
    static std::string fingerprint(std::span<const std::uint8_t> data);

private:
    platform::P256SigningKey key_;
};

} // namespace jorvale
