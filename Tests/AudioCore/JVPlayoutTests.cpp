#include "AudioCore/JVPlayout.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct PlayoutDeleter {
    void operator()(JVPlayout* p) const { jv_playout_destroy(p); }
};
using Playout = std::unique_ptr<JVPlayout, PlayoutDeleter>;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kTarget = 14400;

Playout make(std::uint32_t rate = kRate, std::uint32_t target = kTarget) {
    return Playout(jv_playout_create(rate, target));
}

void pushConstant(JVPlayout* p, std::uint64_t first, std::uint32_t count, float value) {
    std::vector<float> s(count, value);
    jv_playout_push(p, first, s.data(), count);
}

std::vector<float> render(JVPlayout* p, std::uint32_t frames) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames), 42.0f);
    jv_playout_render(p, out.data(), frames);
    return out;
}

void expectIdentity(const JVPlayout* p) {
    EXPECT_EQ(jv_playout_rendered(p), jv_playout_waiting(p) + jv_playout_original(p) + jv_playout_missing(p));
}

TEST(JVPlayoutTests, SlotCountTable) {
    struct Case {
        std::uint32_t rate, target, slots;
    };
    const Case cases[] = {
        {48000, 14400, 65536}, {44100, 13230, 65536}, {8000, 2400, 8192}, {192000, 57600, 131072}, {1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, target " << c.target);
        Playout p = make(c.rate, c.target);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(jv_playout_slot_count(p.get()), c.slots);
    }
    EXPECT_EQ(jv_playout_create(0, 10), nullptr);
}

TEST(JVPlayoutTests, PrebuffersUntilTheTargetThenStartsAtPositionZeroWithoutCorrection) {
    Playout p = make();
    std::vector<float> ramp(kTarget);
    for (std::uint32_t i = 0; i < kTarget; ++i) ramp[i] = static_cast<float>(i) / 65536.0f;
    jv_playout_push(p.get(), 0, ramp.data(), kTarget - 1);
    auto silent = render(p.get(), 512);
    for (float v : silent) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(jv_playout_waiting(p.get()), 512u);

    jv_playout_push(p.get(), kTarget - 1, ramp.data() + kTarget - 1, 1);
    auto out = render(p.get(), 512);
    EXPECT_EQ(jv_playout_correction(p.get()), 0.0);
    for (std::uint32_t i = 0; i < 512; ++i) {
        ASSERT_EQ(out[2 * i], ramp[i]) << i;
        ASSERT_EQ(out[2 * i + 1], ramp[i]);
    }
    EXPECT_EQ(jv_playout_original(p.get()), 512u);
    EXPECT_EQ(jv_playout_missing(p.get()), 0u);
    expectIdentity(p.get());
}

TEST(JVPlayoutTests, LargeFirstPositionStartsAtOnceTargetBehindTheHead) {
    Playout p = make();
    const std::uint64_t first = 1'000'000;
    pushConstant(p.get(), first, 1000, 0.5f);
    render(p.get(), 100); // head − target lies before the first pushed sample: missing, not waiting
    EXPECT_EQ(jv_playout_waiting(p.get()), 0u);
    EXPECT_EQ(jv_playout_missing(p.get()), 100u);
    EXPECT_EQ(jv_playout_longest_gap(p.get()), 0u) << "no gap counted before the first audio";
    expectIdentity(p.get());
}

TEST(JVPlayoutTests, SingleHoleRendersARampTowardTheNextSample) {
    Playout r = make();
    pushConstant(r.get(), 0, kTarget, 0.8f);
    pushConstant(r.get(), kTarget + 1, 1000, 0.8f); // hole at kTarget; head = kTarget + 1001
    // Starts at 1001; correction = (kTarget − kTarget)/… = 0, so positions are integral.
    auto out = render(r.get(), kTarget); // positions 1001 … kTarget + 1000
    std::uint32_t holeFrame = kTarget - 1001;
    EXPECT_EQ(out[2 * holeFrame], 0.0f) << "frac 0: the ramp starts from silence";
    EXPECT_EQ(out[2 * (holeFrame - 1)], 0.8f) << "the sample before the hole has no next: held";
    EXPECT_EQ(jv_playout_missing(r.get()), 1u);
    EXPECT_EQ(jv_playout_longest_gap(r.get()), 1u);
    expectIdentity(r.get());
}

// While the rate is corrected, positions fall between samples and each output lies on the line from the
// sample at the position toward the next one. Sample p carries the value p − 4,800, so a rendered value is
// its position − 4,800.
TEST(JVPlayoutTests, CorrectedPlaybackInterpolatesTowardTheNextSample) {
    Playout p = make();
    std::vector<float> ramp(kTarget + 9'600);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) - 4'800.0f;
    jv_playout_push(p.get(), 0, ramp.data(), kTarget + 4'800);
    render(p.get(), 1);  // starts target behind the head, at 4,800: no correction yet
    jv_playout_push(p.get(), kTarget + 4'800, ramp.data() + kTarget + 4'800, 4'800);
    auto out = render(p.get(), 200);  // buffered target + 4,799: the largest speed-up
    const double step = 1.0 + jv_playout_correction(p.get());
    ASSERT_DOUBLE_EQ(step, 1.001);
    for (std::uint32_t k = 0; k < 200; ++k) {
        ASSERT_NEAR(out[2 * k], 1.0 + k * step, 1e-4) << "frame " << k;
        ASSERT_EQ(out[2 * k + 1], out[2 * k]);
    }
    EXPECT_EQ(jv_playout_missing(p.get()), 0u);
}

TEST(JVPlayoutTests, UnderrunRendersSilenceAndWaitsForAFullTargetBeyondTheOldHead) {
    Playout p = make();
    pushConstant(p.get(), 0, kTarget, 0.25f);
    render(p.get(), kTarget - 100); // 100 left
    auto out = render(p.get(), 512);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(jv_playout_rebuffers(p.get()), 1u);
    const std::uint64_t headAtUnderrun = kTarget;

    pushConstant(p.get(), headAtUnderrun, kTarget - 1, 0.25f);
    render(p.get(), 512);
    EXPECT_EQ(jv_playout_rebuffers(p.get()), 1u);
    std::uint64_t waiting = jv_playout_waiting(p.get());
    EXPECT_EQ(waiting, 1024u);

    pushConstant(p.get(), headAtUnderrun + kTarget - 1, 1, 0.25f);
    out = render(p.get(), 512);
    EXPECT_EQ(jv_playout_waiting(p.get()), waiting) << "playing again";
    EXPECT_EQ(out[0], 0.25f);
    expectIdentity(p.get());
}

TEST(JVPlayoutTests, RenderOfExactlyTheBufferedFramesStillPlays) {
    Playout p = make(48000, 512);
    pushConstant(p.get(), 0, 512, 0.5f);
    render(p.get(), 512);
    EXPECT_EQ(jv_playout_rebuffers(p.get()), 0u);
    EXPECT_EQ(jv_playout_original(p.get()), 512u);
}

TEST(JVPlayoutTests, BacklogBeyondAQuarterSecondJumpsToTheTargetWithFullCorrection) {
    Playout p = make();
    const std::uint32_t backlog = kTarget + kRate / 4 + 1;
    pushConstant(p.get(), 0, kTarget, 0.5f);
    render(p.get(), 1); // starts at 0, position 1
    pushConstant(p.get(), kTarget, backlog, 0.5f); // head = kTarget + backlog, buffered = backlog + kTarget − 1
    render(p.get(), 0);
    EXPECT_DOUBLE_EQ(jv_playout_correction(p.get()), 0.001);
    // After the jump, the next render plays target behind the head: enough for kTarget frames, no more.
    std::uint64_t rebuffers = jv_playout_rebuffers(p.get());
    render(p.get(), kTarget - 100);
    EXPECT_EQ(jv_playout_rebuffers(p.get()), rebuffers);
    EXPECT_EQ(jv_playout_missing(p.get()), 0u);
}

// The jump threshold itself: a backlog of target + rate / 4 keeps the position, one frame more jumps to
// head − target. Sample p carries the value p, so the rendered value shows where playback is.
TEST(JVPlayoutTests, BacklogJumpThresholdTable) {
    struct Case {
        std::uint32_t excess; // buffered − (target + rate / 4) at the render
        float played;         // the value rendered next
    };
    const std::uint64_t jumpedTo = kTarget + kRate / 4 + 2 - kTarget;
    const Case cases[] = {{0, 1.0f}, {1, static_cast<float>(jumpedTo)}};
    for (const Case& c : cases) {
        Playout p = make();
        const std::uint64_t head = 1 + kTarget + kRate / 4 + c.excess; // position is 1 after the first render
        std::vector<float> ramp(head);
        for (std::uint64_t i = 0; i < head; ++i) ramp[i] = static_cast<float>(i);
        jv_playout_push(p.get(), 0, ramp.data(), kTarget);
        render(p.get(), 1);
        jv_playout_push(p.get(), kTarget, ramp.data() + kTarget, static_cast<std::uint32_t>(head - kTarget));
        auto out = render(p.get(), 1);
        EXPECT_EQ(out[0], c.played) << "excess " << c.excess;
        EXPECT_DOUBLE_EQ(jv_playout_correction(p.get()), 0.001);
    }
}

TEST(JVPlayoutTests, ShortfallGivesNegativeCorrectionWithinTheLimit) {
    Playout p = make();
    pushConstant(p.get(), 0, kTarget, 0.5f);
    render(p.get(), 4800); // buffered 9,600: shortfall 4,800 frames, beyond rate / 100
    render(p.get(), 10);
    EXPECT_DOUBLE_EQ(jv_playout_correction(p.get()), -0.001);
}

TEST(JVPlayoutTests, SampleBehindTheRenderPositionIsLateAndNotStored) {
    Playout p = make(48000, 100);
    pushConstant(p.get(), 0, 100, 0.5f);
    render(p.get(), 50);
    pushConstant(p.get(), 10, 5, 0.9f);
    EXPECT_EQ(jv_playout_late(p.get()), 5u);
    pushConstant(p.get(), 0, 0, 0.0f); // count 0 only moves the head (here: not at all)
    EXPECT_EQ(jv_playout_late(p.get()), 5u);
}

TEST(JVPlayoutTests, ZeroFrameRenderWhilePlayingOnlyRepublishes) {
    Playout p = make(48000, 100);
    pushConstant(p.get(), 0, 300, 0.5f);
    render(p.get(), 10);
    std::uint64_t rendered = jv_playout_rendered(p.get());
    jv_playout_render(p.get(), nullptr, 0);
    EXPECT_EQ(jv_playout_rendered(p.get()), rendered);
    EXPECT_EQ(jv_playout_rebuffers(p.get()), 0u);
    EXPECT_EQ(jv_playout_correction(p.get()), (90.0 - 100.0) / 480000.0) << "buffered 90 against a target of 100";
}

TEST(JVPlayoutTests, NullArgumentsAreIgnored) {
    jv_playout_push(nullptr, 0, nullptr, 5);
    jv_playout_render(nullptr, nullptr, 5);
    jv_playout_destroy(nullptr);
    EXPECT_EQ(jv_playout_rendered(nullptr), 0u);
    Playout p = make(48000, 100);
    jv_playout_push(p.get(), 0, nullptr, 5);
    jv_playout_render(p.get(), nullptr, 5);
    EXPECT_EQ(jv_playout_rendered(p.get()), 0u);
}

// Sender and device on one clock, over 60 s of device time (counted in frames, no clock): 10 ms
// packets arrive as they are complete and the device renders 512-frame cycles. The correction starts
// off zero (the render position starts a target behind a fresh packet, at the top of the buffer's
// saw-tooth) and is worked off over the 10 s horizon; it does not drift: over the last 10 s its mean
// is within 20 ppm of zero.
TEST(JVPlayoutTests, OnOneClockTheCorrectionSettlesAtZeroAndDoesNotDrift) {
    constexpr std::uint32_t kPacket = 480;
    constexpr std::uint32_t kCycle = 512;
    constexpr std::uint64_t kEnd = 60ull * kRate;
    constexpr std::uint64_t kLastTen = kEnd - 10ull * kRate;
    Playout p = make();
    std::vector<float> out(2 * kCycle);
    std::uint64_t pushed = 0;
    std::uint64_t nextRender = kCycle;
    double sum = 0;
    int renders = 0;
    while (nextRender < kEnd) {
        if (pushed + kPacket <= nextRender) {
            pushConstant(p.get(), pushed, kPacket, 0.25f);
            pushed += kPacket;
            continue;
        }
        jv_playout_render(p.get(), out.data(), kCycle);
        if (nextRender >= kLastTen) {
            sum += jv_playout_correction(p.get());
            ++renders;
        }
        nextRender += kCycle;
    }
    EXPECT_NEAR(sum / renders, 0.0, 20e-6);
    EXPECT_EQ(jv_playout_rebuffers(p.get()), 0u);
    EXPECT_EQ(jv_playout_missing(p.get()), 0u);
}

} // namespace
