/*
 * Checks AES-GCM sealing and opening from three sides: fixed vectors, altered input and wrong
 * sizes. seal returns the ciphertext and the tag separately, and open needs both, with the same
 * key, nonce and authenticated data, to give the plaintext back. sealInto does the work of seal in
 * buffers that the caller supplies. Failures arrive as CryptoError, whose kind separates a wrong
 * size from data that doesn't authenticate.
 */
#include "Platform/Security/AESGCM.h"

#include "Platform/Security/CryptoError.h"
#include "Platform/Security/SecureRandom.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

// Known-answer vectors of the GCM specification and the failures a caller must tell apart.

namespace jorvale::platform {
namespace {

using testing::fromHex;
using testing::toHex;

TEST(AESGCMTests, MatchesSpecificationVectors) {
    struct Case { std::string key, nonce, plaintext, ciphertext, tag; };
    // The fields are hex, so 32 digits make a 16-byte key and 24 digits a 12-byte nonce. In the
    // first case the plaintext is empty: the ciphertext is empty too, and the tag is the whole
    // result.
    const Case cases[] = {
        {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
         "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    };
    for (const auto& c : cases) {
        auto sealed = AESGCM::seal(fromHex(c.key), fromHex(c.nonce), fromHex(c.plaintext));
        EXPECT_EQ(toHex(sealed.ciphertext), c.ciphertext);
        EXPECT_EQ(toHex(sealed.tag), c.tag);
        EXPECT_EQ(AESGCM::open(fromHex(c.key), fromHex(c.nonce), sealed.ciphertext, sealed.tag), fromHex(c.plaintext));
    }
}

// One thread sealing and opening under changing keys (each thread reuses its context for the key it used last):
// every result is the specification's, also after a refused datagram and with the caller's own buffers.
TEST(AESGCMTests, KeepsToTheVectorsWhenTheKeyChangesBetweenCalls) {
    struct Case { const char* what; std::string key, nonce, plaintext, ciphertext, tag; bool tamperFirst; };
    const std::string zero128(32, '0');
    const std::string zero256(64, '0');
    const std::string nonce0(24, '0');
    const Case gcm2{"128-bit zero key", zero128, nonce0, std::string(32, '0'), "0388dace60b6a392f328c2b971b2fe78",
                    "ab6e47d42cec13bdf53a67b21257bddf", false};
    const Case gcm14{"256-bit zero key", zero256, nonce0, std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
                     "d0d1c8a799996bf0265b98b5d48ab919", false};
    Case gcm3{"128-bit key, 64 bytes", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
              "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
              "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
              "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
              "4d5c2af327cd64a62cf35abd2ba6fab4", false};
    // The same vector and the same key as gcm3; only the flag that inserts a failing open is
    // different.
    Case gcm3AfterRefusal = gcm3;
    gcm3AfterRefusal.what = "the same key after a refused datagram";
    gcm3AfterRefusal.tamperFirst = true;
    // The order matters. gcm3 twice in a row repeats a key, gcm2 to gcm3 changes the key at the
    // same length of 16 bytes, and the steps to and from gcm14 change the length to 32 bytes and
    // back. A context left over from the previous key would give a wrong ciphertext or tag in the
    // next step.
    const Case cases[] = {gcm2, gcm3, gcm3, gcm14, gcm3AfterRefusal, gcm2, gcm14};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = fromHex(c.key);
        const auto nonce = fromHex(c.nonce);
        const auto plaintext = fromHex(c.plaintext);
        const auto sealed = AESGCM::seal(key, nonce, plaintext);
        EXPECT_EQ(toHex(sealed.ciphertext), c.ciphertext);
        EXPECT_EQ(toHex(sealed.tag), c.tag);
        if (c.tamperFirst) {
            auto tag = sealed.tag;
            // One flipped bit must be refused. The open that follows uses the same key with the
            // right tag, so it also shows that the refusal left nothing behind in the reused
            // context.
            tag[0] ^= 1;
            EXPECT_THROW(AESGCM::open(key, nonce, sealed.ciphertext, tag), CryptoError);
        }
        EXPECT_EQ(AESGCM::open(key, nonce, sealed.ciphertext, sealed.tag), plaintext);
        // GCM doesn't pad, so the output buffer has exactly the plaintext's length, and the tag
        // goes to its own fixed array. The empty braces in the call stand for no authenticated
        // data.
        std::vector<std::uint8_t> ciphertext(plaintext.size());
        std::array<std::uint8_t, AESGCM::tagByteCount> tag{};
        AESGCM::sealInto(key, nonce, plaintext, {}, ciphertext, tag);
        EXPECT_EQ(toHex(ciphertext), c.ciphertext);
        EXPECT_EQ(toHex(tag), c.tag);
    }
}

TEST(AESGCMTests, RefusesAnyTamperingWithAuthenticationFailure) {
    auto key = SecureRandom::bytes(32);
    auto nonce = SecureRandom::bytes(12);
    std::vector<std::uint8_t> plaintext = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::uint8_t> aad = {9, 9};
    auto sealed = AESGCM::seal(key, nonce, plaintext, aad);
    // Asserted first: if the unchanged message did not open, the refusals below would prove
    // nothing.
    ASSERT_EQ(AESGCM::open(key, nonce, sealed.ciphertext, sealed.tag, aad), plaintext);

    // The arguments of change are the ciphertext, tag, authenticated data and nonce, in this
    // order.
    struct Case { const char* what; std::function<void(std::vector<std::uint8_t>&, std::vector<std::uint8_t>&,
                                                       std::vector<std::uint8_t>&, std::vector<std::uint8_t>&)> change; };
    // Each change is as small as it can be. The tag row flips a bit in its last byte, so comparing
    // only a prefix would be noticed. The authenticated data goes from 9, 9 to 9, 9, 0; GCM pads
    // this data with zeros internally, so only the length it also authenticates tells the two
    // apart.
    const Case cases[] = {
        {"ciphertext", [](auto& c, auto&, auto&, auto&) { c[0] ^= 1; }},
        {"tag", [](auto&, auto& t, auto&, auto&) { t[15] ^= 0x80; }},
        {"authenticated data", [](auto&, auto&, auto& a, auto&) { a.push_back(0); }},
        {"nonce", [](auto&, auto&, auto&, auto& n) { n[11] ^= 1; }},
    };
    for (const auto& c : cases) {
        // Fresh copies for each row, so that a refusal comes from that row's change alone.
        std::vector<std::uint8_t> ciphertext = sealed.ciphertext;
        std::vector<std::uint8_t> tag(sealed.tag.begin(), sealed.tag.end());
        std::vector<std::uint8_t> authenticated = aad;
        std::vector<std::uint8_t> n = nonce;
        c.change(ciphertext, tag, authenticated, n);
        try {
            AESGCM::open(key, n, ciphertext, tag, authenticated);
            // Reached only when open accepted the altered input; a correct refusal jumps to the
            // handler.
            ADD_FAILURE() << c.what;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), CryptoError::Kind::authenticationFailure) << c.what;
        }
    }
}

TEST(AESGCMTests, RefusesWrongKeyNonceAndTagSizes) {
    std::vector<std::uint8_t> data(4);
    struct Case { std::size_t key, nonce, tag; CryptoError::Kind kind; };
    // Each row has just one wrong size, so the expected kind can be traced to it. Key sizes have a
    // kind of their own, while nonce and tag share one.
    const Case cases[] = {
        {15, 12, 16, CryptoError::Kind::incorrectKeySize},
        {33, 12, 16, CryptoError::Kind::incorrectKeySize},
        {16, 11, 16, CryptoError::Kind::incorrectParameterSize},
        {16, 12, 15, CryptoError::Kind::incorrectParameterSize},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> key(c.key), nonce(c.nonce), tag(c.tag);
        try {
            AESGCM::open(key, nonce, data, tag);
            ADD_FAILURE() << c.key << "/" << c.nonce << "/" << c.tag;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // The three AES key lengths, 128, 192 and 256 bits, must all make the round trip.
    for (std::size_t size : {16u, 24u, 32u}) {
        std::vector<std::uint8_t> key(size, 7), nonce(12);
        auto sealed = AESGCM::seal(key, nonce, data);
        EXPECT_EQ(AESGCM::open(key, nonce, sealed.ciphertext, sealed.tag), data) << size;
    }
}

} // namespace
} // namespace jorvale::platform
