/*
 * Exercises the pairing identity, from the code two peers compare to the storage of signing keys
 * and trusted peer keys. The code and fingerprint tests feed in made-up key bytes and expect fixed
 * text, while the signature tests use freshly generated P-256 keys and a shared 32-byte channel
 * binding. Trust and loading run through a SecureStore over a FakeKeychain. The test keeps its own
 * pointer to that keychain, so it can plant items or force a status before a call and look at the
 * stored bytes afterwards.
 */
#include "Shared/Security/PairingIdentity.h"

#include "Platform/Security/CryptoError.h"
#include "Shared/Protocol/MicError.h"

#include "FakeKeychain.h"
#include "TestSupport.h"
#include "Tests/Support/TestKeys.h"

#include <gtest/gtest.h>


namespace jorvale {
namespace {

using testing::FakeKeychain;
using testing::fromHex;

// Whether `text` matches `shape`, where 'H' stands for an upper-case and 'h' for a lower-case hex digit.
bool hasShape(const std::string& text, const std::string& shape) {
    // The sizes must agree first, because the loop uses the same index for both strings.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        // A shape character other than 'H' or 'h' has to appear literally, so the spaces in "HHHH
        // HHHH HHHH" are checked too.
        if (shape[i] == 'H' ? !(digit || (c >= 'A' && c <= 'F'))
            : shape[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f'))
                              : c != shape[i]) {
            return false;
        }
    }
    return true;
}

// Holds the bytes 0 to 31, fixed so that the expected confirmation codes below stay reproducible.
std::vector<std::uint8_t> channelBinding() {
    std::vector<std::uint8_t> channel(32);
    for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = static_cast<std::uint8_t>(i);
    return channel;
}

// Has the length and the 0x04 lead byte of an uncompressed P-256 point, but ignores the curve
// equation, so it suits calls that treat a key as plain bytes. key(0x11, 0x02) gives 0x04, then 63
// bytes of 0x11, then 0x02.
std::vector<std::uint8_t> key(std::uint8_t fill, std::optional<std::uint8_t> last = std::nullopt) {
    std::vector<std::uint8_t> bytes(65, fill);
    bytes[0] = 0x04;
    if (last) bytes.back() = *last;
    return bytes;
}

using testing::p256::hasSmallerY;

TEST(PairingIdentityTests, ConfirmationCodeMatchesVectorsWhicheverKeyIsLocal) {
    struct Case { const char* what; std::vector<std::uint8_t> a, b; std::string code; };
    // The last two rows pin how keys are ordered before hashing. As signed bytes 0x80 would be
    // -128 and sort before 0x7F, which would change the code; and {04, 11} must sort before {04,
    // 11, 00}.
    const Case cases[] = {
        {"distinct keys", key(0x11), key(0x22), "4946 EF3B E2C4"},
        {"keys differing in the last byte", key(0x11, 0x01), key(0x11, 0x02), "73FE 5C22 BA91"},
        {"bytes ordered unsigned", key(0x80), key(0x7F), "0D2B 988F 068C"},
        {"a proper prefix is the smaller key", {0x04, 0x11, 0x00}, {0x04, 0x11}, "B86A 9655 4A51"},
    };
    for (const auto& c : cases) {
        // Each device passes the keys from its own point of view, so swapping them must not change
        // the code, or the two screens would never agree.
        EXPECT_EQ(PairingIdentity::code(channelBinding(), c.a, c.b), c.code) << c.what;
        EXPECT_EQ(PairingIdentity::code(channelBinding(), c.b, c.a), c.code) << c.what;
    }
    auto other = channelBinding();
    // Turns the last byte from 31 into 30. The same two keys must then give another code, which
    // ties the code to one connection.
    other[31] ^= 1;
    EXPECT_NE(PairingIdentity::code(other, key(0x11), key(0x22)), "4946 EF3B E2C4");
    EXPECT_TRUE(hasShape(PairingIdentity::code(other, key(1), key(2)), "HHHH HHHH HHHH"));
}

TEST(PairingIdentityTests, FingerprintIsLowerCaseSHA256Hex) {
    // This is the SHA-256 digest of no input, so nothing such as a length or a prefix is mixed
    // into the hash.
    EXPECT_EQ(PairingIdentity::fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(PairingIdentity::fingerprint(key(0x11)),
              "f0b9315a0459dab7ab5fa6903e733c917761154216cd90e5d979da6c852c602a");
    // The keychain account is "peer-" followed by the fingerprint, so a change to the fingerprint
    // format would orphan the trust records already stored.
    EXPECT_EQ(PairingIdentity::trustAccount(key(0x11)),
              "peer-f0b9315a0459dab7ab5fa6903e733c917761154216cd90e5d979da6c852c602a");
    auto real = platform::P256SigningKey::generate().publicKey().x963Representation();
    EXPECT_TRUE(hasShape(PairingIdentity::fingerprint(real), std::string(64, 'h')));
}

TEST(PairingIdentityTests, VerifiesOnlyASignatureOverThisChannelBinding) {
    PairingIdentity peer(platform::P256SigningKey::generate());
    auto channel = channelBinding();
    auto signature = peer.sign(channel);
    EXPECT_TRUE(PairingIdentity::verify(peer.publicKey(), signature, channel));

    auto otherConnection = channel;
    // One changed byte stands for a second connection. The check runs both ways: the old signature
    // against the new binding, and a new signature against the old binding.
    otherConnection[0] ^= 0xFF;
    EXPECT_FALSE(PairingIdentity::verify(peer.publicKey(), signature, otherConnection));
    EXPECT_FALSE(PairingIdentity::verify(peer.publicKey(), peer.sign(otherConnection), channel));

    auto notAPoint = peer.publicKey();
    // Changes y by one and leaves x alone. For a given x just y and p - y lie on the curve, so the
    // point becomes invalid while its length and lead byte stay right.
    notAPoint.back() ^= 1;
    auto notDER = signature;
    // A DER signature opens with the SEQUENCE tag 0x30; 0x31 is the tag of a SET.
    notDER[0] = 0x31;
    struct Case { const char* what; std::vector<std::uint8_t> key, signature; };
    const Case cases[] = {
        {"key off the curve", notAPoint, signature},
        {"empty key", {}, signature},
        {"key in another form", std::vector<std::uint8_t>(peer.publicKey().begin() + 1, peer.publicKey().end()), signature},
        {"signature not DER", peer.publicKey(), notDER},
        {"empty signature", peer.publicKey(), {}},
        {"raw 64-byte signature", peer.publicKey(), std::vector<std::uint8_t>(64, 1)},
    };
    for (const auto& c : cases) {
        // Malformed keys and signatures must come back as false. An exception would fail the test
        // as well, so callers can pass on bytes from the peer without parsing them first.
        EXPECT_FALSE(PairingIdentity::verify(c.key, c.signature, channel)) << c.what;
    }
}

TEST(PairingIdentityTests, APeerPresentingOurOwnKeyIsRefused) {
    PairingIdentity ours(platform::P256SigningKey::generate());
    PairingIdentity peer(platform::P256SigningKey::generate());
    auto channel = channelBinding();
    // Our own hello reflected back verifies as a signature, but never as a peer.
    auto echoed = ours.sign(channel);
    EXPECT_TRUE(PairingIdentity::verify(ours.publicKey(), echoed, channel));
    // The signature is the one accepted just above, so the refusal comes from comparing the
    // presented key with our own.
    EXPECT_FALSE(ours.verifyPeer(ours.publicKey(), echoed, channel));
    EXPECT_TRUE(ours.verifyPeer(peer.publicKey(), peer.sign(channel), channel));
    EXPECT_FALSE(ours.verifyPeer(peer.publicKey(), peer.sign(channel), std::vector<std::uint8_t>(32, 0)));
}

TEST(PairingIdentityTests, TrustHoldsOnlyForTheExactStoredKey) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecureStore store(keychain);
    auto peerKey = platform::P256SigningKey::generate().publicKey().x963Representation();
    EXPECT_FALSE(PairingIdentity::isTrusted(peerKey, store));
    PairingIdentity::trust(peerKey, store);
    EXPECT_TRUE(PairingIdentity::isTrusted(peerKey, store));
    // The record holds the whole public key, not just its hash, which lets isTrusted compare the
    // bytes as well as find the account.
    EXPECT_EQ(keychain->items.at({"com.jorvale.poc", PairingIdentity::trustAccount(peerKey)}).data, peerKey);

    auto changed = peerKey;
    // Another key has another fingerprint, so this lookup goes to an account with no item.
    changed[10] ^= 1;
    EXPECT_FALSE(PairingIdentity::isTrusted(changed, store));
    // A record under the right account whose bytes differ is not trust either.
    keychain->items[{"com.jorvale.poc", PairingIdentity::trustAccount(changed)}] = {
        peerKey, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    EXPECT_FALSE(PairingIdentity::isTrusted(changed, store));

    // The key is still stored, but a failed read has to throw: answering false would make a
    // keychain error look like an unknown peer.
    keychain->copyStatus = -25308;
    try {
        PairingIdentity::isTrusted(peerKey, store);
        FAIL();
    } catch (const MicError& error) {
        EXPECT_EQ(error.message(), "钥匙串读取失败：-25308");
    }
}

TEST(PairingIdentityTests, LoadsTheStoredKeyOrCreatesAndStoresOne) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecureStore store(keychain);
    auto created = PairingIdentity::loadOrCreate(store);
    auto stored = store.read("signing-key");
    ASSERT_TRUE(stored);
    // Must stop the test here on a mismatch, since the std::equal below takes no end for the
    // stored bytes and would read past a shorter vector.
    ASSERT_EQ(stored->size(), 32u);
    auto raw = created.key().rawRepresentation();
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), stored->begin()));
    EXPECT_EQ(created.publicKey().size(), 65u);
    EXPECT_EQ(created.publicKey()[0], 0x04);
    // Created keys are compact-representable; half of all random keys are not, so a few creations show it.
    EXPECT_TRUE(hasSmallerY(created.publicKey()));
    // Each round needs an empty keychain, otherwise the stored key would simply be loaded again.
    // With the key above that makes nine creations, which would pass by chance once in 512 runs.
    for (int i = 0; i < 8; ++i) {
        auto fresh = std::make_shared<FakeKeychain>();
        EXPECT_TRUE(hasSmallerY(PairingIdentity::loadOrCreate(SecureStore(fresh)).publicKey()));
    }

    auto loaded = PairingIdentity::loadOrCreate(store);
    EXPECT_EQ(loaded.publicKey(), created.publicKey());
    // Still one add after the second call, so loading did not write the key again.
    EXPECT_EQ(keychain->adds, 1);
}

TEST(PairingIdentityTests, LoadingFailsWithTheStoreOrKeyError) {
    {
        auto keychain = std::make_shared<FakeKeychain>();
        // A status other than "not found" must not lead to a new key, which would change this
        // device's identity because of a passing read error.
        keychain->copyStatus = -36;
        EXPECT_THROW(PairingIdentity::loadOrCreate(SecureStore(keychain)), MicError);
    }
    {
        auto keychain = std::make_shared<FakeKeychain>();
        // Here the read finds nothing and the add is refused. Returning the key anyway would give
        // an identity that is gone at the next start.
        keychain->addStatus = -34;
        try {
            PairingIdentity::loadOrCreate(SecureStore(keychain));
            FAIL();
        } catch (const MicError& error) {
            EXPECT_EQ(error.message(), "钥匙串保存失败：-34");
        }
    }
    // A private key is a 32-byte number from 1 to the group order minus 1. The first value is a
    // byte short, and 32 bytes of 0xFF exceed the order.
    for (auto bad : {std::vector<std::uint8_t>(31, 1), std::vector<std::uint8_t>(32, 0),
                     std::vector<std::uint8_t>(32, 0xFF)}) {
        auto keychain = std::make_shared<FakeKeychain>();
        keychain->items[{"com.jorvale.poc", "signing-key"}] = {bad, platform::KeychainAccessibility::afterFirstUnlock};
        EXPECT_THROW(PairingIdentity::loadOrCreate(SecureStore(keychain)), platform::CryptoError);
        // The bad key is left for the user to inspect, never silently replaced.
        EXPECT_EQ(keychain->items.at({"com.jorvale.poc", "signing-key"}).data, bad);
    }
}

} // namespace
} // namespace jorvale
