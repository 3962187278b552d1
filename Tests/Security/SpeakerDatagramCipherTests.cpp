/*
 * Checks the encryption of speaker datagrams: whole media packets, media fragments and progress
 * snapshots. A 32-byte binding, an epoch and the datagram kind give a key, and a cipher made for
 * that epoch seals to a 12-byte nonce, the ciphertext and a 16-byte tag, with the kind's label as
 * additional data. The tests cover derivation, size limits and refusals for each cipher. Key
 * derivation and decryption are also written out here with OpenSSL, so that a mistake shared by
 * seal and open would still show.
 */
#include "Shared/Security/SpeakerMediaCipher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

#include "Shared/Security/SpeakerDatagramKeys.h"
#include "Shared/Security/SpeakerMediaFragments.h"
#include "Shared/Security/SpeakerProgressCipher.h"
#include "Shared/Security/SpeakerSealedBox.h"

namespace jorvale {
namespace {

// Counts up from the seed, wrapping at 256; the default runs from 0x10 to 0x2F. Another seed gives
// a binding of valid length that belongs to a different connection.
std::vector<std::uint8_t> binding(std::size_t size = 32, std::uint8_t seed = 0x10) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

// Builds a packet whose encoding is 32 bytes longer than its payload. The defaults satisfy the
// whole-packet cipher, so a test can spoil one field at a time. The payload runs 1, 8, 15 and so
// on, and repeats only after 256 bytes, so misplaced bytes are noticed.
ALACAudioPacket mediaPacket(std::uint64_t epoch, std::size_t payloadBytes, std::uint16_t frames = 120) {
    ALACAudioPacket p;
    p.epoch = epoch;
    p.sequence = 17;
    p.frameIndex = 96'000;
    p.rate = 48'000;
    p.channels = 2;
    p.frameCount = frames;
    p.payload.resize(payloadBytes);
    for (std::size_t i = 0; i < payloadBytes; ++i) p.payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return p;
}

// HKDF-SHA256 written out with HMAC, independent of the layer under test.
std::vector<std::uint8_t> referenceHKDF(const std::vector<std::uint8_t>& ikm, std::uint64_t epoch,
                                        std::string_view info) {
    std::uint8_t salt[8];
    // Writes the epoch in big-endian order: the shift falls from 56 to 0, so 0x0102030405060708
    // becomes the bytes 01 to 08.
    for (int i = 0; i < 8; ++i) salt[i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
    unsigned int length = 0;
    std::uint8_t prk[32];
    // The extract step of HKDF, in which the salt is the HMAC key and the input keying material is
    // the message.
    HMAC(EVP_sha256(), salt, 8, ikm.data(), ikm.size(), prk, &length);
    std::vector<std::uint8_t> block(info.begin(), info.end());
    // Expansion hashes the info followed by a block counter starting at 1. One SHA-256 output is
    // already the 32 bytes needed, so there is no second block.
    block.push_back(1);
    std::vector<std::uint8_t> okm(32);
    HMAC(EVP_sha256(), prk, 32, block.data(), block.size(), okm.data(), &length);
    return okm;
}

// AES-256-GCM open written out with EVP: nonce = first 12 bytes, tag = last 16, the label as additional data.
std::optional<std::vector<std::uint8_t>> referenceOpen(const SpeakerDatagramKeys::Key& key,
                                                       const std::vector<std::uint8_t>& datagram,
                                                       std::span<const std::uint8_t> label) {
    // Nonce and tag take 28 bytes together. Without this check the unsigned subtraction below
    // would wrap around for a shorter datagram.
    if (datagram.size() < 28) return std::nullopt;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> plaintext(datagram.size() - 28);
    std::vector<std::uint8_t> tag(datagram.end() - 16, datagram.end());
    int length = 0;
    // The order matters to OpenSSL: choose the cipher, set the nonce length, then give key and
    // nonce, then the label with no output buffer, then the ciphertext. The expected tag must be
    // set before the final call, which succeeds only if it matches.
    bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), datagram.data()) == 1 &&
              EVP_DecryptUpdate(context, nullptr, &length, label.data(), static_cast<int>(label.size())) == 1 &&
              EVP_DecryptUpdate(context, plaintext.data(), &length, datagram.data() + 12,
                                static_cast<int>(plaintext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(context, plaintext.data() + length, &length) == 1;
    EVP_CIPHER_CTX_free(context);
    // Plaintext has already been written by the time the tag is checked, so it is dropped on
    // failure.
    if (!ok) return std::nullopt;
    return plaintext;
}

// Lays out a fragment as a 7-byte header and its data: sequence in four bytes, size of the whole
// encoding in two, both big-endian, then the index. Sequence 17, size 2,032 and index 0 give 00 00
// 00 11 07 F0 00.
std::vector<std::uint8_t> fragmentPlaintext(std::uint32_t sequence, std::uint16_t size, std::uint8_t index,
                                            std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
                                  static_cast<std::uint8_t>(sequence >> 8),  static_cast<std::uint8_t>(sequence),
                                  static_cast<std::uint8_t>(size >> 8),      static_cast<std::uint8_t>(size),
                                  index};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(SpeakerDatagramKeysTests, LabelsAndDerivation) {
    // A set, so that two kinds sharing a label would leave fewer than three entries.
    std::set<std::string_view> labels;
    for (auto kind : {SpeakerDatagramKind::mediaPacket, SpeakerDatagramKind::mediaFragment,
                      SpeakerDatagramKind::progress}) {
        labels.insert(SpeakerDatagramKeys::label(kind));
        auto key = SpeakerDatagramKeys::derive(binding(), 0x0102030405060708ull, kind);
        ASSERT_TRUE(key);
        EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()),
                  referenceHKDF(binding(), 0x0102030405060708ull, SpeakerDatagramKeys::label(kind)));
        // The next epoch must give a different key for the same binding and kind.
        EXPECT_NE(*key, *SpeakerDatagramKeys::derive(binding(), 0x0102030405060709ull, kind));
    }
    EXPECT_EQ(labels.size(), 3u);
    // The reference derivation above takes its info from the same label call and would follow an
    // edited label. These lengths at least catch an edit that changes the size.
    EXPECT_EQ(SpeakerDatagramKeys::label(SpeakerDatagramKind::mediaPacket).size(), 28u);
    EXPECT_EQ(SpeakerDatagramKeys::label(SpeakerDatagramKind::mediaFragment).size(), 43u);
    EXPECT_EQ(SpeakerDatagramKeys::label(SpeakerDatagramKind::progress).size(), 31u);
}

TEST(SpeakerDatagramKeysTests, BindingOfAnyOtherLengthDerivesNothing) {
    // The neighbours 31 and 33 show that the length must be exactly 32, and 48 and 64 that a
    // longer binding is not cut down. The three ciphers must refuse along with the derivation.
    for (std::size_t size : {0u, 1u, 16u, 31u, 33u, 48u, 64u}) {
        auto b = binding(size);
        EXPECT_FALSE(SpeakerDatagramKeys::derive(b, 5, SpeakerDatagramKind::progress)) << size;
        EXPECT_FALSE(SpeakerMediaCipher::make(b, 5)) << size;
        EXPECT_FALSE(SpeakerMediaFragments::make(b, 5)) << size;
        EXPECT_FALSE(SpeakerProgressCipher::make(b, 5)) << size;
    }
}

TEST(SpeakerMediaCipherTests, SealsFreshNoncesAndOpens) {
    auto cipher = *SpeakerMediaCipher::make(binding(), 5);
    ALACAudioPacket packet = mediaPacket(5, 400);
    auto a = cipher.seal(packet);
    auto b = cipher.seal(packet);
    ASSERT_TRUE(a && b);
    // The same packet under the same key must not seal to the same bytes, since repeating a nonce
    // breaks GCM.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 12 + 32 + 400 + 16u);
    EXPECT_EQ(cipher.open(*a), packet);
    EXPECT_EQ(cipher.open(*b), packet);
}

TEST(SpeakerMediaCipherTests, SealRefusals) {
    // An empty datagramSize means that seal must refuse. The limit is 1,200 bytes: a payload of
    // 1,140 plus 32 for the encoding and 28 for nonce and tag just fits, and one byte more does
    // not.
    struct Row {
        const char* name;
        ALACAudioPacket packet;
        std::uint64_t cipherEpoch;
        std::optional<std::size_t> datagramSize;
    } rows[] = {
        {"largest encoding", mediaPacket(5, 1'140), 5, 1'200},
        {"one byte more", mediaPacket(5, 1'141), 5, std::nullopt},
        {"smallest", mediaPacket(5, 1), 5, 61},
        {"epoch 0", mediaPacket(0, 10), 0, std::nullopt},
        {"other epoch", mediaPacket(6, 10), 5, std::nullopt},
        {"121 frames", mediaPacket(5, 10, 121), 5, std::nullopt},
        {"44.1 kHz", [] { auto p = mediaPacket(5, 10); p.rate = 44'100; return p; }(), 5, std::nullopt},
        {"mono", [] { auto p = mediaPacket(5, 10); p.channels = 1; return p; }(), 5, std::nullopt},
    };
    for (const auto& row : rows) {
        // The cipher for epoch 0 is created without complaint here, and the packet's epoch matches
        // it, so seal itself turns down the zero.
        auto sealed = SpeakerMediaCipher::make(binding(), row.cipherEpoch)->seal(row.packet);
        EXPECT_EQ(sealed ? std::optional<std::size_t>(sealed->size()) : std::nullopt, row.datagramSize) << row.name;
    }
}

TEST(SpeakerMediaCipherTests, OpenRefusesForeignTamperedAndTruncatedDatagrams) {
    auto cipher = *SpeakerMediaCipher::make(binding(), 5);
    const auto good = *cipher.seal(mediaPacket(5, 1));
    ASSERT_EQ(good.size(), 61u);
    EXPECT_TRUE(cipher.open(good));
    auto mediaKey = *SpeakerDatagramKeys::derive(binding(), 5, SpeakerDatagramKind::mediaPacket);
    auto label = SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::mediaPacket);
    // Seals bytes without the checks of SpeakerMediaCipher, which is how the test gets datagrams
    // that authenticate but hold a packet the cipher would not have sealed.
    auto sealRaw = [&](const SpeakerDatagramKeys::Key& key, const std::vector<std::uint8_t>& plaintext,
                       std::span<const std::uint8_t> aad) { return *speaker_sealed_box::seal(key, plaintext, aad); };
    // The rows fall into three groups: sizes outside 61 to 1,200 or a cut tag, datagrams sealed
    // under another epoch, binding or kind, and datagrams with the right key and label whose
    // packet breaks a rule. The last group proves that open validates the content after
    // decryption; a packet saying epoch 6 is refused although the epoch 5 key opened it.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> datagram;
    } rows[] = {
        {"60 bytes", std::vector<std::uint8_t>(60, 0)},
        {"1,201 bytes", std::vector<std::uint8_t>(1'201, 0)},
        {"truncated tag", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"other epoch", *SpeakerMediaCipher::make(binding(), 6)->seal(mediaPacket(6, 1))},
        {"other binding", *SpeakerMediaCipher::make(binding(32, 0x99), 5)->seal(mediaPacket(5, 1))},
        {"fragment key of the epoch",
         sealRaw(*SpeakerDatagramKeys::derive(binding(), 5, SpeakerDatagramKind::mediaFragment), mediaPacket(5, 1).encoded(),
                 SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::mediaFragment))},
        {"progress key of the epoch",
         sealRaw(*SpeakerDatagramKeys::derive(binding(), 5, SpeakerDatagramKind::progress), mediaPacket(5, 1).encoded(),
                 SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::progress))},
        {"authentic, 121 frames", sealRaw(mediaKey, mediaPacket(5, 1, 121).encoded(), label)},
        {"authentic, other epoch inside", sealRaw(mediaKey, mediaPacket(6, 1).encoded(), label)},
        {"authentic, mono", sealRaw(mediaKey, [] { auto p = mediaPacket(5, 1); p.channels = 1; return p.encoded(); }(), label)},
    };
    for (const auto& row : rows) EXPECT_FALSE(cipher.open(row.datagram)) << row.name;
    // Covers each part of the 61 bytes: the nonce in 0 to 11, the ciphertext in 12 to 44 and the
    // tag in 45 to 60.
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto tampered = good;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(cipher.open(tampered)) << "byte " << i;
    }
}

TEST(SpeakerProgressCipherTests, SealOpenAndRefusals) {
    auto cipher = *SpeakerProgressCipher::make(binding(), 7);
    SpeakerProgressSnapshot snapshot{7, 1, 0};
    auto a = cipher.seal(snapshot);
    auto b = cipher.seal(snapshot);
    // A snapshot encodes to 25 bytes, and nonce and tag add 28.
    ASSERT_EQ(a.size(), 53u);
    EXPECT_NE(a, b);
    EXPECT_EQ(cipher.open(a), snapshot);
    EXPECT_EQ(cipher.open(b), snapshot);
    // Unlike the media cipher, seal here hands back a datagram directly and does not refuse, so
    // the checks on the values have to sit in open.
    EXPECT_FALSE(cipher.open(cipher.seal({0, 1, 0}))) << "epoch 0 seals but never opens";
    EXPECT_FALSE(cipher.open(cipher.seal({7, 0, 0}))) << "sequence 0 seals but never opens";
    // Progress datagrams have one fixed size, so a byte less and a byte more are both refused.
    EXPECT_FALSE(cipher.open(std::vector<std::uint8_t>(a.begin(), a.end() - 1)));
    auto longer = a;
    longer.push_back(0);
    EXPECT_FALSE(cipher.open(longer));
    EXPECT_FALSE(cipher.open(SpeakerProgressCipher::make(binding(), 8)->seal(snapshot)));
    auto mediaKey = *SpeakerDatagramKeys::derive(binding(), 7, SpeakerDatagramKind::mediaPacket);
    // Content and label are right and the key alone belongs to another kind, so the refusal does
    // not depend on the label.
    EXPECT_FALSE(cipher.open(*speaker_sealed_box::seal(mediaKey, snapshot.encoded(),
                                                      SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::progress))));
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto tampered = a;
        tampered[i] ^= 0x80;
        EXPECT_FALSE(cipher.open(tampered)) << "byte " << i;
    }
}

TEST(SpeakerDatagramWireTests, EveryKindIsNonceCiphertextTagUnderItsLabel) {
    // A packet of 2,032 encoded bytes: chunks of 1,165 and 867 bytes and a repair fragment.
    const ALACAudioPacket packet = mediaPacket(5, 2'000, 960);
    const std::vector<std::uint8_t> encoding = packet.encoded();
    ASSERT_EQ(encoding.size(), 2'032u);
    std::vector<std::uint8_t> first(encoding.begin(), encoding.begin() + 1'165);
    std::vector<std::uint8_t> second(encoding.begin() + 1'165, encoding.end());
    // The repair data is the XOR of both chunks, with the shorter one treated as padded with
    // zeros: bytes 867 to 1,164 stay those of the first chunk. Either chunk can be rebuilt from
    // the other and this one.
    std::vector<std::uint8_t> parity = first;
    for (std::size_t i = 0; i < second.size(); ++i) parity[i] ^= second[i];
    const auto fragments = *SpeakerMediaFragments::make(binding(), 5)->seal(packet);
    // Stops the test before the table below indexes fragments 0 to 2.
    ASSERT_EQ(fragments.size(), 3u);
    const SpeakerProgressSnapshot snapshot{5, 3, 960};

    // Pairs each sealed datagram with the plaintext expected inside. The repair fragment takes the
    // index after the last chunk, 2, and carries the same total size of 2,032 as the others.
    struct Row {
        const char* name;
        SpeakerDatagramKind kind;
        std::vector<std::uint8_t> datagram;
        std::vector<std::uint8_t> plaintext;
    } rows[] = {
        {"whole packet", SpeakerDatagramKind::mediaPacket,
         *SpeakerMediaCipher::make(binding(), 5)->seal(mediaPacket(5, 400)), mediaPacket(5, 400).encoded()},
        {"first chunk", SpeakerDatagramKind::mediaFragment, fragments[0], fragmentPlaintext(17, 2'032, 0, first)},
        {"last chunk", SpeakerDatagramKind::mediaFragment, fragments[1], fragmentPlaintext(17, 2'032, 1, second)},
        {"repair", SpeakerDatagramKind::mediaFragment, fragments[2], fragmentPlaintext(17, 2'032, 2, parity)},
        {"progress", SpeakerDatagramKind::progress, SpeakerProgressCipher::make(binding(), 5)->seal(snapshot),
         snapshot.encoded()},
    };
    for (const auto& row : rows) {
        const auto key = *SpeakerDatagramKeys::derive(binding(), 5, row.kind);
        // Encryption adds exactly 28 bytes. The first chunk has 7 + 1,165 = 1,172 bytes of
        // plaintext and so fills a datagram of 1,200; the last has 874 and makes 902.
        EXPECT_EQ(row.datagram.size(), 12 + row.plaintext.size() + 16) << row.name;
        // Opening with the reference code rather than the ciphers' own open pins the byte layout
        // itself, which a peer with a separate implementation relies on.
        EXPECT_EQ(referenceOpen(key, row.datagram, SpeakerDatagramKeys::labelBytes(row.kind)), row.plaintext)
            << row.name;
    }
}

} // namespace
} // namespace jorvale
