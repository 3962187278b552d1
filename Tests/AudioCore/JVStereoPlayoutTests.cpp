/*
 * Drives a stereo playout buffer through pushes of numbered frames and renders of interleaved
 * output, and checks both the samples and the counters. Playback waits until the target is
 * buffered, then plays while a small rate correction works against surplus or shortage. In basic
 * mode a missing frame, an underrun or an overflow ends playback for good. Deadline recovery
 * conceals short holes and restarts after an outage, and ordered reanchoring and gap concealment
 * build on it. The tests therefore switch modes on right after creation, in that order and before
 * the first push.
 */
#include "AudioCore/JVStereoPlayout.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct StereoDeleter {
    void operator()(JVStereoPlayout* p) const { jv_stereo_destroy(p); }
};
using Stereo = std::unique_ptr<JVStereoPlayout, StereoDeleter>;

// Frame t carries (value(t), −value(t)).
std::vector<float> frames(std::uint64_t first, std::uint32_t count, float constant = 0.0f) {
    std::vector<float> v(2 * static_cast<std::size_t>(count));
    for (std::uint32_t i = 0; i < count; ++i) {
        // A constant of zero means that no constant is wanted, so the frame number becomes the
        // value. Level checks use a constant, position checks the numbers.
        float value = constant != 0.0f ? constant : static_cast<float>(first + i);
        v[2 * i] = value;
        // The opposite sign on the right reveals swapped or mixed channels.
        v[2 * i + 1] = -value;
    }
    return v;
}

bool push(JVStereoPlayout* p, std::uint64_t first, std::uint32_t count, float constant = 0.0f) {
    auto v = frames(first, count, constant);
    return jv_stereo_push(p, first, v.data(), count);
}

std::vector<float> render(JVStereoPlayout* p, std::uint32_t count) {
    // Two floats per frame. The 42 filler shows up if a render leaves part of its output
    // unwritten.
    std::vector<float> out(2 * static_cast<std::size_t>(count), 42.0f);
    jv_stereo_render(p, out.data(), count);
    return out;
}

TEST(JVStereoPlayoutTests, CreationTable) {
    struct Case {
        std::uint32_t rate, target, capacity;
        bool made;
    };
    // The rows fix the limits: the rate must not be zero, the target must be at least 2 and below
    // the capacity, and 16,383 is the largest capacity accepted.
    const Case cases[] = {
        {0, 4, 100, false},     {48000, 1, 100, false},     {48000, 100, 100, false},
        {48000, 2, 3, true},    {48000, 10, 16384, false},  {48000, 10, 16383, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.target << "/" << c.capacity);
        Stereo s(jv_stereo_create(c.rate, c.target, c.capacity));
        EXPECT_EQ(s != nullptr, c.made);
    }
}

TEST(JVStereoPlayoutTests, BasicModePlaysFromFrameZeroAtTheTarget) {
    Stereo s(jv_stereo_create(48000, 4, 100));
    EXPECT_TRUE(push(s.get(), 0, 3));
    // Three frames are below the target of 4, so this render is silence. It counts as waiting and
    // does not move the position, which is why playback later still begins at frame 0.
    auto waiting = render(s.get(), 2);
    EXPECT_EQ(waiting[0], 0.0f);
    EXPECT_EQ(jv_stereo_waiting(s.get()), 2u);
    EXPECT_TRUE(push(s.get(), 3, 1));
    // Asks for exactly the four buffered frames, which is not yet an underrun.
    auto out = render(s.get(), 4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[2 * i], static_cast<float>(i));
        EXPECT_EQ(out[2 * i + 1], -static_cast<float>(i));
    }
    EXPECT_EQ(jv_stereo_consumed(s.get()), 4u);
    EXPECT_FALSE(jv_stereo_failed(s.get()));
}

// While the rate is corrected, positions fall between frames and each output lies on the line from the frame
// at the position toward the next one, in every mode. Frame t carries (t, −t), so the rendered frames form a
// line whose slope is the step.
TEST(JVStereoPlayoutTests, CorrectedPlaybackInterpolatesTowardTheNextFrameInEveryMode) {
    struct Row {
        const char* name;
        // Lambdas without captures convert to this plain function pointer.
        void (*configure)(JVStereoPlayout*);
    };
    const Row rows[] = {
        {"basic", [](JVStereoPlayout*) {}},
        {"deadline recovery", [](JVStereoPlayout* s) { jv_stereo_enable_deadline_recovery(s); }},
        {"ordered gap concealment",
         [](JVStereoPlayout* s) {
             jv_stereo_enable_deadline_recovery(s);
             jv_stereo_enable_ordered_reanchoring(s);
             // A failed ASSERT leaves only this lambda; the row would go on with the mode not
             // switched on.
             ASSERT_TRUE(jv_stereo_enable_ordered_gap_concealment(s, 480, 240));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Stereo s(jv_stereo_create(48000, 100, 16383));
        row.configure(s.get());
        ASSERT_TRUE(push(s.get(), 0, 4'900));  // buffered target + 4,800: the largest speed-up
        auto out = render(s.get(), 200);
        const double step = 1.0 + jv_stereo_correction(s.get());
        ASSERT_DOUBLE_EQ(step, 1.001);
        for (std::uint32_t k = 0; k < 200; ++k) {
            // Compared with the first output and not with a fixed number, so the check covers the
            // slope and leaves the start position open. Output 199 must lie 199.199 above output
            // 0.
            ASSERT_NEAR(out[2 * k], out[0] + k * step, 1e-3) << "frame " << k;
            ASSERT_EQ(out[2 * k + 1], -out[2 * k]);
        }
        EXPECT_FALSE(jv_stereo_failed(s.get()));
    }
}

TEST(JVStereoPlayoutTests, BasicModeFailsForGoodOnOneMissingFrame) {
    Stereo s(jv_stereo_create(48000, 8, 100));
    push(s.get(), 0, 4);
    // The head is now 9, enough for the target of 8, so playback starts and meets the hole only
    // when it gets there.
    push(s.get(), 5, 4); // frame 4 never arrives
    auto out = render(s.get(), 8);
    EXPECT_TRUE(jv_stereo_failed(s.get()));
    EXPECT_EQ(jv_stereo_missing(s.get()), 1u);
    // Frames 5 to 7 were received but stay silent too, because the failure ends playback at frame
    // 4.
    for (std::uint32_t i = 4; i < 8; ++i) EXPECT_EQ(out[2 * i], 0.0f);
    std::uint64_t waiting = jv_stereo_waiting(s.get());
    out = render(s.get(), 16);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // 8 frames from the first render and 16 from the second; the counter goes on after the
    // failure.
    EXPECT_EQ(jv_stereo_rendered(s.get()), 24u);
    EXPECT_EQ(jv_stereo_waiting(s.get()), waiting) << "only rendered counts after the failure";
    EXPECT_FALSE(push(s.get(), 9, 1));
}

TEST(JVStereoPlayoutTests, BasicModeFailsOnUnderrunAndOnOverflow) {
    Stereo under(jv_stereo_create(48000, 4, 100));
    push(under.get(), 0, 4);
    // Four frames are buffered and eight requested. Basic mode has no concealment, so running dry
    // counts one rebuffer and also fails the buffer.
    render(under.get(), 8);
    EXPECT_TRUE(jv_stereo_failed(under.get()));
    EXPECT_EQ(jv_stereo_rebuffers(under.get()), 1u);

    Stereo over(jv_stereo_create(48000, 4, 100));
    // Nothing has been rendered, so the position is 0 and exactly one capacity fits ahead of it.
    EXPECT_TRUE(push(over.get(), 0, 100));
    EXPECT_FALSE(push(over.get(), 100, 1)) << "101 frames ahead of the render position";
    EXPECT_TRUE(jv_stereo_failed(over.get()));
}

TEST(JVStereoPlayoutTests, PushRefusalsTable) {
    Stereo s(jv_stereo_create(48000, 4, 100));
    float sample[2] = {0, 0};
    EXPECT_FALSE(jv_stereo_push(nullptr, 0, sample, 1));
    EXPECT_FALSE(jv_stereo_push(s.get(), 0, nullptr, 1));
    EXPECT_FALSE(jv_stereo_push(s.get(), 0, sample, 0));
    std::vector<float> big(2 * 101);
    // A block longer than the whole capacity is turned down as a bad argument and leaves the
    // buffer usable, unlike a block of valid size that lands too far ahead, which fails it.
    EXPECT_FALSE(jv_stereo_push(s.get(), 0, big.data(), 101));
    // The end of this block, first plus count, would wrap around to 0.
    EXPECT_FALSE(jv_stereo_push(s.get(), std::numeric_limits<std::uint64_t>::max(), sample, 1));
    EXPECT_FALSE(jv_stereo_failed(s.get())) << "refusals change nothing";
}

TEST(JVStereoPlayoutTests, NonFiniteSampleInTheThirdFrameFailsThePush) {
    Stereo s(jv_stereo_create(48000, 4, 100));
    auto v = frames(0, 5);
    // Index 5 is the right sample of frame 2. Two valid frames come before it, so the case also
    // shows that a partly valid block does not count as buffered.
    v[2 * 2 + 1] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(jv_stereo_push(s.get(), 0, v.data(), 5));
    EXPECT_TRUE(jv_stereo_failed(s.get()));
    EXPECT_EQ(jv_stereo_buffered(s.get()), 0u) << "the head does not move";
}

TEST(JVStereoPlayoutTests, DeadlineModeFailsOnAPushBelowTheHead) {
    Stereo s(jv_stereo_create(48000, 4, 100));
    jv_stereo_enable_deadline_recovery(s.get());
    EXPECT_TRUE(push(s.get(), 0, 10));
    // The head is 10, so a block from 9 overlaps it by one frame. In this mode that is a failure,
    // not a late frame to skip.
    EXPECT_FALSE(push(s.get(), 9, 2));
    EXPECT_TRUE(jv_stereo_failed(s.get()));
}

TEST(JVStereoPlayoutTests, TargetsAreCheckedAndTheInitialOneOnlyBeforeThePush) {
    Stereo s(jv_stereo_create(48000, 4, 100));
    EXPECT_FALSE(jv_stereo_set_target(s.get(), 1));
    // The target has to stay below the capacity of 100, so 99 is the largest value accepted.
    EXPECT_FALSE(jv_stereo_set_target(s.get(), 100));
    EXPECT_TRUE(jv_stereo_set_target(s.get(), 99));
    EXPECT_TRUE(jv_stereo_set_initial_target(s.get(), 8));
    push(s.get(), 0, 1);
    // The initial target is fixed once audio has been pushed, while the running target can still
    // change.
    EXPECT_FALSE(jv_stereo_set_initial_target(s.get(), 8));
    EXPECT_TRUE(jv_stereo_set_target(s.get(), 8));
}

TEST(JVStereoPlayoutTests, OrderedGapConcealmentParameterTable) {
    struct Case {
        const char* name;
        bool ordered;
        std::uint32_t capacity, maxGap, minLead;
        bool taken;
    };
    // Each refused row breaks one rule and keeps the others, so a wrong result points to that
    // rule. At 48,000 Hz, 3 % is 1,440 frames, which is still accepted.
    const Case cases[] = {
        {"within every limit", true, 4096, 1440, 100, true},
        {"above 3 % of the rate", true, 4096, 1500, 100, false},
        {"without ordered reanchoring", false, 4096, 1000, 100, false},
        {"lead above the gap", true, 4096, 100, 101, false},
        {"zero lead", true, 4096, 100, 0, false},
        {"gap not below capacity", true, 1000, 1000, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stereo s(jv_stereo_create(48000, 480, c.capacity));
        jv_stereo_enable_deadline_recovery(s.get());
        if (c.ordered) jv_stereo_enable_ordered_reanchoring(s.get());
        EXPECT_EQ(jv_stereo_enable_ordered_gap_concealment(s.get(), c.maxGap, c.minLead), c.taken);
    }
}

TEST(JVStereoPlayoutTests, DeadlineModeConcealsAShortHoleWithAFadeAndFadesBackIn) {
    Stereo s(jv_stereo_create(48000, 480, 4096));
    jv_stereo_enable_deadline_recovery(s.get());
    push(s.get(), 0, 960, 0.5f);
    render(s.get(), 480);
    push(s.get(), 1000, 1000, 0.5f); // frames 960 … 999 never arrive
    // The hole is searched for below because the rate correction can shift the output frame at
    // which position 960 is reached.
    auto out = render(s.get(), 960);
    EXPECT_EQ(jv_stereo_concealed(s.get()), 40u);
    EXPECT_EQ(jv_stereo_missing(s.get()), 40u);
    EXPECT_EQ(jv_stereo_rebuffers(s.get()), 0u);
    EXPECT_EQ(jv_stereo_longest_gap(s.get()), 40u);
    // Locate the hole: the first frame below full level.
    std::size_t first = 0;
    while (first < 960 && out[2 * first] == 0.5f) ++first;
    // Keeps the later look at frame first + 40 inside the output.
    ASSERT_LT(first + 41, 960u);
    // Concealment fades over 480 frames, 10 ms at this rate. Its first frame is already one step
    // down, 0.5 × 479/480, or about 0.499.
    EXPECT_FLOAT_EQ(out[2 * first], 0.5f * (1.0f - 1.0f / 480.0f));
    for (std::size_t i = first + 1; i < first + 40; ++i) ASSERT_LT(out[2 * i], out[2 * (i - 1)]);
    EXPECT_FLOAT_EQ(out[2 * (first + 40)], 0.5f / 96.0f) << "the first received frame after the hole fades in";
    for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(out[2 * i], -out[2 * i + 1]);
}

TEST(JVStereoPlayoutTests, DeadlineModeWithoutGapConcealmentUnderrunsAfterTenMilliseconds) {
    Stereo s(jv_stereo_create(48000, 480, 4096));
    jv_stereo_enable_deadline_recovery(s.get());
    push(s.get(), 0, 960, 0.5f);
    // About 960 frames play, 480 are concealed and the remaining 560 or so are silence counted as
    // waiting. The sum below shows that each rendered frame falls into exactly one of these
    // counters.
    render(s.get(), 2000);
    EXPECT_EQ(jv_stereo_rebuffers(s.get()), 1u);
    EXPECT_TRUE(jv_stereo_rebuffering(s.get()));
    EXPECT_EQ(jv_stereo_concealed(s.get()), 480u);
    EXPECT_EQ(jv_stereo_audio_frames(s.get()) + jv_stereo_concealed(s.get()) + jv_stereo_waiting(s.get()), 2000u);
}

TEST(JVStereoPlayoutTests, RestartAfterAnOutageSkipsToTargetBehindTheHead) {
    Stereo s(jv_stereo_create(48000, 480, 4096));
    jv_stereo_enable_deadline_recovery(s.get());
    push(s.get(), 0, 960);
    render(s.get(), 2000); // plays, conceals, underruns
    ASSERT_TRUE(jv_stereo_rebuffering(s.get()));
    // The head becomes 7,000. Playing on from 5,000 would leave 2,000 frames of delay, so the
    // restart passes over the older frames and begins at 7,000 − 480.
    push(s.get(), 5000, 2000);
    auto out = render(s.get(), 16);
    EXPECT_FALSE(jv_stereo_rebuffering(s.get()));
    EXPECT_GT(jv_stereo_skipped(s.get()), 0u);
    // Started at head − target = 6,520, fading in from 1/96.
    EXPECT_FLOAT_EQ(out[0], 6520.0f / 96.0f);
}

TEST(JVStereoPlayoutTests, OrderedGapConcealmentSkipsAKnownGapOnceConcealmentRunsOut) {
    Stereo s(jv_stereo_create(48000, 480, 4096));
    jv_stereo_enable_deadline_recovery(s.get());
    jv_stereo_enable_ordered_reanchoring(s.get());
    // The 540-frame gap used below is under the limit of 1,000, and the 1,500 frames behind it
    // exceed the minimum lead of 100, so bridging is allowed.
    ASSERT_TRUE(jv_stereo_enable_ordered_gap_concealment(s.get(), 1000, 100));
    push(s.get(), 0, 960, 0.5f);
    render(s.get(), 480);
    push(s.get(), 1500, 1500, 0.5f); // a 540-frame gap from 960, remembered by the push
    auto out = render(s.get(), 1024);
    // 480 frames played, 480 concealed (10 ms), then the jump over the rest of the gap to its end.
    EXPECT_EQ(jv_stereo_concealed(s.get()), 480u);
    EXPECT_EQ(jv_stereo_skipped(s.get()), 60u);
    EXPECT_EQ(jv_stereo_rebuffers(s.get()), 0u);
    EXPECT_EQ(jv_stereo_audio_frames(s.get()), 480u + 480u + 64u);
    // Output 959 is the 480th concealed frame, where the fade factor 1 − 480/480 reaches zero.
    EXPECT_EQ(out[2 * 959], 0.0f) << "the concealment faded to silence";
    EXPECT_FLOAT_EQ(out[2 * 960], 0.5f / 96.0f) << "the anchor frame fades in";
    EXPECT_FALSE(jv_stereo_rebuffering(s.get()));
}

// Once the 10 ms concealment runs out, ordered gap concealment bridges to the next block only when that
// block leads by at least minLead frames; a shorter lead is an underrun. Small renders, so that the lead
// covers each request.
TEST(JVStereoPlayoutTests, OrderedGapConcealmentNeedsTheMinimumLeadBeyondTheGap) {
    struct Case {
        std::uint32_t lead; // frames pushed after the gap
        std::uint64_t rebuffers;
    };
    const Case cases[] = {{50, 1}, {150, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lead);
        Stereo s(jv_stereo_create(48000, 480, 4096));
        jv_stereo_enable_deadline_recovery(s.get());
        jv_stereo_enable_ordered_reanchoring(s.get());
        ASSERT_TRUE(jv_stereo_enable_ordered_gap_concealment(s.get(), 1000, 100));
        push(s.get(), 0, 960, 0.5f);
        render(s.get(), 480);
        push(s.get(), 1500, c.lead, 0.5f);
        // 1,440 frames in all: about 480 play and 480 are concealed, which leaves 480 after the
        // gap. With a lead of 150 the block plays and the other 330 stay within the 480 frames of
        // concealment, so no second shortage adds a rebuffer.
        for (int i = 0; i < 45; ++i) render(s.get(), 32);
        EXPECT_EQ(jv_stereo_rebuffers(s.get()), c.rebuffers);
        if (c.rebuffers == 0) {
            EXPECT_GT(jv_stereo_audio_frames(s.get()), 960u) << "the block after the gap plays";
        }
    }
}

// During an outage the render position follows real time; reanchoring holds back up to one capacity of
// it per start, ordered reanchoring all of it. Compared with a buffer without either, after the same
// history and 10,000 frames of outage.
TEST(JVStereoPlayoutTests, OutageSilenceAdvancesThePositionAccordingToTheReanchoringMode) {
    enum class Mode { plain, reanchoring, ordered };
    // Runs one history per mode and returns the position and the silence, so that the modes differ
    // in nothing but their switches. The lambda returns a value, so it can use EXPECT but not
    // ASSERT.
    auto outage = [](Mode mode) {
        Stereo s(jv_stereo_create(48000, 480, 4096));
        jv_stereo_enable_deadline_recovery(s.get());
        if (mode == Mode::reanchoring) jv_stereo_enable_reanchoring(s.get());
        if (mode == Mode::ordered) jv_stereo_enable_ordered_reanchoring(s.get());
        push(s.get(), 0, 960, 0.5f);
        render(s.get(), 2000); // plays, conceals, underruns
        // Nothing is pushed here, so these 10,000 frames add to the roughly 560 that were already
        // silent after the underrun.
        for (int i = 0; i < 5; ++i) render(s.get(), 2000);
        EXPECT_EQ(jv_stereo_rebuffers(s.get()), 1u);
        return std::pair{jv_stereo_consumed(s.get()), jv_stereo_waiting(s.get())};
    };
    const auto [plain, silent] = outage(Mode::plain);
    // Reanchoring holds back at most 4,096 frames and ordered reanchoring all of the silence. With
    // a shorter outage both would give the same number and the table could not tell them apart.
    ASSERT_GT(silent, 4096u);
    struct Case {
        Mode mode;
        std::uint64_t heldBack;
    };
    const Case cases[] = {{Mode::reanchoring, 4096u}, {Mode::ordered, silent}};
    for (const Case& c : cases) {
        const auto [consumed, waiting] = outage(c.mode);
        // Equal silence in every mode means that a difference in consumed frames comes from the
        // position alone.
        EXPECT_EQ(waiting, silent);
        // Without reanchoring the position takes in the whole silence, so what a mode lacks
        // against it is what that mode held back.
        EXPECT_EQ(plain - consumed, c.heldBack) << "mode " << static_cast<int>(c.mode);
    }
}

TEST(JVStereoPlayoutTests, RenderCushionFollowsTheLargestRequest) {
    Stereo s(jv_stereo_create(48000, 480, 4096));
    jv_stereo_enable_deadline_recovery(s.get());
    jv_stereo_enable_render_cushion(s.get());
    EXPECT_FALSE(jv_stereo_has_render_cushion(s.get()));
    push(s.get(), 0, 1500, 0.5f);
    // About 1,244 frames remain, more than the largest request so far, so the cushion is there.
    render(s.get(), 256);
    EXPECT_EQ(jv_stereo_maximum_render_frames(s.get()), 256u);
    EXPECT_TRUE(jv_stereo_has_render_cushion(s.get()));
    // A larger request raises the requirement to 1,024 while it also uses up the buffer, so the
    // cushion is lost although no frame is missing yet.
    render(s.get(), 1024);
    EXPECT_EQ(jv_stereo_maximum_render_frames(s.get()), 1024u);
    EXPECT_FALSE(jv_stereo_has_render_cushion(s.get())) << "about 220 frames left for a 1,024-frame request";
}

} // namespace
