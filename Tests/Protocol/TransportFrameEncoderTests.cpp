/*
 * Compares TransportFrameEncoder output with expected bytes assembled by hand, then passes it
 * through TransportFrameDecoder. The hand-built bytes catch a format change made to both classes
 * alike, which the round trip alone would let through. A packet and an optional control message
 * leave as two frames in one buffer, control first.
 */
#include "Shared/Protocol/TransportFrameEncoder.h"

#include "Shared/Protocol/TransportFrameDecoder.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Payload = TransportFrameEncoder::Payload;

// Only the channel count and data size vary. The data is filler, since these tests never decode it
// as audio.
ALACAudioPacket packet(std::uint8_t channels, std::size_t dataBytes) {
    ALACAudioPacket p;
    p.epoch = 7;
    p.sequence = 1;
    p.frameIndex = 480;
    p.rate = 48'000;
    p.channels = channels;
    p.frameCount = 480;
    p.payload.assign(dataBytes, 0x5C);
    return p;
}

TEST(TransportFrameEncoderTests, WritesARawFrameUnchanged) {
    std::string json = R"({"kind":"ping"})";
    Bytes payload(json.begin(), json.end());
    Bytes expected = {0x01, 0, 0, 0, std::uint8_t(payload.size())};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(TransportFrameEncoder::encode(Payload::raw(1, payload)), expected);
    EXPECT_EQ(Payload::raw(1, payload).byteCount(), payload.size());
}

TEST(TransportFrameEncoderTests, WritesPacketsAfterAPrecedingControlFrame) {
    Bytes control = {'{', '}'};
    struct Case { std::uint8_t channels; std::uint8_t kind; };
    for (auto c : {Case{1, 2}, Case{2, 3}}) {
        auto p = packet(c.channels, 100);
        auto out = TransportFrameEncoder::encode(Payload::alac(p), std::span<const std::uint8_t>(control));
        // The packet's kind follows its channels: 2 for one, 3 for two. Its length 0x84 is 132,
        // the 100 data bytes plus 32 that the packet encoding adds.
        Bytes expected = {0x01, 0, 0, 0, 2, '{', '}', c.kind, 0x00, 0x00, 0x00, 0x84};
        p.appendEncoded(expected);
        EXPECT_EQ(out, expected) << int(c.channels);
        // The encoder has to know the total of 5 + 2 + 5 + 132 = 144 bytes before it writes.
        EXPECT_EQ(out.capacity(), out.size());  // one exact reservation
        EXPECT_EQ(Payload::alac(p).byteCount(), 132u);
    }
}

TEST(TransportFrameEncoderTests, DecoderReadsBackWhatTheEncoderWrote) {
    auto p = packet(1, 300);
    Bytes control = {'{', '"', 'k', '"', '}'};
    auto bytes = TransportFrameEncoder::encode(Payload::alac(p), std::span<const std::uint8_t>(control));
    TransportFrameDecoder decoder;
    decoder.append(bytes);
    auto first = decoder.next();
    auto second = decoder.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, 1);
    EXPECT_EQ(first->payload.copy(), control);
    EXPECT_EQ(second->kind, 2);
    EXPECT_EQ(second->payload.copy(), p.encoded());
    EXPECT_EQ(decoder.next(), std::nullopt);
}

} // namespace
} // namespace jorvale
