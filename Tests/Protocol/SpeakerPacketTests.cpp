/*
 * Covers the wire form of a float speaker packet and the gate that decides which epoch is let in.
 * encoded() writes a 32-byte header with big-endian numbers, then little-endian stereo samples.
 * parse() refuses bytes that break this layout, while isValid() judges a packet in memory against
 * a frame limit from the caller. The gate holds at most one active epoch and doesn't reopen one
 * that was retired or reset.
 */
#include "Shared/Protocol/SpeakerPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "Shared/Protocol/SpeakerEpochGate.h"

namespace jorvale {
namespace {

// Each frame is two samples. Their values rise from -0.5 in steps of 0.001, so a swapped or
// shifted sample breaks the round trip. Zero frames give an empty packet, which isValid() refuses.
SpeakerPacket packet(std::size_t frames, std::uint64_t frameIndex = 480) {
    SpeakerPacket p;
    p.epoch = 9;
    p.sequence = 0xFFFFFFFF;
    p.frameIndex = frameIndex;
    for (std::size_t i = 0; i < 2 * frames; ++i) p.samples.push_back(float(i) / 1000.0f - 0.5f);
    return p;
}

// Overwrites one sample in encoded bytes, lowest byte first, counting from the end of the 32-byte
// header. sampleIndex counts single samples, not frames, and has to lie inside the packet: 0 to 7
// for the four-frame one below.
void putFloat(std::vector<std::uint8_t>& bytes, std::size_t sampleIndex, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) bytes[32 + 4 * sampleIndex + i] = std::uint8_t(bits >> (8 * i));
}

TEST(SpeakerPacketTests, RoundTripAndLayout) {
    SpeakerPacket p = packet(240);
    std::vector<std::uint8_t> bytes = p.encoded();
    // 32 header bytes plus 240 frames x 2 channels x 4 bytes makes 1,952.
    ASSERT_EQ(bytes.size(), 1'952u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{'J', 'V', 'L', 'E', 2, 2, 0, 240}));
    EXPECT_EQ(SpeakerPacket::parse(bytes), p);

    SpeakerPacket one;
    one.epoch = 1;
    one.samples = {1.0f, -0.0f};
    auto encoded = one.encoded();
    // 1.0f has the bits 0x3F800000, so its lowest byte, 0x00, comes first and 0x3F last.
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin() + 32, encoded.begin() + 36),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}))
        << "samples are little-endian";
}

TEST(SpeakerPacketTests, ParserRefusals) {
    // Four frames, so 64 bytes: the header and eight samples. The rows for zero and 241 frames
    // also resize the buffer to match the changed count, so the length agrees and the count alone
    // is wrong.
    const std::vector<std::uint8_t> good = packet(4).encoded();
    struct Row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        // The frame index plus the frame count must fit in 64 bits. The limit row ends in 0xFB,
        // the maximum minus 4, and four frames then reach the maximum exactly. In the rate row
        // 0xAC44 is 44,100. Denormals and negative zero are finite and pass.
        bool parses;
    } rows[] = {
        {"good", [](auto&) {}, true},
        {"short header", [](auto& b) { b.resize(31); }, false},
        {"one byte more", [](auto& b) { b.push_back(0); }, false},
        {"one byte less", [](auto& b) { b.pop_back(); }, false},
        {"wrong magic", [](auto& b) { b[0] = 'X'; }, false},
        {"ALAC version", [](auto& b) { b[4] = 3; }, false},
        {"mono", [](auto& b) { b[5] = 1; }, false},
        {"zero frames", [](auto& b) { b[7] = 0; b.resize(32); }, false},
        {"241 frames", [](auto& b) { b[6] = 0; b[7] = 241; b.resize(32 + 8 * 241); }, false},
        {"epoch 0", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); }, false},
        {"rate 44100", [](auto& b) { b[22] = 0xAC; b[23] = 0x44; }, false},
        {"frame index overflow", [](auto& b) { std::fill(b.begin() + 24, b.begin() + 32, 0xFF); }, false},
        {"frame index at limit", [](auto& b) { std::fill(b.begin() + 24, b.begin() + 32, 0xFF); b[31] = 0xFB; }, true},
        {"NaN", [](auto& b) { putFloat(b, 7, std::nanf("")); }, false},
        {"+inf", [](auto& b) { putFloat(b, 0, std::numeric_limits<float>::infinity()); }, false},
        {"-inf", [](auto& b) { putFloat(b, 3, -std::numeric_limits<float>::infinity()); }, false},
        {"denormal", [](auto& b) { putFloat(b, 3, std::numeric_limits<float>::denorm_min()); }, true},
        {"negative zero", [](auto& b) { putFloat(b, 3, -0.0f); }, true},
    };
    for (const auto& row : rows) {
        std::vector<std::uint8_t> bytes = good;
        row.change(bytes);
        EXPECT_EQ(SpeakerPacket::parse(bytes).has_value(), row.parses) << row.name;
    }
}

TEST(SpeakerPacketTests, Validity) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* name;
        SpeakerPacket packet;
        // The limit is the caller's: 480 frames pass under 480, while the parser above refuses 241
        // in any case. An index of max - 1 with one frame ends at max and fits; one frame at max
        // would wrap.
        std::uint64_t maximumFrames;
        bool valid;
    } rows[] = {
        {"good", packet(240), 240, true},
        {"too many frames", packet(241), 240, false},
        {"limit of the configuration", packet(480), 480, true},
        {"empty", packet(0), 240, false},
        {"index at the end", packet(1, max - 1), 240, true},
        {"index overflow", packet(1, max), 240, false},
    };
    for (const auto& row : rows) EXPECT_EQ(row.packet.isValid(row.maximumFrames), row.valid) << row.name;
    // Three samples don't make a whole number of stereo frames.
    SpeakerPacket odd = packet(2);
    odd.samples.pop_back();
    EXPECT_FALSE(odd.isValid(240));
    SpeakerPacket zero = packet(2);
    zero.epoch = 0;
    EXPECT_FALSE(zero.isValid(240));
    SpeakerPacket nan = packet(2);
    nan.samples[3] = std::nanf("");
    EXPECT_FALSE(nan.isValid(240));
}

TEST(SpeakerEpochGateTests, OpenRetireResetAndTraceView) {
    SpeakerEpochGate gate;
    EXPECT_EQ(gate.traceState(), "inactive");
    EXPECT_EQ(gate.traceFields(), (StateTraceFields{{"activeEpoch", "none"}}));
    EXPECT_FALSE(gate.accepts(5));
    EXPECT_FALSE(gate.open(0));
    EXPECT_TRUE(gate.open(42));
    EXPECT_EQ(gate.traceState(), "active.42");
    EXPECT_EQ(gate.traceFields(), (StateTraceFields{{"activeEpoch", "42"}}));
    EXPECT_FALSE(gate.open(43)) << "a second begin while open is ignored";
    EXPECT_FALSE(gate.accepts(std::nullopt));
    EXPECT_FALSE(gate.accepts(43));
    EXPECT_TRUE(gate.accepts(42));
    EXPECT_FALSE(gate.retire(std::nullopt));
    EXPECT_FALSE(gate.retire(41));
    EXPECT_TRUE(gate.retire(42));
    EXPECT_FALSE(gate.accepts(42));
    // The refused attempt at 43 above didn't use that epoch up, so it can open now that 42 is
    // retired.
    EXPECT_TRUE(gate.open(43));
    gate.reset();
    EXPECT_EQ(gate.traceState(), "inactive");
}

TEST(SpeakerEpochGateTests, RetiredEpochNeverReopens) {
    SpeakerEpochGate gate;
    ASSERT_TRUE(gate.open(5));
    ASSERT_TRUE(gate.retire(5));
    EXPECT_FALSE(gate.open(5)) << "reopening would admit datagrams sealed under the old epoch's keys";
    ASSERT_TRUE(gate.open(6));
    // Resetting while 6 is open has to count as retiring it, or the same epoch could open a second
    // time.
    gate.reset();
    EXPECT_FALSE(gate.open(6));
    EXPECT_TRUE(gate.open(7));
}

} // namespace
} // namespace jorvale
