/*
 * Checks the fixed 25-byte progress report, the replay window that filters such reports, and a
 * bounds-checked integer reader. A report is a version byte followed by epoch, sequence and played
 * frames as big-endian 64-bit numbers. The window takes a report when its epoch matches, its
 * sequence is higher than the last accepted one, and its played count hasn't gone back.
 */
#include "Shared/Protocol/SpeakerProgressSnapshot.h"

#include <gtest/gtest.h>

#include "Platform/Foundation/ByteOrder.h"

namespace jorvale {
namespace {

TEST(SpeakerProgressSnapshotTests, EncodingBytes) {
    // Byte 0 is the version, 1 to 8 the epoch, 9 to 16 the sequence and 17 to 24 the played count.
    // The 7 therefore lands in byte 8, the last of its field.
    std::vector<std::uint8_t> expected(25, 0);
    expected[0] = 1;
    expected[8] = 7;
    expected[16] = 1;
    EXPECT_EQ((SpeakerProgressSnapshot{7, 1, 0}.encoded()), expected);
    EXPECT_EQ(SpeakerProgressSnapshot::parse(expected), (SpeakerProgressSnapshot{7, 1, 0}));
}

TEST(SpeakerProgressSnapshotTests, ParserRefusals) {
    const std::vector<std::uint8_t> good = SpeakerProgressSnapshot{7, 1, 0}.encoded();
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool parses;
    } rows[] = {
        {"good", good, true},
        {"24 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1), false},
        {"26 bytes", [&] { auto b = good; b.push_back(0); return b; }(), false},
        {"version 0", [&] { auto b = good; b[0] = 0; return b; }(), false},
        {"version 2", [&] { auto b = good; b[0] = 2; return b; }(), false},
        {"epoch 0", SpeakerProgressSnapshot{0, 1, 0}.encoded(), false},
        {"sequence 0", SpeakerProgressSnapshot{7, 0, 0}.encoded(), false},
        {"any played count", SpeakerProgressSnapshot{7, 1, ~0ull}.encoded(), true},
    };
    for (const auto& row : rows) EXPECT_EQ(SpeakerProgressSnapshot::parse(row.bytes).has_value(), row.parses) << row.name;

    std::vector<std::uint8_t> larger(3, 0xEE);
    larger.insert(larger.end(), good.begin(), good.end());
    EXPECT_EQ(SpeakerProgressSnapshot::parse(std::span(larger).subspan(3)), (SpeakerProgressSnapshot{7, 1, 0}))
        << "offsets count from the slice";
}

TEST(SpeakerProgressSnapshotTests, ReplayWindowScript) {
    // Sequence 6 is newer than 5, but its played count falls from 960 to 480, so it is refused. 7
    // passes with the count unchanged, and 9 shows that the sequence may skip numbers.
    struct Step {
        std::uint64_t epoch, sequence, played;
        bool accepted;
    } steps[] = {
        {8, 1, 0, false},  {7, 5, 960, true},   {7, 5, 960, false}, {7, 4, 960, false},
        {7, 6, 480, false}, {7, 7, 960, true}, {7, 9, 1'920, true},
    };
    auto window = SpeakerProgressReplayWindow::fresh(7);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto before = window;
        const Step& s = steps[i];
        EXPECT_EQ(window.accept({s.epoch, s.sequence, s.played}), s.accepted) << "step " << i;
        if (!s.accepted) {
            EXPECT_EQ(window, before) << "a refusal leaves the window unchanged, step " << i;
        }
    }
    EXPECT_EQ(window, (SpeakerProgressReplayWindow{7, 9, 1'920}));
}

TEST(ByteOrderTests, IntegerAt) {
    const std::vector<std::uint8_t> data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    EXPECT_EQ(integerAt<std::uint16_t>(data, 0, true), 0x0102u);
    // Four bytes from offset 5 end exactly with the ninth byte. From offset 6 they would need a
    // tenth, so the reader gives no value, as it does for a negative offset.
    EXPECT_EQ(integerAt<std::uint32_t>(data, 5, true), 0x06070809u);
    EXPECT_EQ(integerAt<std::uint64_t>(data, 1, true), 0x0203040506070809ull);
    EXPECT_FALSE(integerAt<std::uint32_t>(data, 6, true));
    EXPECT_FALSE(integerAt<std::uint16_t>(data, -1, true));
    EXPECT_FALSE(integerAt<std::uint16_t>(data, 100, true));
    EXPECT_EQ(integerAt<std::uint16_t>(data, 0, false), std::uint16_t(0x0201)) << "host order on this machine";
}

} // namespace
} // namespace jorvale
