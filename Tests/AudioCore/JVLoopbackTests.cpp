/*
 * Checks a process-wide ring of stereo frames that is addressed by absolute signed frame index.
 * Written frames carry the frame number as their value, so a wrong slot or a shifted read shows up
 * as a wrong number. The fixture resets the ring before each case, because frames left by one case
 * would otherwise be readable in the next. The cases then compare what a read returns with the
 * stored frames or with silence.
 */
#include "AudioCore/JVLoopback.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<JVStereoFrame> frames(std::int64_t first, std::uint32_t count) {
    std::vector<JVStereoFrame> v(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        float t = static_cast<float>(first + i);
        v[i] = {t, -t};
    }
    return v;
}

std::vector<JVStereoFrame> read(std::int64_t first, std::uint32_t count) {
    // The 42 filler proves that silence was written by the read and not left over from the vector.
    std::vector<JVStereoFrame> v(count, JVStereoFrame{42.0f, 42.0f});
    jv_loopback_read(first, v.data(), count);
    return v;
}

bool isSilent(const JVStereoFrame& f) { return f.left == 0.0f && f.right == 0.0f; }

// The ring is one per process; every case starts from an empty ring.
class JVLoopbackTests : public testing::Test {
protected:
    void SetUp() override { jv_loopback_reset(); }
};

TEST_F(JVLoopbackTests, ReturnsWrittenFramesByIndexAndSilenceBeforeThem) {
    auto written = frames(1000, 512);
    jv_loopback_write(1000, written.data(), 512);
    auto same = read(1000, 512);
    for (std::uint32_t i = 0; i < 512; ++i) {
        ASSERT_EQ(same[i].left, written[i].left);
        ASSERT_EQ(same[i].right, written[i].right);
    }
    auto early = read(999, 512);
    EXPECT_TRUE(isSilent(early[0]));
    EXPECT_EQ(early[1].left, 1000.0f);
    EXPECT_EQ(early[511].left, 1510.0f);
    auto again = read(1000, 1);
    EXPECT_EQ(again[0].left, 1000.0f) << "reads do not consume";
}

TEST_F(JVLoopbackTests, IndexOneRingLaterOverwritesTheOldFrame) {
    auto old = frames(5, 1);
    jv_loopback_write(5, old.data(), 1);
    auto fresh = frames(JV_LOOPBACK_FRAMES + 5, 1);
    jv_loopback_write(JV_LOOPBACK_FRAMES + 5, fresh.data(), 1);
    // Both indices share a slot, so the read has to notice that the slot now belongs to another
    // index and give silence, not the newer frame.
    EXPECT_TRUE(isSilent(read(5, 1)[0]));
    EXPECT_EQ(read(JV_LOOPBACK_FRAMES + 5, 1)[0].left, static_cast<float>(JV_LOOPBACK_FRAMES + 5));
}

TEST_F(JVLoopbackTests, ResetSilencesEverythingUntilTheNextWrite) {
    auto written = frames(0, 64);
    jv_loopback_write(0, written.data(), 64);
    jv_loopback_reset();
    for (const auto& f : read(0, 64)) ASSERT_TRUE(isSilent(f));
    jv_loopback_write(10, written.data(), 1);
    EXPECT_EQ(read(10, 1)[0].left, 0.0f);
    EXPECT_EQ(read(10, 1)[0].right, -0.0f);
    EXPECT_TRUE(isSilent(read(11, 1)[0]));
}

TEST_F(JVLoopbackTests, NegativeIndicesStoreNothingAndReadAsSilence) {
    auto written = frames(-1, 4);
    jv_loopback_write(-1, written.data(), 4); // would cover 0, 1, 2 too
    for (const auto& f : read(0, 3)) ASSERT_TRUE(isSilent(f));
    auto ok = frames(0, 2);
    jv_loopback_write(0, ok.data(), 2);
    // Covers -2 to 1. Index 0 holds the value 0, which looks like silence, so index 1 is the one
    // that shows stored frames coming through.
    auto mixed = read(-2, 4);
    EXPECT_TRUE(isSilent(mixed[0]));
    EXPECT_TRUE(isSilent(mixed[1]));
    EXPECT_EQ(mixed[3].left, 1.0f);
    jv_loopback_read(INT64_MIN, mixed.data(), 4);
    for (const auto& f : mixed) ASSERT_TRUE(isSilent(f));
}

} // namespace
