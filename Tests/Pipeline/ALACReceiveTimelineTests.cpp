/*
 * Drives ALACReceiveTimeline::admit, which either takes an ALAC packet and moves nextFrame and
 * nextSequence forward or throws PipelineError::invalidAudio. A test builds a timeline with its
 * gap flags, builds packets against it, and sends both through admits(), which turns the throw
 * into false. A refused packet must leave both counters alone, so one timeline can see several bad
 * packets and then go on with a good one. The tables probe the gap flags, the top of the frame
 * range, the packet format and the sequence wrap.
 */
#include "Shared/Pipeline/ALACReceiveTimeline.h"

#include <gtest/gtest.h>

#include "Shared/AppCore/Sources/Application/PipelineError.h"

namespace jorvale {
namespace {

// The three bools are positional: timeline gaps, extended recovery, microphone gaps. The counters
// keep their defaults, so a timeline without gaps starts at sequence 0 and frame 0.
ALACReceiveTimeline timeline(bool gaps, bool extended, bool microphoneGaps) {
    ALACReceiveTimeline t;
    t.configuration.codec = "alac-s24-t10";
    t.configuration.rate = 48'000;
    t.configuration.channels = 1;
    t.configuration.packetFrames = 480;
    t.configuration.cookie.assign(24, 0);
    t.allowTimelineGaps = gaps;
    t.extendedRecovery = extended;
    t.allowMicrophoneGaps = microphoneGaps;
    return t;
}

// Matches the configuration from timeline(): 48 kHz mono, with 480 frames making 10 ms. The epoch
// is non-zero because epoch 0 is refused, and the payload is filler rather than encoded audio.
ALACAudioPacket packet(std::uint32_t sequence, std::uint64_t frameIndex, std::uint16_t frames = 480) {
    ALACAudioPacket p;
    p.epoch = 3;
    p.sequence = sequence;
    p.frameIndex = frameIndex;
    p.rate = 48'000;
    p.channels = 1;
    p.frameCount = frames;
    p.payload.assign(100, 1);
    return p;
}

// Works on the caller's timeline by reference, so an admitted packet advances it for the next
// call. Any exception other than PipelineError escapes and fails the test.
bool admits(ALACReceiveTimeline& t, const ALACAudioPacket& p) {
    const ALACReceiveTimeline before = t;
    try {
        t.admit(p);
        return true;
    } catch (const PipelineError& error) {
        EXPECT_EQ(error, PipelineError::invalidAudio());
        EXPECT_EQ(t.nextFrame, before.nextFrame);
        EXPECT_EQ(t.nextSequence, before.nextSequence);
        return false;
    }
}

TEST(ALACReceiveTimelineTests, ContiguousTimelineWithoutGapFlags) {
    auto t = timeline(false, false, false);
    EXPECT_TRUE(admits(t, packet(0, 0)));
    EXPECT_TRUE(admits(t, packet(1, 480)));
    EXPECT_TRUE(admits(t, packet(2, 960)));
    EXPECT_FALSE(admits(t, packet(3, 1'500)));  // a frame jump
    EXPECT_FALSE(admits(t, packet(4, 1'440)));  // sequence 3 was lost
    EXPECT_FALSE(admits(t, packet(3, 960)));    // backwards
    // The three refusals left the timeline waiting for sequence 3 at frame 1,440, so this packet
    // fits and moves the end to 1,440 + 480 = 1,920.
    EXPECT_TRUE(admits(t, packet(3, 1'440)));
    EXPECT_EQ(t.nextFrame, 1'920u);
    EXPECT_EQ(t.nextSequence, 4u);
}

TEST(ALACReceiveTimelineTests, FirstPacketMustStartTheEpoch) {
    auto t = timeline(false, false, false);
    EXPECT_FALSE(admits(t, packet(1, 0)));
    EXPECT_FALSE(admits(t, packet(0, 480)));
    // With timeline gaps the same packet is a forward jump of 480 frames from 0, far below the
    // 48,000 bound.
    auto gaps = timeline(true, false, false);
    EXPECT_TRUE(admits(gaps, packet(0, 480)));
}

TEST(ALACReceiveTimelineTests, ForwardJumpBoundsByFlag) {
    struct Row {
        const char* name;
        bool gaps, extended, microphone;
        std::uint64_t jumpTo;
        bool admitted;
    };
    // Expected frame 960 after packets 0 and 1.
    const Row rows[] = {
        {"timeline gaps: 48,000 ahead", true, false, false, 960 + 48'000, true},
        {"timeline gaps: 48,001 ahead", true, false, false, 960 + 48'001, false},
        {"extended: 96,000 ahead", true, true, false, 960 + 96'000, true},
        {"extended: 96,001 ahead", true, true, false, 960 + 96'001, false},
        {"extended alone allows nothing", false, true, false, 961, false},
        {"timeline gaps: backwards", true, true, false, 959, false},
        {"microphone gaps: far ahead", false, false, true, (1ull << 40), true},
        {"microphone gaps: up to 2^52 − n", false, false, true, (1ull << 52) - 480, true},
        {"microphone gaps: past 2^52 − n", false, false, true, (1ull << 52) - 479, false},
        {"microphone gaps: backwards", false, false, true, 480, false},
    };
    for (const Row& row : rows) {
        auto t = timeline(row.gaps, row.extended, row.microphone);
        // Two contiguous packets set nextFrame to 960, the point from which the rows measure their
        // jumps. ASSERT stops here, since a row would otherwise be judged from another position.
        ASSERT_TRUE(admits(t, packet(0, 0)));
        ASSERT_TRUE(admits(t, packet(1, 480)));
        EXPECT_EQ(admits(t, packet(2, row.jumpTo)), row.admitted) << row.name;
    }
}

// With timeline gaps a packet must end at 2^52 at the latest, whether it continues the timeline or jumps;
// without them the whole 64-bit range is the timeline.
TEST(ALACReceiveTimelineTests, TimelineGapsLimitTheEndTo2Pow52) {
    constexpr std::uint64_t kEnd = 1ull << 52;
    struct Row {
        const char* name;
        bool gaps, extended;
        std::uint64_t nextFrame, frameIndex;
        bool admitted;
    };
    // The jump rows move only 1,000 or 1,001 frames, well within the forward bound, so the end
    // limit alone decides them. In the last two rows the end is 2^64 − 1, which still fits in 64
    // bits, and then 2^64, which would wrap to 0.
    const Row rows[] = {
        {"gaps: contiguous, ends at 2^52", true, false, kEnd - 480, kEnd - 480, true},
        {"gaps: contiguous, ends one past", true, false, kEnd - 479, kEnd - 479, false},
        {"gaps: jump, ends at 2^52", true, false, kEnd - 1'480, kEnd - 480, true},
        {"gaps: jump, ends one past", true, false, kEnd - 1'480, kEnd - 479, false},
        {"extended: jump, ends one past", true, true, kEnd - 1'480, kEnd - 479, false},
        {"no gaps: ends past 2^52", false, false, kEnd - 479, kEnd - 479, true},
        {"no gaps: ends at 2^64 - 1", false, false, ~0ull - 480, ~0ull - 480, true},
        {"no gaps: would end at 2^64", false, false, ~0ull - 479, ~0ull - 479, false},
    };
    for (const Row& row : rows) {
        auto t = timeline(row.gaps, row.extended, false);
        // Placed directly, because admitting packets up to 2^52 one by one is not practical.
        t.nextFrame = row.nextFrame;
        EXPECT_EQ(admits(t, packet(0, row.frameIndex)), row.admitted) << row.name;
        if (row.admitted) {
            EXPECT_EQ(t.nextFrame, row.frameIndex + 480) << row.name;
        }
    }
}

TEST(ALACReceiveTimelineTests, RefusesPacketsOfAnotherFormatOrOutOfBounds) {
    struct Row {
        const char* name;
        void (*mutate)(ALACAudioPacket&);
    };
    const Row rows[] = {
        {"rate", [](ALACAudioPacket& p) { p.rate = 44'100; }},
        {"channels", [](ALACAudioPacket& p) { p.channels = 2; }},
        {"too many frames", [](ALACAudioPacket& p) { p.frameCount = 481; }},
        {"payload too long", [](ALACAudioPacket& p) { p.payload.resize(4'802); }},
        {"epoch 0", [](ALACAudioPacket& p) { p.epoch = 0; }},
    };
    for (const Row& row : rows) {
        // Unchanged, packet(0, 0) is admitted by this timeline, so the one mutated field causes
        // each refusal.
        auto t = timeline(false, false, true);
        ALACAudioPacket p = packet(0, 0);
        row.mutate(p);
        EXPECT_FALSE(admits(t, p)) << row.name;
    }
}

TEST(ALACReceiveTimelineTests, SequenceWrapsAt2Pow32) {
    auto t = timeline(false, false, false);
    // The next sequence is 0xFFFFFFFF + 1 = 0 in 32 bits, while the frame index simply carries on
    // to 480. A plain "greater than the last one" test would end the stream here.
    t.nextSequence = 0xFFFF'FFFFu;
    EXPECT_TRUE(admits(t, packet(0xFFFF'FFFFu, 0)));
    EXPECT_EQ(t.nextSequence, 0u);
    EXPECT_TRUE(admits(t, packet(0, 480)));
}

} // namespace
} // namespace jorvale
