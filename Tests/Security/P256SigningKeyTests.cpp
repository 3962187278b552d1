/*
 * Checks P-256 private keys from import to signature. Raw scalars must lead to known public points
 * or be refused with the right kind of error, and exported keys must come back as the same key.
 * Signatures are then verified by the matching public key, by a foreign one and by the openssl
 * tool. Bad key material throws CryptoError, but a bad signature is an ordinary false, so callers
 * of isValidSignature need no handler for malformed input.
 */
#include "Platform/Security/P256SigningKey.h"

#include "Platform/Security/CryptoError.h"
#include "Platform/Security/P256PublicKey.h"

#include "TestSupport.h"
#include "Tests/Support/TestKeys.h"

#include <gtest/gtest.h>

namespace jorvale::platform {
namespace {

using testing::fromHex;
using testing::toHex;

using testing::p256::kGeneratorX;
using testing::p256::kGeneratorY;
using testing::p256::kNegatedGeneratorY;
using testing::p256::kOrder;
using testing::p256::kOrderMinusOne;

// Lets a test write its bytes inline where a vector is needed.
std::vector<std::uint8_t> message(std::initializer_list<std::uint8_t> bytes) { return bytes; }

TEST(P256SigningKeyTests, DerivesTheKnownPublicPointFromRawScalars) {
    struct Case { std::string scalar; std::string y; };
    // The two ends of the valid range have known answers. Scalar 1 gives the generator itself, and
    // the order minus 1 gives its negative, which has the same x and the negated y.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000001", kGeneratorY},
        {kOrderMinusOne, kNegatedGeneratorY},
    };
    for (const auto& c : cases) {
        auto key = P256SigningKey::fromRaw(fromHex(c.scalar));
        EXPECT_EQ(toHex(key.publicKey().x963Representation()), "04" + kGeneratorX + c.y);
        // The export keeps the full 32 bytes, so scalar 1 comes back with all its leading zeros.
        EXPECT_EQ(toHex(key.rawRepresentation()), c.scalar);
    }
}

TEST(P256SigningKeyTests, RefusesRawScalarsThatAreNotKeys) {
    struct Case { std::string scalar; CryptoError::Kind kind; };
    // A key is exactly 32 bytes with a value from 1 to the order minus 1. The first three rows
    // have 0, 1 and 33 bytes and fail on size. The other three have the right size but hold zero,
    // the order itself and the largest 32-byte value, so they fail on range.
    const Case cases[] = {
        {"", CryptoError::Kind::incorrectKeySize},
        {"01", CryptoError::Kind::incorrectKeySize},
        {std::string(62, '0') + "01" + "00", CryptoError::Kind::incorrectKeySize},
        {std::string(64, '0'), CryptoError::Kind::invalidKey},
        {kOrder, CryptoError::Kind::invalidKey},
        {std::string(64, 'f'), CryptoError::Kind::invalidKey},
    };
    for (const auto& c : cases) {
        try {
            P256SigningKey::fromRaw(fromHex(c.scalar));
            ADD_FAILURE() << c.scalar;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.scalar;
        }
    }
}

TEST(P256SigningKeyTests, RawRepresentationRoundTripsToTheSameKey) {
    auto key = P256SigningKey::generate();
    auto again = P256SigningKey::fromRaw(key.rawRepresentation());
    EXPECT_EQ(again.publicKey(), key.publicKey());
    // The restored key signs and the original's public key verifies, which shows that the private
    // part survived too.
    auto signature = again.signature(message({1, 2, 3}));
    EXPECT_TRUE(key.publicKey().isValidSignature(signature, message({1, 2, 3})));
}

TEST(P256SigningKeyTests, CompactRepresentableKeysHaveTheSmallerY) {
    // Without the flag about half of all keys would pass, so 16 passes in a row by chance have
    // odds of 1 in 65536.
    for (int i = 0; i < 16; ++i) {
        auto x963 = P256SigningKey::generate(true).publicKey().x963Representation();
        // y starts at offset 33, after the prefix byte and the 32 bytes of x. Both sides are
        // big-endian and equally long, so comparing the vectors byte by byte orders them as
        // numbers.
        std::vector<std::uint8_t> y(x963.begin() + 33, x963.end());
        EXPECT_LE(y, testing::p256::negatedY(y)) << toHex(x963);
    }
}

TEST(P256SigningKeyTests, SignaturesAreDERAndVerifyOnlyForTheirMessageAndKey) {
    auto key = P256SigningKey::generate();
    auto other = P256SigningKey::generate();
    auto channel = message({0xA5, 0x5A, 0x00, 0xFF});
    auto signature = key.signature(channel);
    // The smallest DER signature has 8 bytes: a 2-byte header and two integers of 3 bytes each.
    ASSERT_GE(signature.size(), 8u);
    EXPECT_EQ(signature[0], 0x30);  // DER SEQUENCE
    // One length byte is enough, because two integers of up to 33 bytes with their headers give at
    // most 72 bytes in total, well below the 128 where the longer form starts.
    EXPECT_EQ(signature[1], signature.size() - 2);
    EXPECT_TRUE(key.publicKey().isValidSignature(signature, channel));
    EXPECT_FALSE(key.publicKey().isValidSignature(signature, message({0xA5, 0x5A, 0x00, 0xFE})));
    EXPECT_FALSE(other.publicKey().isValidSignature(signature, channel));
    // ECDSA is randomised: two signatures differ and both verify.
    auto second = key.signature(channel);
    // Callers can't recognise a repeated message by comparing signatures.
    EXPECT_NE(second, signature);
    EXPECT_TRUE(key.publicKey().isValidSignature(second, channel));
}

TEST(P256SigningKeyTests, MalformedSignaturesAreRefusedWithoutErrors) {
    auto key = P256SigningKey::generate();
    auto channel = message({1, 2, 3, 4});
    auto good = key.signature(channel);
    auto withTrailingByte = good;
    withTrailingByte.push_back(0);
    auto withLongLength = good;
    // 0x81 announces that the length is in the next byte, so the tag of the first integer, 0x02,
    // would be read as a length of 2.
    withLongLength[1] = 0x81;
    auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 1);
    auto flipped = good;
    // The last byte belongs to the second integer, so the encoding stays well formed and the
    // refusal has to come from the signature check itself.
    flipped.back() ^= 1;
    const std::vector<std::uint8_t> cases[] = {{}, {0x30}, {0x30, 0x00}, withTrailingByte, withLongLength, truncated,
                                               flipped, std::vector<std::uint8_t>(72, 0x30)};
    for (const auto& signature : cases) {
        // An exception would also fail the test, so every row has to end in a plain false.
        EXPECT_FALSE(key.publicKey().isValidSignature(signature, channel)) << toHex(signature);
    }
}

TEST(P256SigningKeyTests, AnIndependentImplementationVerifiesOurSignatures) {
    testing::TemporaryFolder temporary;
    auto key = P256SigningKey::generate(true);
    auto channel = message({0x10, 0x20, 0x30, 0x40, 0x50});
    // The tool doesn't take a bare point, so it is wrapped in the DER structure for public keys
    // first.
    testing::writeFile(temporary.path() / "key.der", testing::subjectPublicKeyInfo(key.publicKey().x963Representation()));
    testing::writeFile(temporary.path() / "channel", channel);
    testing::writeFile(temporary.path() / "good.sig", key.signature(channel));
    auto other = channel;
    other[0] ^= 1;
    // A well-formed signature by the same key over a different message, so its refusal is due to
    // the message and not to the encoding.
    testing::writeFile(temporary.path() / "other.sig", key.signature(other));
    // Both calls check against the same channel file and key, and only the signature differs. The
    // tool's exit status is 0 only when the signature verifies.
    auto verify = [&](const char* signature) {
        return testing::openssl("dgst -sha256 -verify '" + (temporary.path() / "key.der").string() +
                                "' -keyform DER -signature '" + (temporary.path() / signature).string() + "' '" +
                                (temporary.path() / "channel").string() + "'");
    };
    EXPECT_EQ(verify("good.sig"), 0);
    EXPECT_NE(verify("other.sig"), 0);
}

} // namespace
} // namespace jorvale::platform
