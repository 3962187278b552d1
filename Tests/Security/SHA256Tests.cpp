/*
 * Compares the SHA-256 wrapper with published digests, both in one call and fed in pieces.
 */
#include "Platform/Security/SHA256.h"

#include "Platform/Security/CryptoError.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

// Known-answer vectors of FIPS 180-2.

namespace jorvale::platform {
namespace {

using testing::fromHex;
using testing::toHex;

TEST(SHA256Tests, MatchesKnownDigests) {
    struct Case { std::string input; std::string digest; };
    // The 56-byte message matters because padding needs at least 9 more bytes, which no longer fit
    // in one 64-byte block and force a second.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(SHA256::hash(c.input)), c.digest) << c.input;
    }
}

TEST(SHA256Tests, IncrementalDigestEqualsOneShot) {
    SHA256 digest;
    digest.update("abcdbcdecdefdefgefgh");
    // An empty piece between the 20 and 36 byte parts must leave the running state untouched.
    digest.update(std::string_view(""));
    digest.update("fghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(toHex(digest.finalize()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The digest is used up by the first finalize, so a second call throws.
    EXPECT_THROW(digest.finalize(), CryptoError);
}

} // namespace
} // namespace jorvale::platform
