/*
 * Keeps the long-lived signing key in the secure store, checks signatures made over a channel
 * binding, and keeps a trust record per peer key. Trust records and the confirmation code work on
 * key bytes alone; the signature check is in verify and verifyPeer.
 */
#include "Shared/Security/PairingIdentity.h"

#include "Platform/Security/P256PublicKey.h"
#include "Platform/Security/SHA256.h"

#include <algorithm>
#include <openssl/crypto.h>

namespace jorvale {

namespace {

// Writes the high half of each byte first, so 0x3F becomes 3 then F. The digits argument must hold
// 16 characters and sets the letter case.
std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

} // namespace

PairingIdentity PairingIdentity::loadOrCreate(const SecureStore& store) {
    if (auto stored = store.read(SecureStore::signingKeyAccount)) {
        // The stored scalar is wiped whether or not it turns out to be a key.
        struct Wipe {
            std::vector<std::uint8_t>& bytes;
            ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
        } wipe{*stored};
        // If fromRaw throws, the exception leaves the function, so stored bytes that are no key
        // never lead to the generating path below.
        return PairingIdentity(platform::P256SigningKey::fromRaw(*stored));
    }
    auto key = platform::P256SigningKey::generate(true);
    auto raw = key.rawRepresentation();
    try {
        // Saved before the identity is returned, so no caller gets a key that the store failed to
        // keep. The raw copy is cleansed on both paths.
        store.save(raw, SecureStore::signingKeyAccount);
    } catch (...) {
        OPENSSL_cleanse(raw.data(), raw.size());
        throw;
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    return PairingIdentity(std::move(key));
}

bool PairingIdentity::verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                             std::span<const std::uint8_t> channel) {
    auto key = platform::P256PublicKey::parseX963(publicKey);
    return key && key->isValidSignature(signature, channel);
}

bool PairingIdentity::verifyPeer(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                                 std::span<const std::uint8_t> channel) const {
    const auto& own = this->publicKey();
    // The four-iterator form compares lengths too, so a key of another size is simply unequal.
    if (std::equal(publicKey.begin(), publicKey.end(), own.begin(), own.end())) {
        return false;
    }
    return verify(publicKey, signature, channel);
}

bool PairingIdentity::isTrusted(std::span<const std::uint8_t> key, const SecureStore& store) {
    auto stored = store.read(trustAccount(key));
    // The fingerprint only finds the record; the full key bytes must match as well.
    return stored && std::equal(stored->begin(), stored->end(), key.begin(), key.end());
}

void PairingIdentity::trust(std::span<const std::uint8_t> key, const SecureStore& store) {
    store.save(key, trustAccount(key));
}

std::string PairingIdentity::trustAccount(std::span<const std::uint8_t> key) { return "peer-" + fingerprint(key); }

std::string PairingIdentity::code(std::span<const std::uint8_t> channel, std::span<const std::uint8_t> local,
                                  std::span<const std::uint8_t> remote) {
    // With local 04 A0 and remote 04 9F, remote is the smaller. The other end has the roles
    // swapped but hashes the same order.
    bool localFirst = std::lexicographical_compare(local.begin(), local.end(), remote.begin(), remote.end());
    auto smaller = localFirst ? local : remote;
    auto larger = localFirst ? remote : local;
    platform::SHA256 digest;
    digest.update(channel);
    digest.update(smaller);
    digest.update(larger);
    auto bytes = digest.finalize();
    // Six bytes give twelve digits, so 0A 1B 2C 3D 4E 5F reads as 0A1B 2C3D 4E5F.
    std::string digits = hex(std::span(bytes).first(6), "0123456789ABCDEF");
    return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

std::string PairingIdentity::fingerprint(std::span<const std::uint8_t> data) {
    auto digest = platform::SHA256::hash(data);
    return hex(digest, "0123456789abcdef");
}

} // namespace jorvale
