/*
 * Checks which encodings are accepted as P-256 public keys and whether signatures made by the
 * openssl tool verify with a parsed key. parseX963 answers bad input with an empty result, while
 * fromX963 throws for it. The second test reads its key and signature from files the tool wrote,
 * so a mistake shared by the project's own signing and verifying code would still be noticed.
 */
#include "Platform/Security/P256PublicKey.h"

#include "Platform/Security/CryptoError.h"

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

TEST(P256PublicKeyTests, ParsesOnlyUncompressedPointsOnTheCurve) {
    const std::string g = "04" + kGeneratorX + kGeneratorY;
    auto offCurve = g;
    // Makes sure the last digit of y really changes: a 5 becomes 6 and anything else becomes 5.
    // For one x only y and p - y lie on the curve, and both are in the valid rows.
    offCurve.back() = offCurve.back() == '5' ? '6' : '5';
    struct Case { const char* what; std::string hex; bool valid; };
    // A valid encoding is the byte 04 followed by x and y of 32 bytes each, 65 in all. The refused
    // rows break the prefix, the length, the range of the coordinates or the curve equation.
    const Case cases[] = {
        {"generator", g, true},
        {"negated generator", "04" + kGeneratorX + kNegatedGeneratorY, true},
        {"point off the curve", offCurve, false},
        {"compressed prefix on 65 bytes", "02" + kGeneratorX + kGeneratorY, false},
        {"hybrid prefix", "06" + kGeneratorX + kGeneratorY, false},
        {"compressed form", "03" + kGeneratorX, false},
        {"raw coordinates without prefix", kGeneratorX + kGeneratorY, false},
        {"coordinates not below p", "04" + std::string(128, 'f'), false},
        {"all zero", "04" + std::string(128, '0'), false},
        {"point at infinity", "00", false},
        {"empty", "", false},
        {"one byte too long", g + "00", false},
    };
    for (const auto& c : cases) {
        auto key = P256PublicKey::parseX963(fromHex(c.hex));
        EXPECT_EQ(key.has_value(), c.valid) << c.what;
        if (key) {
            // An accepted key must encode to exactly the bytes it came from.
            EXPECT_EQ(toHex(key->x963Representation()), c.hex);
        }
    }
    EXPECT_THROW(P256PublicKey::fromX963(fromHex(offCurve)), CryptoError);
}

TEST(P256PublicKeyTests, VerifiesSignaturesOfAnIndependentImplementation) {
    testing::TemporaryFolder temporary;
    auto folder = temporary.path().string();
    ASSERT_EQ(testing::openssl("ecparam -name prime256v1 -genkey -noout -out '" + folder + "/key.pem'"), 0);
    ASSERT_EQ(testing::openssl("ec -in '" + folder + "/key.pem' -pubout -outform DER -out '" + folder + "/pub.der'"), 0);
    // These 32 bytes are the message and not a digest. The tool hashes them with SHA-256 before
    // signing, so isValidSignature has to do the same to agree.
    std::vector<std::uint8_t> channel(32, 0x3C);
    testing::writeFile(temporary.path() / "channel", channel);
    ASSERT_EQ(testing::openssl("dgst -sha256 -sign '" + folder + "/key.pem' -out '" + folder + "/sig' '" + folder +
                               "/channel'"),
              0);
    auto spki = testing::readFile(temporary.path() / "pub.der");
    // The DER form of a P-256 key is a 26-byte header followed by the 65-byte point. The fixed
    // size is what allows the point to be taken from the end.
    ASSERT_EQ(spki.size(), 91u);
    auto key = P256PublicKey::parseX963(std::vector<std::uint8_t>(spki.end() - 65, spki.end()));
    ASSERT_TRUE(key);
    auto signature = testing::readFile(temporary.path() / "sig");
    EXPECT_TRUE(key->isValidSignature(signature, channel));
    // One changed bit in the message, with key and signature kept, must be enough for a refusal.
    channel[5] ^= 1;
    EXPECT_FALSE(key->isValidSignature(signature, channel));
}

} // namespace
} // namespace jorvale::platform
