/*
 * Runs a WaveformDisplayView on scripted sound levels and a hand-set clock, then checks each frame
 * it draws. Composition feeds a source and levels, moves the clock and draws synchronously; the
 * tests then read the view's model (marks, smoothed levels, fade and tint state) and its layers
 * (bars, path, animations) and compare the two. Time starts at 100, so a draw at 100.045 is 45 ms
 * after the first frame. Most tests are a sequence in which each frame depends on the ones before,
 * so draws cannot be reordered freely.
 */
#include "Shared/Presentation/WaveformDisplayView.h"

#include <cmath>

#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

#include "Platform/Graphics/Transaction.h"
#include "Tests/Presentation/SpectrumTestSupport.h"

namespace jorvale {
namespace {

using namespace graphics;
using testing::FakeSpectrumFeed;
using testing::SpectrumHarness;
using testing::testSettings;
using Source = AudioSpectrumSource;

// Equals 3p² − 2p³ for p from 0 to 1: flat at both ends and exactly 0.5 at p = 0.5. The input is
// not clamped, so callers must pass a fraction within that range.
double smoothstep(double p) { return (3 - 2 * p) * p * p; }

// Ten different levels, so a bar that took its neighbour's level would show a wrong height.
std::vector<float> ramp() { return {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}; }

// A 116 × 116 view (scale 1, centre 58, 58) on a fake feed, configured visible.
struct Composition {
    // The feed must be filled before configure, because configuring draws the first frame straight
    // away from whatever the feed holds.
    explicit Composition(bool compositor = false, bool path = false, bool tint = false, bool reduceMotion = false,
                         Source source = Source::quiet, std::vector<float> levels = {}) {
        feed->set(source, std::move(levels));
        view = std::make_unique<WaveformDisplayView>(harness.dependencies(compositor, path, tint));
        view->resize(116, 116);
        view->configure(feed, testSettings(true, reduceMotion));
    }
    // The clock and the draw get the same instant, so code that reads either one sees the same
    // time. Leaving out the levels passes an empty list, which counts as ten zeros.
    void at(double t, Source source, std::vector<float> levels = {}) {
        feed->set(source, std::move(levels));
        harness.clock.set(t);
        view->draw(t);
    }
    double height(std::size_t i) const { return view->marks()[i].size.height; }

    // Members are destroyed in reverse order, so the view goes first, while the feed and the
    // harness it was built from still exist.
    SpectrumHarness harness;
    std::shared_ptr<FakeSpectrumFeed> feed = std::make_shared<FakeSpectrumFeed>();
    std::unique_ptr<WaveformDisplayView> view;
};

void expectColour(const ColorComponents& actual, const ColorComponents& expected, const char* what = "") {
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(actual[j], expected[j], 1e-9) << what << " component " << j;
}

// Red, green, blue, alpha. These have to match the colours that testSettings configures; mint and
// lilac are the two pulse colours of the quiet dots.
const ColorComponents kMic{0, 0, 1, 1}, kSpeaker{1, 0, 0, 1}, kQuiet{0.5, 0.5, 0.5, 1}, kMint{0, 1, 0, 1}, kLilac{1, 0, 1, 1};

TEST(SpectrumCompositionTest, FirstVoiceFrameShowsBarsAtOnce) {
    Composition c(false, false, false, false, Source::microphone, ramp());
    const auto& v = *c.view;
    ASSERT_EQ(v.drawCount(), 1u) << "configuring a visible view draws its first frame at once";
    EXPECT_EQ(v.transitionStart(), std::nullopt) << "no cross-fade on a first frame";
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto& m = v.marks()[i];
        // Bars are 10.4 apart and centred between bars 4 and 5: bar 0 sits at 58 − 46.8 = 11.2 and
        // bar 9 at 104.8.
        EXPECT_NEAR(m.center.x, 58 + (static_cast<double>(i) - 4.5) * 10.4, 1e-9);
        EXPECT_EQ(m.center.y, 58);
        EXPECT_EQ(m.size.width, 6);
        // A level of 0 gives the minimum height of 6 and a level of 1 gives 45. The tolerance
        // allows for the levels being floats.
        EXPECT_NEAR(m.size.height, 6 + 39 * ramp()[i], 1e-5) << "not smoothed";
        EXPECT_EQ(m.opacity, 1);
        EXPECT_EQ(m.color, kMic);
        // The size lives in the bounds, whose origin stays at 0, and the place lives in the
        // position, which is the bar's centre.
        EXPECT_EQ(v.bars()[i].bounds(), Rect(0, 0, m.size.width, m.size.height));
        EXPECT_EQ(v.bars()[i].cornerRadius(), 3) << "capsules";
        EXPECT_EQ(v.bars()[i].position(), m.center);
    }
}

TEST(SpectrumCompositionTest, MissingLevelsAreZeroAndLevelsSmoothWithA45MillisecondConstant) {
    Composition c(false, false, false, false, Source::speaker, {0.5f, 0.5f});
    EXPECT_EQ(c.height(0), 6 + 39 * 0.5);
    EXPECT_EQ(c.height(2), 6) << "fewer than ten levels: the rest are 0";
    EXPECT_EQ(c.view->marks()[0].color, kSpeaker);
    // Exactly one time constant after the first frame, so each level covers 1 − 1/e, about 0.632,
    // of its way to 1: bar 0 goes from 0.5 to about 0.816, bar 5 from 0 to 0.632.
    c.at(100.045, Source::speaker, std::vector<float>(10, 1.0f));
    const double alpha = 1 - std::exp(-1.0);
    EXPECT_NEAR(c.view->smoothed()[0], 0.5 + 0.5 * alpha, 1e-6);
    EXPECT_NEAR(c.view->smoothed()[5], alpha, 1e-6);
    EXPECT_EQ(c.view->renderRate(), 60) << "bars drawn directly run at 60";
}

TEST(SpectrumCompositionTest, QuietDotsBreatheLeftToRight) {
    Composition c;  // quiet from the start: phase starts at 100
    // The ten marks form five pairs when quiet. The even mark of pair k is its visible dot; the
    // odd one has opacity 0.
    auto pairColor = [&](std::size_t k) { return c.view->marks()[2 * k].color; };
    c.at(100.24, Source::quiet);
    expectColour(pairColor(0), kMint, "pair 0 peaks at 0.24 s");
    EXPECT_EQ(pairColor(4), kQuiet);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(c.view->marks()[i].opacity, i % 2 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(c.view->marks()[i].size, (Size{11, 11}));
    }
    // Dot k is centred at 58 + (k − 2) × 20, so mark 4 (pair 2) is in the middle and mark 8 (pair
    // 4) is 40 to the right.
    EXPECT_NEAR(c.view->marks()[4].center.x, 58, 1e-9);
    EXPECT_NEAR(c.view->marks()[8].center.x, 98, 1e-9);
    c.at(100.24 + 0.36 * 2 + 0.08, Source::quiet);  // pair 2, 0.08 s past its peak: half way to lilac
    const double weight = 1 - 0.08 / 0.29;
    const ColorComponents expected = mix(kQuiet, mix(kMint, kLilac, 0.5), weight);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(pairColor(2)[j], expected[j], 1e-9);
    // Instants where the pulse differs from the quiet colour: rising in mint, turning to lilac, gone.
    struct Row {
        double phase;
        std::size_t pair;
        ColorComponents colour;
    };
    // Pair k peaks at 0.24 + 0.36k seconds. Its weight falls linearly to 0 over 0.29 s on either
    // side, and after the peak mint turns to lilac within 0.16 s, so 0.04 s past gives a quarter.
    // At 0.30 s past, the pulse is over. In the last row the pair is quiet although its next peak
    // is 0.25 s away: the pulse is not carried back over the end of the period.
    const Row rows[] = {
        {0.60 - 0.10, 1, mix(kQuiet, kMint, 1 - 0.10 / 0.29)},
        {0.96 + 0.04, 2, mix(kQuiet, mix(kMint, kLilac, 0.25), 1 - 0.04 / 0.29)},
        {1.32 + 0.30, 3, kQuiet},
        {1.68 + 0.20, 4, mix(kQuiet, kLilac, 1 - 0.20 / 0.29)},
        {1.99, 0, kQuiet},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.phase);
        // 104 is two whole 2 s periods after the start at 100, so the phase of the frame is
        // exactly row.phase.
        c.at(104 + row.phase, Source::quiet);
        expectColour(pairColor(row.pair), row.colour);
    }
    // This is earlier than the last row's 105.99, which works because the colour depends on the
    // time since the quiet start and not on the frame before.
    c.at(102.24, Source::quiet);  // the next period
    expectColour(pairColor(0), kMint);
    EXPECT_EQ(c.view->renderRate(), 30);
}

TEST(SpectrumCompositionTest, QuietToVoiceCrossFadesOver220Milliseconds) {
    Composition c;
    c.at(101.0, Source::microphone, std::vector<float>(10, 1.0f));
    EXPECT_EQ(c.view->transitionStart(), 101.0);
    // Smoothed levels restart from 0, so the target bars are short at first.
    const float alpha = 1.0f - std::exp(-1.0f / 0.045f * 0.11f);
    c.at(101.11, Source::microphone, std::vector<float>(10, 1.0f));
    // 0.11 s of 0.22 s is half way, where the eased value is also 0.5.
    const double e = smoothstep(0.5);
    EXPECT_NEAR(c.view->marks()[1].opacity, e, 1e-6) << "odd dots fade into bars";
    const float smoothed = c.view->smoothed()[1];
    // A lower bound only: 0.11 s of smoothing from 0 gives about 0.913. The height check below
    // uses the level actually reached.
    EXPECT_GT(smoothed, alpha * 0.99f);
    // The height goes from the dot's 11 to the bar's own height, which itself moves with the
    // smoothed level. With a level of 1 it would be 11 + (45 − 11) × 0.5 = 28.
    EXPECT_NEAR(c.height(1), 11 + ((6 + 39 * smoothed) - 11) * e, 1e-4);
    // Slightly past 0.22 s, so that rounding in the subtraction of the two times cannot leave the
    // fade running.
    c.at(101.2201, Source::microphone, std::vector<float>(10, 1.0f));
    EXPECT_EQ(c.view->transitionStart(), std::nullopt) << "the first frame at or after 0.22 s ends the fade";
    EXPECT_EQ(c.view->marks()[1].opacity, 1);
    EXPECT_EQ(c.view->marks()[1].color, kMic);
}

TEST(SpectrumCompositionTest, ReducedMotionHasNoFadesNoSmoothingAndStillDots) {
    // Compositor, path and tint are all asked for, to show that reduced motion overrides them.
    Composition c(true, true, true, true);
    EXPECT_EQ(c.view->marks()[0].color, kQuiet);
    // At this instant pair 0 would be fully mint if the dots were breathing.
    c.at(100.24, Source::quiet);
    EXPECT_EQ(c.view->marks()[0].color, kQuiet) << "no breathing";
    c.at(100.3, Source::microphone, ramp());
    EXPECT_EQ(c.view->transitionStart(), std::nullopt);
    EXPECT_NEAR(c.height(9), 6 + 39 * 0.9, 1e-5);
    EXPECT_FALSE(c.view->animatesSpectrumBounds()) << "no compositor or path modes";
    EXPECT_TRUE(c.view->spectrumPath()->layer.isHidden());
}

TEST(SpectrumCompositionTest, CompositorAnimatesHeightsAndFreezesThemAtWhatIsShown) {
    Composition c(true, false, false, false, Source::microphone, std::vector<float>(10, 0.0f));
    auto& v = *c.view;
    EXPECT_TRUE(v.animatesSpectrumBounds());
    // Half the rate of bars drawn directly, since the compositor fills in the frames between two
    // draws.
    EXPECT_EQ(v.renderRate(), 30);
    EXPECT_NE(std::find(c.harness.traces.begin(), c.harness.traces.end(),
                        "spectrum height-active preferredHz=60.0 view=" + v.clientID().uuidString() + " draws=0 analyses=7"),
              c.harness.traces.end());
    c.at(100.034, Source::microphone, std::vector<float>(10, 1.0f));
    // The pointer comes from the layer and is only read before the next draw, which removes the
    // animation.
    const BasicAnimation* a = v.bars()[0].animation(WaveformDisplayView::kBoundsKey);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::get<double>(*a->fromValue), 6);
    EXPECT_EQ(std::get<double>(*a->toValue), 45);
    EXPECT_EQ(a->beginTime, 100.034);
    EXPECT_EQ(v.bars()[0].bounds().height(), 45) << "the model holds the target";
    EXPECT_NEAR(c.height(0), 45, 1e-9) << "levels are used directly";

    // 45 ms into the motion the microphone stops: heights freeze at the screen, then cross-fade.
    c.at(100.079, Source::quiet);
    // 100.079 − 100.034 = 0.045 s into a motion from 6 to 45, a distance of 39.
    const double shown = 6 + 39 * SpectrumHeightMotion::progress(0.045);
    EXPECT_FALSE(v.animatesSpectrumBounds());
    EXPECT_EQ(v.bars()[0].animation(WaveformDisplayView::kBoundsKey), nullptr);
    // The compositor's curve and the model's four Newton steps agree to well below a point.
    EXPECT_NEAR(v.bars()[0].bounds().height(), shown, 0.01);
    EXPECT_EQ(c.height(0), v.bars()[0].bounds().height()) << "the fade starts from the frozen heights";
    // Frozen at the shown height, then smoothed towards the quiet frame's 0 over the 45 ms since.
    EXPECT_NEAR(v.smoothed()[0], (shown - 6) / 39 * std::exp(-1.0), 1e-3);
    EXPECT_EQ(v.transitionStart(), 100.079);
}

TEST(SpectrumCompositionTest, VoiceTintAnimatesColourAndRestartsFromTheColourShown) {
    Composition c(true, false, true, false, Source::microphone, ramp());
    c.at(100.034, Source::microphone, ramp());
    ASSERT_TRUE(c.view->animatesSpectrumBounds());
    c.at(100.068, Source::speaker, ramp());
    ASSERT_TRUE(c.view->tintMotion());
    EXPECT_EQ(c.view->tintMotion()->from, kMic);
    EXPECT_EQ(c.view->tintMotion()->to, kSpeaker);
    EXPECT_EQ(c.view->transitionStart(), std::nullopt) << "a tint switch is no look change";
    EXPECT_TRUE(c.view->animatesSpectrumBounds());
    const BasicAnimation* tint = c.view->bars()[3].animation(WaveformDisplayView::kTintKey);
    ASSERT_NE(tint, nullptr);
    EXPECT_EQ(tint->beginTime, 100.068);
    // Control points at one and two thirds make the curve's x equal to its parameter, so its y is
    // exactly 3p² − 2p³, the same easing the model uses.
    EXPECT_EQ(tint->timing, (TimingCurve{1.0 / 3, 0, 2.0 / 3, 1}));
    EXPECT_EQ(tint->keyPath, "backgroundColor");
    EXPECT_EQ(tint->duration, 0.22);
    EXPECT_EQ(tint->preferredFrameRateRange, (FrameRateRange{30, 60, 60}));
    EXPECT_EQ(tint->fillMode, FillMode::backwards);
    // What the compositor shows at chosen instants is the colour the model computes for them.
    for (const double t : {100.068, 100.118, 100.168, 100.25, 100.3}) {
        SCOPED_TRACE(t);
        // The instants run from the first moment to past the end at 100.288. There the animation
        // no longer applies, so the layer's own colour must already be the target.
        const auto shownAt = c.view->bars()[3].presentationAt(t);
        ASSERT_TRUE(shownAt.backgroundColor);
        expectColour(srgbComponents(*shownAt.backgroundColor), c.view->tintMotion()->color(t));
    }

    c.at(100.168, Source::microphone, ramp());
    // The switch back comes 0.1 s into the 0.22 s tint, when the colour is about 43 % of the way
    // to the speaker's. Starting from there instead of from an end colour avoids a visible jump.
    const ColorComponents shown = mix(kMic, kSpeaker, smoothstep(0.1 / 0.22));
    ASSERT_TRUE(c.view->tintMotion());
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(c.view->tintMotion()->from[j], shown[j], 1e-9);
    // The model-side colour equals the compositor's curve.
    EXPECT_NEAR((TimingCurve{1.0 / 3, 0, 2.0 / 3, 1}.progress(0.4)), smoothstep(0.4), 1e-6);

    c.at(100.2, Source::quiet);
    EXPECT_FALSE(c.view->tintMotion()) << "going quiet freezes the tint";
    EXPECT_EQ(c.view->bars()[3].animation(WaveformDisplayView::kTintKey), nullptr);
}

TEST(SpectrumCompositionTest, SwitchingDirectionWithoutTintFreezesAndCrossFades) {
    Composition c(true, false, false, false, Source::microphone, std::vector<float>(10, 1.0f));
    c.at(100.034, Source::microphone, std::vector<float>(10, 1.0f));
    c.at(100.068, Source::speaker, std::vector<float>(10, 1.0f));
    // With no tint motion available, a change of source counts as a change of look and starts a
    // cross-fade.
    EXPECT_EQ(c.view->transitionStart(), 100.068);
    EXPECT_FALSE(c.view->animatesSpectrumBounds());
    EXPECT_EQ(c.view->renderRate(), 60) << "bars are set directly during the fade";
    // The frame that starts the fade also smooths over the 34 ms since the last one, so the level
    // is already about 0.53.
    EXPECT_NEAR(c.view->smoothed()[0], 1 - std::exp(-0.034 / 0.045), 1e-5) << "levels restart from 0";
    c.at(100.3, Source::speaker, std::vector<float>(10, 1.0f));
    EXPECT_TRUE(c.view->animatesSpectrumBounds()) << "the compositor resumes after the fade";
    EXPECT_EQ(c.view->renderRate(), 30);
}

TEST(SpectrumCompositionTest, PathLayerTakesOverAndHandsBackWhatItShowed) {
    Composition c(true, true, false, false);
    c.at(101.0, Source::microphone, std::vector<float>(10, 1.0f));  // cross-fade from dots
    // The fade ended at 101.22. Only then may the path take over, because during the fade bars are
    // set one by one.
    c.at(101.3, Source::microphone, std::vector<float>(10, 1.0f));
    const SpectrumPathLayer& path = *c.view->spectrumPath();
    ASSERT_FALSE(path.layer.isHidden());
    // One path draws all ten bars, so the separate layers must be hidden or they would be drawn on
    // top of each other.
    for (const auto& bar : c.view->bars()) EXPECT_TRUE(bar.isHidden());
    ASSERT_EQ(path.origin.size(), 10u) << "the path starts from the bars' heights";
    for (std::size_t i = 0; i < 10; ++i) EXPECT_GE(path.origin[i], 6);
    EXPECT_NEAR(path.origin[0], c.height(0), 1e-9);
    EXPECT_EQ(path.layer.fillColor(), Color::sRGB(0, 0, 1, 1));

    c.at(101.33, Source::microphone, std::vector<float>(10, 0.0f));
    ASSERT_EQ(path.target, std::vector<double>(10, 6));
    // A copy, since path is a reference into the view and the next draw may change it.
    const auto origin = path.origin;
    c.at(101.36, Source::quiet);  // 30 ms into a motion towards 6
    const auto heights = SpectrumPathLayer::interpolate(origin, std::vector<double>(10, 6), 0.03);
    EXPECT_TRUE(path.layer.isHidden());
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_FALSE(c.view->bars()[i].isHidden());
        EXPECT_NEAR(c.view->bars()[i].bounds().height(), heights[i], 1e-9);
        EXPECT_EQ(c.view->bars()[i].cornerRadius(), 3);
        EXPECT_NEAR(c.view->bars()[i].position().x, 58 + (static_cast<double>(i) - 4.5) * 10.4, 1e-9);
        // The levels restart from the heights handed back, then smooth towards the quiet frame's 0.
        EXPECT_NEAR(c.view->smoothed()[i], (heights[i] - 6) / 39 * std::exp(-0.03 / 0.045), 1e-5);
    }
    // The source is already quiet, but the fade has to begin with what was on screen.
    EXPECT_EQ(c.view->marks()[0].color, kMic) << "in the path's colour";
    EXPECT_EQ(c.view->transitionStart(), 101.36);
}

TEST(SpectrumCompositionTest, IdenticalFramesChangeNoLayerAndUnconfiguredDrawsNothing) {
    Composition c(true, false, false, false, Source::microphone, ramp());
    c.at(100.034, Source::microphone, ramp());
    std::uint64_t before = 0;
    for (const auto& bar : c.view->bars()) before += bar.changeCount();
    // The count is shared by all views, so only the difference across the one draw means anything.
    const auto transactions = Transaction::openedCount();
    c.at(100.068, Source::microphone, ramp());
    std::uint64_t after = 0;
    for (const auto& bar : c.view->bars()) after += bar.changeCount();
    EXPECT_EQ(after, before);
    EXPECT_EQ(Transaction::openedCount(), transactions);

    SpectrumHarness harness;
    WaveformDisplayView bare(harness.dependencies());
    bare.resize(116, 116);
    bare.draw(1);
    EXPECT_EQ(bare.drawCount(), 0u);
    EXPECT_EQ(bare.marks()[0], WaveformDisplayView::Mark{});
}

TEST(SpectrumCompositionTest, ChangesAreMadeWithActionsDisabled) {
    // Read before the view exists, so that changes made while it is set up are covered too.
    const auto loose = Transaction::changesWithActionsCount();
    Composition c(true, false, true);
    c.at(101, Source::microphone, ramp());
    c.at(101.3, Source::microphone, ramp());
    c.at(101.33, Source::speaker, ramp());
    c.at(101.4, Source::quiet);
    EXPECT_EQ(Transaction::changesWithActionsCount(), loose);
}

TEST(SpectrumCompositionTest, RenderedFramesShowTheBarsInTheirColours) {
    Composition c(false, false, false, false, Source::speaker, std::vector<float>(10, 1.0f));
    // At scale 1 a pixel is a point. Bar 4 spans x 49.8 to 55.8 and y 35.5 to 80.5, so y = 78 is
    // inside and y = 83 outside; x = 58 lies in the gap before bar 5, which starts at 60.2.
    QImage image = c.view->renderedImage(1.0);
    // Bar 4 is centred at x = 58 − 5.2, 45 high around y = 58.
    EXPECT_EQ(image.pixelColor(53, 58), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(53, 58 + 20), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(53, 58 + 25).alpha(), 0) << "above the bar's end";
    EXPECT_EQ(image.pixelColor(58, 58).alpha(), 0) << "between bars";

    c.at(101.0, Source::quiet);
    c.at(101.11, Source::quiet);  // half way into the fade: odd bars at half opacity
    image = c.view->renderedImage(1.0);
    // x = 38 is where mark 2, the visible dot of pair 1, comes to rest. Even marks stay opaque
    // during the fade, while odd ones lose their opacity.
    const QColor odd = image.pixelColor(static_cast<int>(58 + (1 - 2) * 20), 58);
    EXPECT_GT(odd.alpha(), 200) << "the even dot of pair 1 is opaque";
}

} // namespace
} // namespace jorvale
