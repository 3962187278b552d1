// Reads arbitrary bytes as what a peer sends when it proves its identity: its public key (65 bytes, X9.63) and
// a DER signature over a message. Input: the key, one byte with the signature's length, the signature, the
// message.
//
// Properties checked besides memory safety: a key parses exactly when fromX963 accepts it, and gives back the
// same 65 bytes; the signature check never throws and answers the same twice; a signature our own key makes
// over the message verifies under our key and never under another parsed key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "Platform/Security/CryptoError.h"
#include "Platform/Security/P256PublicKey.h"
#include "Platform/Security/P256SigningKey.h"

using namespace jorvale::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const P256SigningKey& ourKey() {
    static const P256SigningKey key = P256SigningKey::generate();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < P256PublicKey::x963ByteCount + 1) return 0;
    const std::span<const std::uint8_t> input(data, size);
    const auto keyBytes = input.first(P256PublicKey::x963ByteCount);
    const std::size_t signatureLength = input[P256PublicKey::x963ByteCount];
    const auto rest = input.subspan(P256PublicKey::x963ByteCount + 1);
    if (signatureLength > rest.size()) return 0;
    const auto signature = rest.first(signatureLength);
    const auto message = rest.subspan(signatureLength);

    const std::optional<P256PublicKey> key = P256PublicKey::parseX963(keyBytes);
    bool thrown = false;
    try {
        const P256PublicKey strict = P256PublicKey::fromX963(keyBytes);
        check(key.has_value() && strict == *key);
    } catch (const CryptoError&) {
        thrown = true;
    }
    check(thrown == !key.has_value());
    if (!key) return 0;
    const auto representation = key->x963Representation();
    check(std::equal(representation.begin(), representation.end(), keyBytes.begin(), keyBytes.end()));

    const bool valid = key->isValidSignature(signature, message);
    check(valid == key->isValidSignature(signature, message));

    const auto ours = ourKey().signature(message);
    check(ourKey().publicKey().isValidSignature(ours, message));
    if (!(*key == ourKey().publicKey())) check(!key->isValidSignature(ours, message));
    return 0;
}
