/*
 * Tests the layer model from the arithmetic up: timing curves turn elapsed time into progress,
 * animations interpolate values by it, and layers show the result in their presentation while the
 * model value stays put. Time comes from arguments or from a manual clock in the host context, so
 * nothing here waits. The host reaches sublayers through the tree, and it also decides whether a
 * change counts for the transaction counters. The last test paints a small tree into an image and
 * reads pixels back.
 */
#include <cmath>

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "Platform/Graphics/Animation.h"
#include "Platform/Graphics/Color.h"
#include "Platform/Graphics/Layer.h"
#include "Platform/Graphics/LayerRenderer.h"
#include "Platform/Graphics/MediaClock.h"
#include "Platform/Graphics/Path.h"
#include "Platform/Graphics/TimingCurve.h"
#include "Platform/Graphics/Transaction.h"
#include "Platform/Graphics/Transition.h"

namespace jorvale::graphics {
namespace {

TEST(TimingCurveTest, SolvesTheBezierForTime) {
    struct Row {
        TimingCurve curve;
        double u;
        double expected;
    };
    // Expected values: solve x(t) = u by bisection on the cubic, independently of the Newton path.
    auto reference = [](TimingCurve c, double u) {
        auto b = [](double t, double p1, double p2) {
            // The end points are fixed at 0 and 1, so the first Bezier term vanishes and the last
            // is plain t cubed.
            return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
        };
        double lo = 0, hi = 1;
        // Two hundred halvings go well past the precision of a double, so the reference adds no
        // error that matters at 1e-7.
        for (int i = 0; i < 200; ++i) {
            const double mid = (lo + hi) / 2;
            (b(mid, c.x1, c.x2) < u ? lo : hi) = mid;
        }
        return b((lo + hi) / 2, c.y1, c.y2);
    };
    // The last two rows are chosen shapes. With x controls 1/3 and 2/3, x(t) is t itself. With 0.9
    // and 0.1 the slope of x falls to 0.15 at the middle, where a Newton step can overshoot.
    const TimingCurve curves[] = {TimingCurve::linear(), TimingCurve::easeInEaseOut(), TimingCurve::easeOut(),
                                  TimingCurve{1.0 / 3, 0, 2.0 / 3, 1}, TimingCurve{0.9, 0, 0.1, 1}};
    for (const auto& curve : curves) {
        for (double u : {0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99}) {
            SCOPED_TRACE(testing::Message() << curve.x1 << "," << curve.x2 << " u=" << u);
            EXPECT_NEAR(curve.progress(u), reference(curve, u), 1e-7);
        }
        // Exact comparison is meant: at and beyond the ends the result is clamped to 0 or 1, not
        // merely close.
        EXPECT_EQ(curve.progress(0), 0);
        EXPECT_EQ(curve.progress(-1), 0);
        EXPECT_EQ(curve.progress(1), 1);
        EXPECT_EQ(curve.progress(2), 1);
    }
    EXPECT_NEAR(TimingCurve::linear().progress(0.3), 0.3, 1e-9);
}

TEST(AnimationTest, AppliesOnlyInsideItsTimeUnlessFilled) {
    BasicAnimation a = BasicAnimation::withKeyPath("opacity");
    a.duration = 1;
    a.beginTime = 10;
    a.fromValue = 0.0;
    a.toValue = 1.0;
    const AnimationValue model = 0.5;
    EXPECT_EQ(a.valueAt(9, model), std::nullopt) << "no fill: before the begin time the model shows";
    // A quarter of the one-second run from 10, and no timing curve was set, so progress is linear.
    EXPECT_DOUBLE_EQ(std::get<double>(*a.valueAt(10.25, model)), 0.25);
    // The end is exclusive: at 10 + 1 the animation has stopped applying.
    EXPECT_EQ(a.valueAt(11, model), std::nullopt) << "finished";
    a.fillMode = FillMode::backwards;
    EXPECT_EQ(std::get<double>(*a.valueAt(9, model)), 0.0) << "filled backwards: the from-value shows early";
    EXPECT_EQ(a.valueAt(11, model), std::nullopt);
    a.fillMode = FillMode::forwards;
    EXPECT_EQ(std::get<double>(*a.valueAt(12, model)), 1.0);
    a.fromValue.reset();
    // Halfway from the model's 0.5 to 1.0 gives 0.75.
    EXPECT_DOUBLE_EQ(std::get<double>(*a.valueAt(10.5, model)), 0.75) << "a missing from-value is the model";
}

TEST(AnimationTest, InterpolatesColoursAndPaths) {
    const auto c = std::get<Color>(interpolate(Color::sRGB(0, 0, 0, 1), Color::sRGB(1, 0.5, 0, 0), 0.5));
    // Each component is mixed separately, alpha included: green goes halfway from 0 to 0.5, and
    // alpha from 1 to 0 gives 0.5.
    EXPECT_EQ(c, Color::sRGB(0.5, 0.25, 0, 0.5));
    Path a, b;
    a.moveTo({0, 0});
    a.addLineTo({10, 0});
    b.moveTo({0, 10});
    b.addLineTo({20, 10});
    // Matching elements are mixed point by point: (10,0) and (20,10) meet at (15,5).
    Path expected;
    expected.moveTo({0, 5});
    expected.addLineTo({15, 5});
    EXPECT_EQ(std::get<Path>(interpolate(a, b, 0.5)), expected);
    Path other;
    // One element against two leaves no pairing, so the first path is held until progress reaches
    // 1 and then switches outright.
    other.moveTo({1, 1});
    EXPECT_EQ(std::get<Path>(interpolate(a, other, 0.5)), a) << "different shapes do not morph";
    EXPECT_EQ(std::get<Path>(interpolate(a, other, 1.0)), other);
}

TEST(ColorTest, ConvertsToSRGBOrFallsBackToOpaqueBlack) {
    EXPECT_EQ(srgbComponents(Color::sRGB(0.1, 0.2, 0.3, 0.4)), (ColorComponents{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(srgbComponents(Color::gray(0.5, 0.25)), (ColorComponents{0.5, 0.5, 0.5, 0.25}));
    // A color converts only with the exact component count, alpha included: four for sRGB and two
    // for gray. A pattern has no sRGB form at all.
    EXPECT_EQ(srgbComponents(Color(ColorSpace::pattern, {})), (ColorComponents{0, 0, 0, 1}));
    EXPECT_EQ(srgbComponents(Color(ColorSpace::sRGB, {1, 1, 1})), (ColorComponents{0, 0, 0, 1})) << "three components";
    EXPECT_EQ(srgbComponents(Color(ColorSpace::gray, {1})), (ColorComponents{0, 0, 0, 1}));
}

// A minimal host that supplies a hand-set time and counts redraw requests. Layers are given its
// address, so tests declare it before them and it is destroyed after them.
class CountingContext final : public LayerContext {
public:
    double mediaTime() const override { return clock.now(); }
    void setNeedsDisplay() override { ++displays; }
    ManualMediaClock clock;
    int displays = 0;
};

TEST(LayerTest, PresentationAppliesAnimationsAtTheHostsTime) {
    CountingContext host;
    Layer root, bar;
    EXPECT_EQ(bar.presentation(), std::nullopt) << "not displayed";
    root.setContext(&host);
    // Only the root was given the host; adding the bar under it is what makes the bar displayed
    // and gives it a time.
    root.addSublayer(bar);
    bar.setBounds(Rect(0, 0, 6, 40));
    BasicAnimation grow = BasicAnimation::withKeyPath("bounds.size.height");
    grow.duration = 0.1;
    grow.beginTime = 1;
    grow.fromValue = 10.0;
    grow.toValue = 40.0;
    grow.fillMode = FillMode::backwards;
    bar.addAnimation(grow, "grow");
    grow.toValue = 1000.0;  // the layer holds a copy
    host.clock.set(0.5);
    // Time 0.5 is before the start at 1, so the backwards fill already shows the from-value.
    EXPECT_DOUBLE_EQ(bar.presentation()->bounds.height(), 10);
    host.clock.set(1.05);
    // 0.05 of 0.1 seconds is half the run: 10 plus half of 30 is 25.
    EXPECT_NEAR(bar.presentation()->bounds.height(), 25, 1e-9);
    EXPECT_EQ(bar.bounds().height(), 40) << "the model keeps its value";
    // True means something is still running. Called on the root, it has to look into sublayers,
    // since the animation sits on the bar.
    EXPECT_TRUE(root.removeFinishedAnimations(1.05));
    host.clock.set(1.2);
    // The run ended at 1.1 and there is no forwards fill, so the model's 40 shows, not a held
    // to-value.
    EXPECT_DOUBLE_EQ(bar.presentation()->bounds.height(), 40);
    EXPECT_FALSE(root.removeFinishedAnimations(1.2)) << "finished animations are dropped";
    EXPECT_EQ(bar.animation("grow"), nullptr);
    EXPECT_GT(host.displays, 0);
}

TEST(LayerTest, AddingUnderAKeyReplacesAndTreeOwnershipIsSafe) {
    Layer bar;
    BasicAnimation a = BasicAnimation::withKeyPath("opacity");
    bar.addAnimation(a, "k");
    // Changing the local object does not touch the stored copy; adding it again under the same key
    // is what brings in the new duration.
    a.duration = 5;
    bar.addAnimation(a, "k");
    ASSERT_EQ(bar.animationKeys(), std::vector<std::string>{"k"});
    EXPECT_EQ(bar.animation("k")->duration, 5);
    bar.removeAnimation("k");
    EXPECT_TRUE(bar.animationKeys().empty());
    {
        Layer parent;
        parent.addSublayer(bar);
        EXPECT_EQ(bar.superlayer(), &parent);
    }
    // Here the parent dies first and in the next block the child does. Links must be cleared from
    // either side, or one of them would keep a dangling pointer.
    EXPECT_EQ(bar.superlayer(), nullptr) << "a destroyed superlayer detaches its sublayers";
    Layer other;
    {
        Layer child;
        other.addSublayer(child);
    }
    EXPECT_TRUE(other.sublayers().empty()) << "a destroyed sublayer leaves its superlayer";
}

TEST(TransactionTest, CountsOutermostTransactionsAndChangesWithActions) {
    CountingContext host;
    Layer root;
    root.setContext(&host);
    // The counters are static and carry over from earlier tests, so the checks compare with a
    // starting value instead of zero.
    const auto opened = Transaction::openedCount();
    const auto loose = Transaction::changesWithActionsCount();
    {
        ScopedTransaction outer;
        {
            ScopedTransaction inner;
            root.setOpacity(0.5);
        }
        // The inner scope has closed, yet actions stay disabled because the outer one is still
        // open.
        EXPECT_TRUE(Transaction::disableActions());
    }
    EXPECT_EQ(Transaction::openedCount(), opened + 1);
    EXPECT_EQ(Transaction::changesWithActionsCount(), loose);
    root.setOpacity(1);
    EXPECT_EQ(Transaction::changesWithActionsCount(), loose + 1) << "a displayed layer changed with actions on";
    Layer loosely;
    loosely.setOpacity(0);
    EXPECT_EQ(Transaction::changesWithActionsCount(), loose + 1) << "layers not displayed do not count";
}

TEST(TransitionTest, StartsANewTargetFromTheValueShown) {
    Transition t(0);
    t.animate(1, 10, 1, TimingCurve::linear());
    EXPECT_EQ(t.value(9), 0);
    EXPECT_DOUBLE_EQ(t.value(10.5), 0.5);
    EXPECT_TRUE(t.running(10.5));
    // Reversing at 10.5 starts from the 0.5 on show, not from 1. Halfway through the new second,
    // at 11, that gives 0.25.
    t.animate(0, 10.5, 1, TimingCurve::linear());
    EXPECT_DOUBLE_EQ(t.value(10.5), 0.5);
    EXPECT_DOUBLE_EQ(t.value(11), 0.25);
    EXPECT_EQ(t.value(12), 0);
    EXPECT_FALSE(t.running(12));
    t.jump(3);
    // A jump has no start time, so even a time before the earlier runs reads the new value.
    EXPECT_EQ(t.value(0), 3);
}

TEST(LayerRendererTest, DrawsBackgroundsShapesOpacityAndSkipsHiddenLayers) {
    Layer root;
    root.setBounds(Rect(0, 0, 40, 20));
    // A layer's position is its centre here: (20,10) puts the 40 by 20 root exactly over the
    // image.
    root.setPosition({20, 10});
    Layer red, hidden;
    red.setBounds(Rect(0, 0, 10, 10));
    red.setPosition({5, 5});
    red.setBackgroundColor(Color::sRGB(1, 0, 0));
    hidden.setBounds(Rect(0, 0, 10, 10));
    hidden.setPosition({25, 5});
    hidden.setBackgroundColor(Color::sRGB(0, 0, 1));
    hidden.setHidden(true);
    ShapeLayer shape;
    shape.setBounds(Rect(0, 0, 10, 10));
    shape.setPosition({35, 15});
    Path square;
    // The path is in the layer's own coordinates. Centred at (35,15), this square lands on x 30 to
    // 40 and y 10 to 20.
    square.moveTo({0, 0});
    square.addLineTo({10, 0});
    square.addLineTo({10, 10});
    square.addLineTo({0, 10});
    square.closeSubpath();
    shape.setPath(square);
    shape.setFillColor(Color::sRGB(0, 1, 0));
    shape.setOpacity(0.5);
    root.addSublayer(red);
    root.addSublayer(hidden);
    root.addSublayer(shape);

    QImage image(40, 20, QImage::Format_ARGB32);
    // A new QImage holds uninitialized pixels, so the alpha checks below need it cleared.
    image.fill(Qt::transparent);
    {
        // The inner scope destroys the painter, and so ends painting, before the pixels are read.
        QPainter painter(&image);
        renderLayerTree(painter, root, 0);
    }
    EXPECT_EQ(image.pixelColor(5, 5), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(25, 5).alpha(), 0) << "hidden";
    const QColor half = image.pixelColor(35, 15);
    // The color comes back unpremultiplied: green stays full and the opacity shows only in alpha,
    // where half of 255 is about 128.
    EXPECT_EQ(half.green(), 255);
    EXPECT_NEAR(half.alpha(), 128, 2) << "opacity 0.5";
    EXPECT_EQ(image.pixelColor(35, 5).alpha(), 0) << "the shape is placed by its position";
}

} // namespace
} // namespace jorvale::graphics
