/*
 * Checks the wire form of a speaker packet and the gate that admits packets by epoch. A valid
 * packet must survive encoding and parsing unchanged, and each table row damages a fresh copy of
 * its bytes in one way that the parser must refuse.
 */
#include "Shared/Protocol/SpeakerPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Shared/Protocol/SpeakerEpochGate.h"

namespace jorvale {
namespace {

// Builds two samples per frame. Steps of 1/16 are exact in binary floating point, so the round
// trip can be compared for equality.
SpeakerPacket sample(std::uint16_t frames = 4) {
    SpeakerPacket packet;
    packet.epoch = 7;
    packet.sequence = 3;
    packet.frameIndex = 960;
    for (std::uint16_t i = 0; i < 2 * frames; ++i) packet.samples.push_back(static_cast<float>(i) / 16.0f - 0.25f);
    return packet;
}

TEST(SpeakerPacketTests, RoundTripsItsWireForm) {
    const SpeakerPacket packet = sample();
    const std::vector<std::uint8_t> bytes = packet.encoded();
    ASSERT_EQ(bytes.size(), 32u + 8u * 4u);
    EXPECT_EQ(SpeakerPacket::parse(bytes), packet);
}

TEST(SpeakerPacketTests, RefusesEveryBrokenRule) {
    struct Row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> breakIt;
    };
    // The frame count is stored high byte first in bytes 6 and 7, while samples from byte 32 on
    // are floats stored low byte first.
    const std::vector<Row> rows{
        {"short", [](auto& b) { b.resize(31); }},
        {"magic", [](auto& b) { b[0] = 'X'; }},
        {"ALAC version", [](auto& b) { b[4] = 3; }},
        {"channels", [](auto& b) { b[5] = 1; }},
        {"zero frames", [](auto& b) { b[7] = 0; }},
        {"241 frames", [](auto& b) { b[6] = 0, b[7] = 241; }},
        {"length", [](auto& b) { b.push_back(0); }},
        {"zero epoch", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); }},
        {"rate", [](auto& b) { b[23] = 0x44; }},
        {"frame overflow", [](auto& b) { std::fill(b.begin() + 24, b.begin() + 32, 0xFF); }},
        {"NaN sample", [](auto& b) { b[32] = 0, b[33] = 0, b[34] = 0xC0, b[35] = 0x7F; }},
        {"infinite sample", [](auto& b) { b[32] = 0, b[33] = 0, b[34] = 0x80, b[35] = 0x7F; }},
    };
    for (const Row& row : rows) {
        std::vector<std::uint8_t> bytes = sample().encoded();
        row.breakIt(bytes);
        EXPECT_FALSE(SpeakerPacket::parse(bytes)) << row.name;
    }
}

TEST(SpeakerPacketTests, ValidityAndGate) {
    SpeakerPacket packet = sample(240);
    EXPECT_TRUE(packet.isValid(240));
    // The argument is the largest frame count allowed. Removing one sample below leaves 479, which
    // is no longer a whole number of frames.
    EXPECT_FALSE(packet.isValid(239));
    packet.samples.pop_back();
    EXPECT_FALSE(packet.isValid(240));

    SpeakerEpochGate gate;
    EXPECT_FALSE(gate.accepts(7));
    EXPECT_EQ(gate.traceState(), "inactive");
    gate.epoch = 7;
    EXPECT_TRUE(gate.accepts(7));
    EXPECT_FALSE(gate.accepts(8));
    EXPECT_FALSE(gate.accepts(std::nullopt));
    EXPECT_EQ(gate.traceState(), "active.7");
    EXPECT_EQ(gate.traceFields().at("activeEpoch"), "7");
}

} // namespace
} // namespace jorvale
