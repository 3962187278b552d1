/*
 * Pins down the bar geometry and the height motion of the spectrum. Levels passed to
 * SpectrumPathLayer::update become target heights, the heights become one path of capsules, and a
 * change of heights starts an animation whose curve SpectrumHeightMotion also computes in the
 * model. Because both sides use the same curve, an interrupted motion can continue from the
 * heights on screen. Times are passed in as plain seconds, so no clock is needed.
 */
#include "Shared/Presentation/SpectrumPathLayer.h"

#include <gtest/gtest.h>

#include "Platform/Graphics/Transaction.h"

namespace jorvale {
namespace {

using namespace graphics;

TEST(SpectrumHeightMotionTest, ProgressFollowsTheEaseOutCurveOver90Milliseconds) {
    EXPECT_EQ(SpectrumHeightMotion::progress(0), 0);
    // Negative elapsed time counts as not started, and anything past 0.09 s as finished, so the
    // result stays between 0 and 1.
    EXPECT_EQ(SpectrumHeightMotion::progress(-0.01), 0);
    EXPECT_EQ(SpectrumHeightMotion::progress(0.09), 1);
    EXPECT_EQ(SpectrumHeightMotion::progress(0.5), 1);
    double previous = 0;
    for (int i = 1; i < 90; ++i) {
        const double elapsed = i * 0.001;
        const double p = SpectrumHeightMotion::progress(elapsed);
        EXPECT_GE(p, previous) << "monotonic at " << elapsed;
        // The same curve the compositor runs: what the model computes is what is on screen.
        EXPECT_NEAR(p, TimingCurve::easeOut().progress(elapsed / 0.09), 2e-4) << elapsed;
        previous = p;
    }
}

TEST(SpectrumHeightMotionTest, AnimationFactoryMakesTheSharedTemplate) {
    const BasicAnimation a = SpectrumHeightMotion::animation("bounds.size.height", 45);
    EXPECT_EQ(a.keyPath, "bounds.size.height");
    EXPECT_EQ(a.duration, 0.09);
    EXPECT_EQ(a.timing, (TimingCurve{0, 0, 0.58, 1}));
    // The 45 passed as the rate shows up as the upper values of the range, above a lower bound of
    // 30.
    EXPECT_EQ(a.preferredFrameRateRange, (FrameRateRange{30, 45, 45}));
    // Backwards fill shows the starting value until the begin time, so the target does not appear
    // early.
    EXPECT_EQ(a.fillMode, FillMode::backwards);
}

TEST(SpectrumPathLayerTest, PathIsTenCapsulesInTheDesignSquare) {
    EXPECT_TRUE(SpectrumPathLayer::path({}).isEmpty());
    // One height gives the first of ten capsules. Centres lie 10.4 apart around 58, the middle of
    // the 116 square, so this one is at 58 - 46.8 = 11.2. It is 6 wide and reaches from 35.5 to
    // 80.5 for a height of 45.
    const Path one = SpectrumPathLayer::path({45});
    ASSERT_EQ(one.elements().size(), 8u);
    const Rect box = one.boundingBoxOfPoints();
    EXPECT_NEAR(box.minX(), 58 - 4.5 * 10.4 - 3, 1e-9);
    EXPECT_NEAR(box.maxX(), 58 - 4.5 * 10.4 + 3, 1e-9);
    EXPECT_NEAR(box.minY(), 58 - 22.5, 1e-9);
    EXPECT_NEAR(box.maxY(), 58 + 22.5, 1e-9);
    EXPECT_NEAR(std::get<Path::MoveTo>(one.elements()[0]).to.x, 11.2, 1e-12);
    EXPECT_EQ(std::get<Path::MoveTo>(one.elements()[0]).to.y, 35.5);
    // The first corner runs from the top centre (11.2, 35.5) one radius of 3 across and down, to
    // (14.2, 38.5). The control offset of 1.65685 is 3 times 0.55228, the usual factor for drawing
    // a quarter circle with a cubic curve.
    const auto& corner = std::get<Path::CurveTo>(one.elements()[1]);
    EXPECT_NEAR(corner.to.x, 14.2, 1e-12);
    EXPECT_EQ(corner.to.y, 38.5);
    EXPECT_NEAR(corner.control1.x, 11.2 + 1.6568542494923806, 1e-12);
    // The tenth centre is 58 + 46.8 = 104.8, which mirrors the first one.
    const Rect last = SpectrumPathLayer::path(std::vector<double>(10, 6)).boundingBoxOfPoints();
    EXPECT_NEAR(last.maxX(), 104.8 + 3, 1e-9);
}

TEST(SpectrumPathLayerTest, InterpolatesHeightsOnScreen) {
    const std::vector<double> origin(10, 6), target(10, 45);
    // An empty origin means there is no motion to follow, so the target is returned even at an
    // early time.
    EXPECT_EQ(SpectrumPathLayer::interpolate({}, target, 0.01), target);
    EXPECT_EQ(SpectrumPathLayer::interpolate(origin, target, 0.09), target);
    EXPECT_EQ(SpectrumPathLayer::interpolate(origin, target, 1), target);
    EXPECT_EQ(SpectrumPathLayer::interpolate(origin, target, -0.02), origin);
    const auto mid = SpectrumPathLayer::interpolate(origin, target, 0.03);
    // 39 is the distance from the lowest height, 6, to the highest, 45.
    EXPECT_DOUBLE_EQ(mid[3], 6 + 39 * SpectrumHeightMotion::progress(0.03));
}

TEST(SpectrumPathLayerTest, FirstUpdateAppearsWithoutMotionAndLevelsMapToHeights) {
    SpectrumPathLayer p;
    EXPECT_TRUE(p.layer.isHidden());
    EXPECT_EQ(p.target, std::vector<double>(10, 6));
    std::vector<float> levels{1, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};  // twelve: the last two are ignored
    p.update(levels, Rect(0, 0, 232, 232), 2, Color::sRGB(0, 0, 1), std::nullopt, 5);
    EXPECT_FALSE(p.layer.isHidden());
    EXPECT_EQ(p.target[0], 45);
    // A level maps linearly to 6 + 39 * level, so 0.5 gives 25.5 and silence still leaves a circle
    // of 6.
    EXPECT_EQ(p.target[1], 6 + 39 * 0.5);
    EXPECT_EQ(p.target[9], 6);
    EXPECT_EQ(p.layer.path(), SpectrumPathLayer::path(p.target));
    // The layer sits at the centre of the rectangle it is given, here 232 / 2.
    EXPECT_EQ(p.layer.position(), (Point{116, 116}));
    EXPECT_EQ(p.layer.affineTransform(), AffineTransform::scale(2, 2));
    EXPECT_EQ(p.layer.animation(SpectrumPathLayer::kAnimationKey), nullptr) << "no entering heights: no motion";
    EXPECT_TRUE(p.origin.empty());

    SpectrumPathLayer empty;
    empty.update({}, Rect(0, 0, 116, 116), 1, Color::sRGB(0, 0, 1), std::nullopt, 0);
    EXPECT_EQ(empty.target, std::vector<double>(10, 6)) << "no levels: ten circles";
}

TEST(SpectrumPathLayerTest, EnteringHeightsAnimateAndRepeatedUpdatesTouchNothing) {
    SpectrumPathLayer p;
    const std::vector<double> entering(10, 20);
    const std::vector<float> levels(10, 1.0f);
    // The entering heights of 20 differ from the target of 45, so even the first update has
    // something to animate from.
    p.update(levels, Rect(0, 0, 116, 116), 1, Color::sRGB(0, 0, 1), entering, 3);
    const BasicAnimation* a = p.layer.animation(SpectrumPathLayer::kAnimationKey);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->beginTime, 3);
    EXPECT_EQ(std::get<Path>(*a->fromValue), SpectrumPathLayer::path(entering));
    EXPECT_EQ(std::get<Path>(*a->toValue), SpectrumPathLayer::path(std::vector<double>(10, 45)));
    EXPECT_EQ(p.origin, entering);
    EXPECT_EQ(p.motionStart, 3);

    const auto changes = p.layer.changeCount();
    // The counter is static and may have moved before this test, so only its change is compared.
    const auto transactions = Transaction::openedCount();
    // This falls 0.01 s into the motion. Equal inputs must not restart it, or frequent updates
    // would keep the bars from arriving.
    p.update(levels, Rect(0, 0, 116, 116), 1, Color::sRGB(0, 0, 1), std::nullopt, 3.01);
    EXPECT_EQ(p.layer.changeCount(), changes) << "nothing changed";
    EXPECT_EQ(Transaction::openedCount(), transactions) << "no transaction opened";
}

TEST(SpectrumPathLayerTest, PlacementAloneStartsNoMotionAndRetargetingStartsFromScreen) {
    SpectrumPathLayer p;
    p.update(std::vector<float>(10, 0.0f), Rect(0, 0, 116, 116), 1, Color::sRGB(0, 0, 1), std::nullopt, 0);
    // Rectangle, scale and colour change while the heights stay at 6, so the layer is placed anew
    // without an animation.
    p.update(std::vector<float>(10, 0.0f), Rect(10, 10, 116, 116), 1.5, Color::sRGB(1, 0, 0), std::nullopt, 0.01);
    EXPECT_EQ(p.layer.animation(SpectrumPathLayer::kAnimationKey), nullptr);
    EXPECT_EQ(p.layer.position(), (Point{68, 68}));
    EXPECT_EQ(p.layer.fillColor(), Color::sRGB(1, 0, 0));

    p.update(std::vector<float>(10, 1.0f), Rect(10, 10, 116, 116), 1.5, Color::sRGB(1, 0, 0), std::nullopt, 1.0);
    ASSERT_EQ(p.origin, std::vector<double>(10, 6));
    // 0.03 s into that motion the heights change again: the next motion starts from the screen.
    p.update(std::vector<float>(10, 0.5f), Rect(10, 10, 116, 116), 1.5, Color::sRGB(1, 0, 0), std::nullopt, 1.03);
    // After 0.03 s of the motion from 6 to 45 the bars stand at about 25. Starting the next motion
    // from 6 or from 45 would make them jump.
    const double shown = 6 + 39 * SpectrumHeightMotion::progress(0.03);
    ASSERT_EQ(p.origin.size(), 10u);
    EXPECT_NEAR(p.origin[0], shown, 1e-9);
    EXPECT_EQ(p.motionStart, 1.03);
    EXPECT_EQ(std::get<Path>(*p.layer.animation(SpectrumPathLayer::kAnimationKey)->fromValue),
              SpectrumPathLayer::path(p.origin));

    // Both records of a motion go together: the origin in the model and the animation on the
    // layer.
    p.stopMotion();
    EXPECT_TRUE(p.origin.empty());
    EXPECT_EQ(p.layer.animation(SpectrumPathLayer::kAnimationKey), nullptr);
}

} // namespace
} // namespace jorvale
