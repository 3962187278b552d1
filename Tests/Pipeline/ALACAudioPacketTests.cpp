/*
 * Checks how ALAC audio packets are laid out as bytes and which byte strings are accepted back as
 * packets. The tests start from makePacket, often change one field or byte, then encode and hand
 * the bytes to parse() with a block duration. Two limits on length apply together: the duration's
 * largest encoding, worked out at 48 kHz, and a payload bound that follows the packet's own rate.
 * The header holds no payload length, so the bytes after it, up to the end of the span, are the
 * payload.
 */
#include "Shared/Protocol/ALACAudioPacket.h"

#include <gtest/gtest.h>

#include <limits>

namespace jorvale {
namespace {

// The epoch, sequence and frame index hold distinct ascending bytes, so a swapped or reversed
// field shows up in the encoding. The defaults are a full 10 ms block at 48 kHz that parse()
// accepts, so a test that changes one thing knows the cause of a refusal.
ALACAudioPacket makePacket(std::uint16_t frames = 480, std::size_t payloadBytes = 100) {
    ALACAudioPacket packet;
    packet.epoch = 0x0102030405060708ull;
    packet.sequence = 0x0A0B0C0Du;
    packet.frameIndex = 0x1112131415161718ull;
    packet.rate = 48'000;
    packet.channels = 2;
    packet.frameCount = frames;
    packet.payload.resize(payloadBytes);
    for (std::size_t i = 0; i < payloadBytes; ++i) {
        // The cast keeps the low byte, so long payloads wrap: i = 36 gives 253, and i = 37 gives
        // 260, stored as 4.
        packet.payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return packet;
}

TEST(ALACAudioPacketTests, HeaderBytesAreBigEndianInWireOrder) {
    const ALACAudioPacket packet = makePacket(0x01E0, 3);
    // The header takes 32 bytes, with the rate placed before the frame index. The rate 48,000 is
    // 0xBB80, widened to four bytes. The payload 1, 8, 15 follows directly.
    const std::vector<std::uint8_t> expected = {
        'J', 'V', 'L', 'E', 3, 2, 0x01, 0xE0,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
        0x0A, 0x0B, 0x0C, 0x0D,
        0x00, 0x00, 0xBB, 0x80,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
        1, 8, 15,
    };
    EXPECT_EQ(packet.encoded(), expected);
}

TEST(ALACAudioPacketTests, AppendEncodedAddsToAGrowingBuffer) {
    const ALACAudioPacket packet = makePacket(480, 5);
    // The two bytes already present must survive, and the second call must start where the first
    // ended. With a 5-byte payload one packet takes 37 bytes, so the buffer ends at 2 + 2 × 37 =
    // 76.
    std::vector<std::uint8_t> buffer = {0xAA, 0xBB};
    packet.appendEncoded(buffer);
    packet.appendEncoded(buffer);
    const auto one = packet.encoded();
    ASSERT_EQ(buffer.size(), 2 + 2 * one.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 2, buffer.begin() + 2 + one.size()), one);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 2 + one.size(), buffer.end()), one);
}

TEST(ALACAudioPacketTests, LargestAcceptedEncodingPerDuration) {
    struct Row {
        ALACBlockDuration duration;
        std::size_t bytes;
    };
    // Each size is 32 header bytes, 10 bytes per frame of the 48 kHz block, and 1 more: 120 × 10 +
    // 33 = 1,233 for legacy, 1,280 × 10 + 33 = 12,833 for the largest speaker block.
    const Row rows[] = {
        {ALACBlockDuration::legacy, 1'233},
        {ALACBlockDuration::tenMilliseconds, 4'833},
        {ALACBlockDuration::twentyMilliseconds, 9'633},
        {ALACBlockDuration::thirtyMilliseconds, 14'433},
        {ALACBlockDuration::speakerAligned1280, 12'833},
        {ALACBlockDuration::speaker448, 4'513},
        {ALACBlockDuration::speaker512, 5'153},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.duration.rawValue()));
        EXPECT_EQ(ALACAudioPacket::largestAcceptedEncoding(row.duration), row.bytes);
        // The largest size is accepted with a full 48 kHz block, one byte more is not.
        const std::uint16_t frames = row.duration.frameCount(48'000);
        // Taking off the 32 header bytes leaves the largest payload; taking off 31 further down
        // makes the packet one byte too long.
        const ALACAudioPacket largest = makePacket(frames, row.bytes - 32);
        const auto bytes = largest.encoded();
        ASSERT_EQ(bytes.size(), row.bytes);
        EXPECT_EQ(ALACAudioPacket::parse(bytes, row.duration), largest);
        const ALACAudioPacket tooLarge = makePacket(frames, row.bytes - 31);
        EXPECT_FALSE(ALACAudioPacket::parse(tooLarge.encoded(), row.duration).has_value());
    }
}

TEST(ALACAudioPacketTests, RefusesMalformedHeaders) {
    const std::vector<std::uint8_t> good = makePacket().encoded();
    ASSERT_TRUE(ALACAudioPacket::parse(good, ALACBlockDuration::tenMilliseconds).has_value());
    struct Row {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each row overwrites one byte of a packet that has just been shown to parse, so that byte
    // alone causes the refusal. Offset 4 is the version and offset 5 the channel count.
    const Row rows[] = {
        {"magic J", 0, 'j'},
        {"magic E", 3, 'F'},
        {"version 2 is the speaker PCM packet", 4, 2},
        {"version 1 is the uncompressed microphone packet", 4, 1},
        {"version 4", 4, 4},
        {"0 channels", 5, 0},
        {"3 channels", 5, 3},
    };
    for (const Row& row : rows) {
        auto bytes = good;
        bytes[row.offset] = row.value;
        EXPECT_FALSE(ALACAudioPacket::parse(bytes, ALACBlockDuration::tenMilliseconds).has_value()) << row.name;
    }
    // A header without payload, and shorter inputs.
    for (std::size_t size : {0u, 1u, 31u, 32u}) {
        EXPECT_FALSE(ALACAudioPacket::parse(std::span(good).first(size), ALACBlockDuration::thirtyMilliseconds))
            << size;
    }
    // One payload byte is enough although the header still says 480 frames: the parser sets no
    // minimum payload for a frame count.
    EXPECT_TRUE(ALACAudioPacket::parse(std::span(good).first(33), ALACBlockDuration::thirtyMilliseconds));
}

TEST(ALACAudioPacketTests, RefusesFieldsOutsideTheirBounds) {
    struct Row {
        const char* name;
        void (*mutate)(ALACAudioPacket&);
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in Row. The frame
    // index plus the frame count must stay within 64 bits: max - 479 plus 480 is one past the
    // maximum.
    const Row rows[] = {
        {"epoch 0", [](ALACAudioPacket& p) { p.epoch = 0; }},
        {"rate 32000", [](ALACAudioPacket& p) { p.rate = 32'000; }},
        {"rate 96000", [](ALACAudioPacket& p) { p.rate = 96'000; }},
        {"frame count 0", [](ALACAudioPacket& p) { p.frameCount = 0; }},
        {"frame count above the block", [](ALACAudioPacket& p) { p.frameCount = 481; }},
        {"frame index passes the 64-bit range",
         [](ALACAudioPacket& p) { p.frameIndex = std::numeric_limits<std::uint64_t>::max() - 100; p.frameCount = 480; }},
        {"frame index one frame short of room for the block",
         [](ALACAudioPacket& p) { p.frameIndex = std::numeric_limits<std::uint64_t>::max() - 479; }},
    };
    for (const Row& row : rows) {
        ALACAudioPacket packet = makePacket();
        row.mutate(packet);
        EXPECT_FALSE(ALACAudioPacket::parse(packet.encoded(), ALACBlockDuration::tenMilliseconds).has_value())
            << row.name;
    }
    ALACAudioPacket edge = makePacket();
    // The last index that fits: max - 480 plus 480 frames is exactly the maximum.
    edge.frameIndex = std::numeric_limits<std::uint64_t>::max() - 480;
    EXPECT_TRUE(ALACAudioPacket::parse(edge.encoded(), ALACBlockDuration::tenMilliseconds).has_value());
}

TEST(ALACAudioPacketTests, ThirtyMillisecondSizeLimitEdges) {
    // 14,401 is 1,440 × 10 + 1, and the header brings it to 14,433 bytes, the limit for 30 ms.
    EXPECT_TRUE(ALACAudioPacket::parse(makePacket(1'440, 14'401).encoded(), ALACBlockDuration::thirtyMilliseconds));
    // 14,434 bytes: refused by size before anything else.
    EXPECT_FALSE(ALACAudioPacket::parse(makePacket(1'440, 14'402).encoded(), ALACBlockDuration::thirtyMilliseconds));
}

TEST(ALACAudioPacketTests, FrameBoundFollowsThePacketRateWhileTheSizeLimitUses48kHz) {
    ALACAudioPacket packet = makePacket(480, 100);
    // At 44.1 kHz a 10 ms block holds 441 frames, so 480 is refused there but fits within the 882
    // frames of 20 ms.
    packet.rate = 44'100;
    EXPECT_FALSE(ALACAudioPacket::parse(packet.encoded(), ALACBlockDuration::tenMilliseconds));
    EXPECT_TRUE(ALACAudioPacket::parse(packet.encoded(), ALACBlockDuration::twentyMilliseconds));
    packet.frameCount = 441;
    EXPECT_TRUE(ALACAudioPacket::parse(packet.encoded(), ALACBlockDuration::tenMilliseconds));
    // The payload bound is 10 × 441 + 1 at 44.1 kHz, below the 48 kHz size limit.
    packet.payload.resize(4'411);
    EXPECT_TRUE(ALACAudioPacket::parse(packet.encoded(), ALACBlockDuration::tenMilliseconds));
    // With its header this is 4,444 bytes, under the 4,833 allowed for 10 ms, so it is the payload
    // bound that refuses it.
    packet.payload.resize(4'412);
    EXPECT_FALSE(ALACAudioPacket::parse(packet.encoded(), ALACBlockDuration::tenMilliseconds));
}

TEST(ALACAudioPacketTests, HasValidBoundsUsesTheMaximumNotTheFrameCountForThePayload) {
    // One frame with 10 × 120 + 1 = 1,201 payload bytes passes. A bound taken from the frame count
    // would allow just 11.
    ALACAudioPacket packet = makePacket(1, 1'201);
    EXPECT_TRUE(packet.hasValidBounds(120));
    packet.payload.push_back(0);
    EXPECT_FALSE(packet.hasValidBounds(120));
    // An empty payload is refused as well, so the accepted range here is 1 to 1,201 bytes.
    packet.payload.clear();
    EXPECT_FALSE(packet.hasValidBounds(120));
    packet = makePacket(120, 10);
    EXPECT_TRUE(packet.hasValidBounds(120));
    EXPECT_FALSE(packet.hasValidBounds(119));
    EXPECT_FALSE(packet.hasValidBounds(0));
}

TEST(ALACAudioPacketTests, ParsesFromASliceOfALargerBuffer) {
    const ALACAudioPacket packet = makePacket(200, 50);
    std::vector<std::uint8_t> buffer = {9, 9, 9};
    packet.appendEncoded(buffer);
    // The slice starts after the three leading bytes and has to end with the packet, since later
    // bytes would be read as payload.
    const auto parsed = ALACAudioPacket::parse(std::span(buffer).subspan(3), ALACBlockDuration::tenMilliseconds);
    EXPECT_EQ(parsed, packet);
}

TEST(ALACAudioPacketTests, EncodeThenParseRoundTripsEveryValidPacket) {
    for (ALACBlockDuration duration : ALACBlockDuration::allCases()) {
        for (std::uint32_t rate : {48'000u, 44'100u}) {
            const std::uint16_t maximum = duration.frameCount(rate);
            for (std::uint16_t frames : {std::uint16_t{1}, static_cast<std::uint16_t>(maximum / 2), maximum}) {
                for (std::uint8_t channels : {std::uint8_t{1}, std::uint8_t{2}}) {
                    // The payload is the largest that the duration and rate allow, even for a
                    // single frame. Speaker blocks run here in mono and at 44.1 kHz too, because
                    // parse() does not apply the encoder's limits on those combinations.
                    ALACAudioPacket packet = makePacket(frames, std::size_t{maximum} * 10 + 1);
                    packet.rate = rate;
                    packet.channels = channels;
                    packet.sequence = frames;
                    ASSERT_TRUE(packet.hasValidBounds(maximum));
                    EXPECT_EQ(ALACAudioPacket::parse(packet.encoded(), duration), packet)
                        << duration.rawValue() << " " << rate << " " << frames;
                }
            }
        }
    }
}

TEST(ALACAudioPacketTests, EqualityComparesEveryFieldAndThePayloadBytes) {
    const ALACAudioPacket base = makePacket();
    ALACAudioPacket other = base;
    EXPECT_EQ(other, base);
    // Flips one bit and keeps the size, so comparing lengths alone would miss it.
    other.payload.back() ^= 1;
    EXPECT_NE(other, base);
    other = base;
    other.sequence += 1;
    EXPECT_NE(other, base);
}

} // namespace
} // namespace jorvale
