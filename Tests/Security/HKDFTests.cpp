/*
 * Checks HKDF with SHA-256 against fixed outputs and at both ends of the output length it can
 * produce. A length outside that range must throw CryptoError instead of returning short or empty
 * output.
 */
#include "Platform/Security/HKDF.h"

#include "Platform/Security/CryptoError.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

// Known-answer vectors of RFC 5869.

namespace jorvale::platform {
namespace {

using testing::fromHex;
using testing::toHex;

TEST(HKDFTests, MatchesRFC5869Vectors) {
    struct Case { std::string ikm, salt, info; std::size_t length; std::string okm; };
    // 42 bytes are more than one SHA-256 block of 32, so the output needs a second round, of which
    // only 10 bytes are used. That covers both the chaining of blocks and the final cut.
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        // Empty salt and info.
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(HKDF::deriveSHA256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), c.length)), c.okm);
    }
}

TEST(HKDFTests, RefusesOutputLengthsOutsideTheRange) {
    std::vector<std::uint8_t> key(32, 1);
    // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160 in
    // all, can be derived. 0 and 8161 lie just outside, and the last line of the test accepts 8160
    // itself.
    for (std::size_t length : {std::size_t(0), std::size_t(255 * 32 + 1)}) {
        try {
            HKDF::deriveSHA256(key, {}, {}, length);
            FAIL() << length;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), CryptoError::Kind::incorrectParameterSize);
        }
    }
    EXPECT_EQ(HKDF::deriveSHA256(key, {}, {}, 255 * 32).size(), 255u * 32);
}

} // namespace
} // namespace jorvale::platform
