/*
 * Pins the codec string, frame counts, flags and compatibility rule of the seven ALAC block
 * durations. The tables follow the order of allCases() and are matched to it by position, so
 * adding or moving a case means changing them too. Durations given in milliseconds scale with the
 * sample rate, while legacy and the speaker blocks keep a fixed frame count.
 */
#include "Shared/Protocol/ALACBlockDuration.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace jorvale {
namespace {

struct DurationRow {
    ALACBlockDuration duration;
    const char* codec;
    std::uint16_t framesAt48k;
    std::uint16_t framesAt44k;
    bool speakerOnly;
    bool longCadence;
};

// The three timed blocks shrink at 44.1 kHz, for example 44,100 × 3 / 100 = 1,323 frames for 30
// ms. In these rows the long cadence goes with blocks of 1,280 frames or more at 48 kHz.
const DurationRow kRows[] = {
    {ALACBlockDuration::legacy, "alac-s24-v1", 120, 120, false, false},
    {ALACBlockDuration::tenMilliseconds, "alac-s24-t10", 480, 441, false, false},
    {ALACBlockDuration::twentyMilliseconds, "alac-s24-t20", 960, 882, false, false},
    {ALACBlockDuration::thirtyMilliseconds, "alac-s24-t30", 1440, 1323, false, true},
    {ALACBlockDuration::speakerAligned1280, "alac-s24-spk1280", 1280, 1280, true, true},
    {ALACBlockDuration::speaker448, "alac-s24-spk448", 448, 448, true, false},
    {ALACBlockDuration::speaker512, "alac-s24-spk512", 512, 512, true, false},
};

TEST(ALACBlockDurationTests, TableOfCodecStringsFramesAndFlags) {
    // Ends the test before the loop if the counts differ, since the loop would then read past
    // allCases() or leave some cases unchecked.
    ASSERT_EQ(ALACBlockDuration::allCases().size(), std::size(kRows));
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const DurationRow& row = kRows[i];
        SCOPED_TRACE(row.codec);
        EXPECT_EQ(ALACBlockDuration::allCases()[i], row.duration);
        EXPECT_EQ(row.duration.rawValue(), row.codec);
        EXPECT_EQ(ALACBlockDuration::fromRawValue(row.codec), row.duration);
        EXPECT_EQ(row.duration.frameCount(48'000), row.framesAt48k);
        EXPECT_EQ(row.duration.frameCount(44'100), row.framesAt44k);
        EXPECT_EQ(row.duration.isSpeakerOnly(), row.speakerOnly);
        EXPECT_EQ(row.duration.usesLongSpeakerCadence(), row.longCadence);
    }
}

TEST(ALACBlockDurationTests, RefusesEveryOtherCodecString) {
    // Matching is exact: upper case, a trailing space or an unlisted length gives an empty result,
    // not a nearby duration.
    for (const char* text : {"", "alac-s24-t40", "ALAC-S24-T10", "alac-s24-t10 ", "alac-s16-v1"}) {
        EXPECT_FALSE(ALACBlockDuration::fromRawValue(text).has_value()) << text;
    }
}

TEST(ALACBlockDurationTests, RateDependentFrameCountsSaturateAt16Bits) {
    struct Row {
        ALACBlockDuration duration;
        std::uint32_t rate;
        std::uint16_t frames;
    };
    // Counts are rounded down and held at 65,535. At 10 ms, 6,553,499 / 100 gives 65,534, while
    // 6,553,600 / 100 gives 65,536, which would turn into 0 if simply cut to 16 bits. At 30 ms, 34
    // × 3 / 100 gives 1, but dividing first would give 0.
    const Row rows[] = {
        {ALACBlockDuration::tenMilliseconds, 7'000'000, 65535},
        {ALACBlockDuration::tenMilliseconds, 6'553'599, 65535},
        {ALACBlockDuration::tenMilliseconds, 6'553'600, 65535},
        {ALACBlockDuration::tenMilliseconds, 6'553'499, 65534},
        {ALACBlockDuration::twentyMilliseconds, 3'276'799, 65535},
        {ALACBlockDuration::twentyMilliseconds, 3'276'800, 65535},
        {ALACBlockDuration::twentyMilliseconds, 3'276'749, 65534},
        {ALACBlockDuration::thirtyMilliseconds, 2'184'533, 65535},
        {ALACBlockDuration::thirtyMilliseconds, 2'184'534, 65535},
        {ALACBlockDuration::thirtyMilliseconds, 2'184'500, 65535},
        {ALACBlockDuration::thirtyMilliseconds, 2'184'466, 65533},
        // r × 3 computed before dividing, and without wrapping for the largest rate.
        {ALACBlockDuration::thirtyMilliseconds, 0xFFFF'FFFFu, 65535},
        {ALACBlockDuration::thirtyMilliseconds, 33, 0},
        {ALACBlockDuration::thirtyMilliseconds, 34, 1},
        {ALACBlockDuration::tenMilliseconds, 0, 0},
        {ALACBlockDuration::legacy, 7'000'000, 120},
        {ALACBlockDuration::speaker512, 44'100, 512},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.duration.frameCount(row.rate), row.frames) << row.duration.rawValue() << " @ " << row.rate;
    }
}

TEST(ALACBlockDurationTests, AllowsFollowsTheFortyEightKilohertzLengthAndNeverSpeakerOnly) {
    using D = ALACBlockDuration;
    // Rows: receiver; columns: offered duration in case order.
    const bool expected[7][7] = {
        /* legacy        */ {true, false, false, false, false, false, false},
        /* ten           */ {true, true, false, false, false, false, false},
        /* twenty        */ {true, true, true, false, false, false, false},
        /* thirty        */ {true, true, true, true, false, false, false},
        /* spk1280       */ {true, true, true, false, false, false, false},
        /* spk448        */ {true, false, false, false, false, false, false},
        /* spk512        */ {true, true, false, false, false, false, false},
    };
    // A receiver accepts an offer that is no longer than its own block at 48 kHz and is not
    // speaker-only. So speaker512 takes the 480 frames of 10 ms, speaker448 does not, and a
    // speaker block refuses even itself.
    for (std::size_t r = 0; r < 7; ++r) {
        for (std::size_t o = 0; o < 7; ++o) {
            const D receiver = D::allCases()[r];
            const D offered = D::allCases()[o];
            EXPECT_EQ(receiver.allows(offered), expected[r][o]) << receiver.rawValue() << " allows " << offered.rawValue();
        }
    }
}

TEST(ALACBlockDurationTests, EqualityAndHashingFollowTheCodecString) {
    // A set drops equal entries, so seven remain only if no two cases compare equal.
    std::unordered_set<ALACBlockDuration> set(ALACBlockDuration::allCases().begin(), ALACBlockDuration::allCases().end());
    EXPECT_EQ(set.size(), 7u);
    EXPECT_EQ(ALACBlockDuration(ALACBlockDuration::speaker448), *ALACBlockDuration::fromRawValue("alac-s24-spk448"));
    EXPECT_NE(ALACBlockDuration(ALACBlockDuration::speaker448), ALACBlockDuration(ALACBlockDuration::speaker512));
}

} // namespace
} // namespace jorvale
