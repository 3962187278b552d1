/*
 * Feeds hand-built byte streams to a TransportFrameDecoder and checks what comes out. A frame is a
 * kind byte, a four-byte big-endian length and the payload. append() takes received bytes; next()
 * then hands out a complete frame, returns nullopt while more bytes are needed, or throws a
 * Failure. One chunk may hold part of a frame or several frames, so a single append() can be
 * followed by several calls of next(). The tests also pin the size limits and when payloads share
 * the received storage.
 */
#include "Shared/Protocol/TransportFrameDecoder.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Failure = TransportFrameDecoder::Failure;
using Bytes = std::vector<std::uint8_t>;

// Checks neither kind nor length, so it can build invalid frames too. The length is written high
// byte first: 24,576 is 0x6000 and becomes 0, 0, 0x60, 0.
Bytes frame(std::uint8_t kind, std::size_t length, std::uint8_t fill = 0xAB) {
    Bytes out = {kind, std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                 std::uint8_t(length)};
    out.insert(out.end(), length, fill);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// nullopt means only that next() did not throw; it may have returned a frame or be waiting for
// bytes.
std::optional<Failure::Case> failureOfNext(TransportFrameDecoder& decoder) {
    try {
        decoder.next();
    } catch (const Failure& failure) {
        return failure.value();
    }
    return std::nullopt;
}

TEST(TransportFrameDecoderTests, WaitsForTheHeaderAndThenForTheWholePayload) {
    TransportFrameDecoder decoder;
    // 15 bytes, delivered as 4 + 1 + 9 + 1: one short of the header, the header alone, one short
    // of the payload, then complete.
    auto bytes = frame(1, 10);
    decoder.append(std::span(bytes).first(4));
    EXPECT_EQ(decoder.next(), std::nullopt);
    decoder.append(std::span(bytes).subspan(4, 1));
    EXPECT_EQ(decoder.next(), std::nullopt);
    decoder.append(std::span(bytes).subspan(5, 9));
    EXPECT_EQ(decoder.next(), std::nullopt);
    decoder.append(std::span(bytes).subspan(14));
    auto got = decoder.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, 1);
    EXPECT_EQ(got->payload.copy(), Bytes(10, 0xAB));
    // Reading the last frame empties the buffer and resets the offset, so consumed bytes do not
    // pile up.
    EXPECT_EQ(decoder.bufferByteCount(), 0u);
    EXPECT_EQ(decoder.offset(), 0u);
}

TEST(TransportFrameDecoderTests, JudgesHeadersBeforeThePayloadArrives) {
    struct Case { Bytes header; std::optional<Failure::Case> failure; };
    // The last two rows guard the length arithmetic. 0xFFFFFFFF must not turn into a negative
    // number that slips under the limit, and 0x01000001 would pass as length 1 if its top byte
    // were dropped.
    const Case cases[] = {
        {{0x00, 0, 0, 0, 5}, Failure::Case::invalidKind},
        {{0x04, 0, 0, 0, 5}, Failure::Case::invalidKind},
        {{0xFF, 0, 0, 0, 5}, Failure::Case::invalidKind},
        {{0x09, 0, 0, 0, 0}, Failure::Case::invalidKind},  // kind is tested before length
        {{0x01, 0, 0, 0, 0}, Failure::Case::invalidLength},
        {{0x01, 0, 0, 0x40, 0x00}, std::nullopt},  // 16,384
        {{0x01, 0, 0, 0x40, 0x01}, Failure::Case::invalidLength},
        {{0x02, 0, 0, 0x40, 0x01}, std::nullopt},  // 16,385 is fine for audio
        {{0x02, 0, 0, 0x60, 0x00}, std::nullopt},  // 24,576
        {{0x03, 0, 0, 0x60, 0x00}, std::nullopt},
        {{0x02, 0, 0, 0x60, 0x01}, Failure::Case::invalidLength},
        {{0x03, 0, 0, 0x60, 0x01}, Failure::Case::invalidLength},
        {{0x02, 0xFF, 0xFF, 0xFF, 0xFF}, Failure::Case::invalidLength},
        {{0x03, 0x01, 0, 0, 0x01}, Failure::Case::invalidLength},
    };
    for (const auto& c : cases) {
        TransportFrameDecoder decoder;
        // Only five header bytes are supplied, so an accepted header leaves next() waiting and the
        // expected result is nullopt.
        decoder.append(c.header);
        EXPECT_EQ(failureOfNext(decoder), c.failure) << int(c.header[0]) << " " << int(c.header[3]) << " "
                                                      << int(c.header[4]);
    }
}

TEST(TransportFrameDecoderTests, AcceptsFramesAtTheLimits) {
    // The largest payload for kinds 1, 2 and 3, and the smallest one, a single byte.
    for (auto [kind, length] : {std::pair{1, 16'384}, std::pair{2, 24'576}, std::pair{3, 24'576}, std::pair{2, 1}}) {
        TransportFrameDecoder decoder;
        decoder.append(frame(std::uint8_t(kind), std::size_t(length)));
        auto got = decoder.next();
        ASSERT_TRUE(got) << kind << "/" << length;
        EXPECT_EQ(got->kind, kind);
        EXPECT_EQ(got->payload.size(), std::size_t(length));
    }
}

TEST(TransportFrameDecoderTests, AFailureChangesNothingAndRepeats) {
    TransportFrameDecoder decoder;
    // A valid 8-byte frame, then a complete frame whose kind 7 is invalid. The first frame moves
    // the read position, so the failure is tested in the middle of a buffer.
    auto bytes = join({frame(1, 3), {0x07, 0, 0, 0, 1, 0}});
    decoder.append(bytes);
    ASSERT_TRUE(decoder.next());
    auto offset = decoder.offset();
    auto unread = decoder.unreadByteCount();
    EXPECT_EQ(failureOfNext(decoder), Failure::Case::invalidKind);
    EXPECT_EQ(decoder.offset(), offset);
    EXPECT_EQ(decoder.unreadByteCount(), unread);
    EXPECT_EQ(failureOfNext(decoder), Failure::Case::invalidKind);
}

TEST(TransportFrameDecoderTests, ReturnsBackToBackFramesAndCompactsOnlyThePendingTail) {
    TransportFrameDecoder decoder;
    auto first = frame(1, 4, 0x01);
    auto second = frame(2, 6, 0x02);
    auto third = frame(3, 7, 0x03);
    // 9 + 11 + 3 = 23 bytes: two whole frames and a tail too short even for a header.
    decoder.append(join({first, second, Bytes(third.begin(), third.begin() + 3)}));
    auto a = decoder.next();
    auto b = decoder.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, 1);
    EXPECT_EQ(a->payload.copy(), Bytes(4, 0x01));
    EXPECT_EQ(b->kind, 2);
    EXPECT_EQ(b->payload.copy(), Bytes(6, 0x02));
    // Payloads are views of the received chunk, not copies.
    EXPECT_TRUE(a->payload.sharesStorageWith(b->payload));
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_EQ(decoder.unreadByteCount(), 3u);

    // The nine missing bytes join the three pending ones, giving a 12-byte buffer; the 20 bytes
    // already read are left behind.
    decoder.append(Bytes(third.begin() + 3, third.end()));
    EXPECT_EQ(decoder.offset(), 0u);
    EXPECT_EQ(decoder.bufferByteCount(), third.size());  // only the 3 pending bytes were carried over
    auto c = decoder.next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, 3);
    EXPECT_EQ(c->payload.copy(), Bytes(7, 0x03));
    // The joined bytes live in new storage. Reusing the old one would overwrite what the first
    // payload still views.
    EXPECT_FALSE(c->payload.sharesStorageWith(a->payload));
    // Earlier payloads stay valid after the decoder moved on.
    EXPECT_EQ(a->payload.copy(), Bytes(4, 0x01));
    EXPECT_EQ(decoder.bufferByteCount(), 0u);
}

TEST(TransportFrameDecoderTests, BoundsChunksAndBufferedBytes) {
    struct Case { std::size_t pending; std::size_t chunk; bool accepted; };
    const Case cases[] = {
        {0, 65'536, true},
        {0, 65'537, false},
        {24'580, 65'536, true},   // total exactly 90,116
        {24'581, 65'536, false},  // one byte more
        {24'581, 65'535, true},
    };
    for (const auto& c : cases) {
        TransportFrameDecoder decoder;
        if (c.pending > 0) {
            // The start of a frame larger than what is pending, so nothing completes.
            Bytes pending = frame(2, 24'576);
            // Cuts the 24,581-byte frame to the wanted size; 24,580 leaves it one byte short.
            pending.resize(c.pending, 0xEE);
            decoder.append(pending);
            ASSERT_EQ(decoder.unreadByteCount(), c.pending);
        }
        Bytes chunk(c.chunk, 0x11);
        bool accepted = true;
        try {
            decoder.append(chunk);
        } catch (const Failure& failure) {
            accepted = false;
            EXPECT_EQ(failure.value(), Failure::Case::excessiveBuffer);
        }
        EXPECT_EQ(accepted, c.accepted) << c.pending << " + " << c.chunk;
        // A rejected chunk is dropped whole and the pending bytes stay as they were.
        EXPECT_EQ(decoder.unreadByteCount(), c.pending + (accepted ? c.chunk : 0));
    }
}

TEST(TransportFrameDecoderTests, AChunkIntoAnEmptyDecoderBecomesTheBuffer) {
    TransportFrameDecoder decoder;
    Bytes chunk = join({frame(2, 40), frame(1, 2)});
    // Taken before the move, because the vector's allocation keeps its address when moved; a copy
    // inside the decoder would show a different one.
    const std::uint8_t* storage = chunk.data();
    decoder.append(std::move(chunk));
    auto got = decoder.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.data(), storage + 5);
    // An empty chunk must not disturb the second frame, which is still unread.
    decoder.append(Bytes{});
    EXPECT_TRUE(decoder.next());
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_EQ(decoder.bufferByteCount(), 0u);
}

TEST(TransportFrameDecoderTests, FailuresDescribeThemselvesInChinese) {
    EXPECT_STREQ(Failure(Failure::Case::invalidLength).what(), "网络帧长度不合法");
    EXPECT_STREQ(Failure(Failure::Case::invalidKind).what(), "网络帧种类不合法");
    EXPECT_STREQ(Failure(Failure::Case::excessiveBuffer).what(), "网络接收缓冲超过上限");
}

} // namespace
} // namespace jorvale
