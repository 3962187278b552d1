/*
 * Drives WaveformDisplayView through its life: configure hands it a feed and settings, and it
 * holds a subscription and a display link only while it is visible, sized and fed. Most tests
 * decide window visibility, time and link callbacks through the harness; the window tests at the
 * end use a real QWidget and the event loop. State is re-evaluated on configure, on a link
 * callback and on widget events, so after changing a harness field a test has to cause one of
 * these before it checks the result.
 */
#include "Shared/Presentation/WaveformDisplayView.h"

#include <QCoreApplication>
#include <QResizeEvent>
#include <QWidget>
#include <gtest/gtest.h>

#include "Tests/Presentation/SpectrumTestSupport.h"
#include "Tests/Support/Eventually.h"

namespace jorvale {
namespace {

using testing::FakeSpectrumFeed;
using testing::SpectrumHarness;
using testing::testSettings;

// The harness is declared before any view a test makes and so outlives it, which the view's
// callbacks into the harness need.
struct Lifecycle : ::testing::Test {
    SpectrumHarness harness;
    std::shared_ptr<FakeSpectrumFeed> feed = std::make_shared<FakeSpectrumFeed>();

    std::unique_ptr<WaveformDisplayView> makeView() {
        auto view = std::make_unique<WaveformDisplayView>(harness.dependencies());
        view->resize(116, 116);
        return view;
    }
    // Builds the exact trace line for an event. The count of 7 analyses is the fake feed's
    // default, so a test that changes it cannot use this helper.
    std::string traced(const WaveformDisplayView& view, const std::string& event, std::uint64_t draws) const {
        return "spectrum " + event + " view=" + view.clientID().uuidString() + " draws=" + std::to_string(draws) +
               " analyses=7";
    }
};

TEST_F(Lifecycle, SubscribesOnlyWhileVisibleInAVisibleWindowWithASize) {
    auto view = makeView();
    // Window and size are fine at this point, so the settings flag is the one thing that holds the
    // subscription back.
    view->configure(feed, testSettings(false));
    EXPECT_TRUE(feed->subscriptions.empty()) << "settings not visible";
    EXPECT_FALSE(view->hasDisplayLink());

    view->configure(feed, testSettings(true));
    ASSERT_EQ(feed->subscriptions.size(), 1u);
    EXPECT_EQ(feed->subscriptions[0].first, view->clientID());
    EXPECT_TRUE(view->hasDisplayLink());
    EXPECT_TRUE(harness.link->started);
    EXPECT_EQ(view->drawCount(), 1u) << "the first frame is drawn at once";
    // The resumed line carries draws=0 although one frame exists by now, because it is logged
    // before that first frame is drawn.
    EXPECT_EQ(harness.traces.back(), traced(*view, "resumed", 0));

    // The window is covered: the next callback stops and unsubscribes.
    harness.windowVisible = false;
    // Nothing tells the view that the flag changed; it finds out when the link calls back. That
    // callback stops instead of drawing, which is why the trace still says draws=1.
    harness.link->fire();
    EXPECT_FALSE(view->hasDisplayLink());
    EXPECT_EQ(feed->clients.count(view->clientID()), 0u);
    EXPECT_EQ(harness.traces.back(), traced(*view, "stopped", 1));
    EXPECT_EQ(view->lastRender(), std::nullopt);

    // Uncovered: the window notice re-evaluates, one frame at once, a new link.
    harness.windowVisible = true;
    view->resize(116, 117);  // any re-evaluation point (layout)
    // Qt postpones the resize event of a widget that is not shown, so the test sends one itself to
    // trigger the check.
    QResizeEvent resize(QSize(116, 117), QSize(116, 116));
    QCoreApplication::sendEvent(view.get(), &resize);
    EXPECT_TRUE(view->hasDisplayLink());
    EXPECT_EQ(harness.linksMade, 2);
    EXPECT_EQ(view->drawCount(), 2u);
    EXPECT_EQ(feed->clients.count(view->clientID()), 1u);

    // Zero-sized: stopped.
    view->resize(0, 116);
    QResizeEvent zero(QSize(0, 116), QSize(116, 117));
    QCoreApplication::sendEvent(view.get(), &zero);
    EXPECT_FALSE(view->hasDisplayLink());
    EXPECT_EQ(feed->clients.count(view->clientID()), 0u);
}

TEST_F(Lifecycle, EqualSettingsChangeNothingAndANewModeResubscribes) {
    auto view = makeView();
    view->configure(feed, testSettings(true));
    // A second configure with equal settings must neither subscribe again nor draw an extra frame.
    view->configure(feed, testSettings(true));
    EXPECT_EQ(feed->subscriptions.size(), 1u);
    EXPECT_EQ(view->drawCount(), 1u);
    // The mode is handed over with the subscription, so a change of mode alone needs a new
    // subscribe call, while the link can stay.
    view->configure(feed, testSettings(true, false, AudioUseMode::speaker));
    ASSERT_EQ(feed->subscriptions.size(), 2u);
    EXPECT_EQ(feed->subscriptions[1].second, AudioUseMode::speaker);
    EXPECT_EQ(harness.linksMade, 1) << "the link keeps running";
}

TEST_F(Lifecycle, ANewMonitorEndsTheOldSubscriptionFirst) {
    auto view = makeView();
    view->configure(feed, testSettings(true));
    auto other = std::make_shared<FakeSpectrumFeed>();
    view->configure(other, testSettings(true));
    EXPECT_EQ(feed->unsubscriptions, std::vector<UUID>{view->clientID()});
    ASSERT_EQ(other->subscriptions.size(), 1u);
    EXPECT_EQ(other->subscriptions[0].first, view->clientID()) << "the same client id";
    // The stopped line is searched for in the whole list because the start with the second feed
    // can log after it. It reads draws=1, the count before the new feed's first frame.
    EXPECT_NE(std::find(harness.traces.begin(), harness.traces.end(), traced(*view, "stopped", 1)), harness.traces.end());

    view->configure(nullptr, testSettings(true));
    EXPECT_EQ(other->clients.size(), 0u);
    EXPECT_FALSE(view->hasDisplayLink()) << "without a monitor: one quiet frame, no link";
    EXPECT_EQ(view->source(), AudioSpectrumSource::quiet);
    EXPECT_EQ(view->marks()[0].opacity, 1);

    // The view has already stopped for want of a monitor; stopping it again and then destroying it
    // must leave no client behind.
    view->stopDisplayLink();
    view.reset();
    EXPECT_TRUE(other->clients.empty());
}

TEST_F(Lifecycle, CallbacksDrawAtTheRenderRate) {
    auto view = makeView();
    view->configure(feed, testSettings(true));
    ASSERT_EQ(view->renderRate(), 30) << "quiet dots";
    const auto draws = view->drawCount();
    // At 30 frames per second a frame is due about every 0.0333 s, so a callback after 0.02 s is
    // skipped.
    harness.clock.advance(0.02);
    harness.link->fire();
    EXPECT_EQ(view->drawCount(), draws) << "too early";
    // Together with the 0.02 s above this makes 1/30 - 0.001 + 0.000001, about 0.032334 s. A
    // callback up to 1 ms before the full interval therefore still draws, so slight jitter does
    // not cost a frame.
    harness.clock.advance(1.0 / 30 - 0.001 - 0.02 + 1e-6);
    harness.link->fire();
    EXPECT_EQ(view->drawCount(), draws + 1);
}

TEST_F(Lifecycle, FrameRateFollowsTheLookAndTheScreen) {
    struct Row {
        const char* name;
        bool reduceMotion;
        AudioSpectrumSource source;
        std::optional<double> screen;
        float rate;
    };
    // The look proposes a rate and the screen caps it: quiet dots 30, a voice 60, reduced motion
    // 10 even for a voice. A 24 Hz screen brings 60 down to 24, an unknown screen leaves it at 60,
    // and a screen reporting 0 gives 1, so the rate never reaches zero in these rows.
    const Row rows[] = {
        {"quiet", false, AudioSpectrumSource::quiet, 120.0, 30},
        {"voice drawn directly", false, AudioSpectrumSource::microphone, 120.0, 60},
        {"reduced motion", true, AudioSpectrumSource::speaker, 120.0, 10},
        {"slow screen", false, AudioSpectrumSource::microphone, 24.0, 24},
        {"no screen", false, AudioSpectrumSource::microphone, std::nullopt, 60},
        {"screen reporting 0", false, AudioSpectrumSource::microphone, 0.0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh harness for each row keeps the link and the screen rate of one row out of the
        // next.
        SpectrumHarness h;
        h.screenRate = row.screen;
        auto f = std::make_shared<FakeSpectrumFeed>();
        f->set(row.source, std::vector<float>(10, 0.5f));
        WaveformDisplayView view(h.dependencies(false));
        view.resize(116, 116);
        view.configure(f, testSettings(true, row.reduceMotion));
        EXPECT_EQ(view.renderRate(), row.rate);
        ASSERT_NE(h.link, nullptr);
        EXPECT_EQ(h.link->range.preferred, row.rate);
        EXPECT_EQ(h.link->range.maximum, row.rate);
        // The lower bound is 20 unless the rate itself is lower: a rate of 60 gives 20 to 60,
        // while a rate of 10 gives 10 to 10, so the minimum does not pass the maximum.
        EXPECT_EQ(h.link->range.minimum, std::min(row.rate, 20.0f));
    }
}

TEST_F(Lifecycle, WithoutTheTraceSwitchNothingIsLogged) {
    // The last argument turns tracing off while the sink stays connected, so an empty list is the
    // work of the switch.
    auto view = std::make_unique<WaveformDisplayView>(harness.dependencies(false, false, false, false));
    view->resize(116, 116);
    view->configure(feed, testSettings(true));
    view->stopDisplayLink();
    EXPECT_TRUE(harness.traces.empty());
}

TEST_F(Lifecycle, ColoursWithoutSRGBComponentsEnterThePaletteAsBlack) {
    auto settings = testSettings(true);
    // A pattern has no sRGB components. It becomes opaque black instead of being left out, which
    // keeps the palette at five entries and the later indices in place; gray 0.25 simply repeats
    // its value in red, green and blue.
    settings.mint = graphics::Color(graphics::ColorSpace::pattern, {});
    settings.quiet = graphics::Color::gray(0.25, 1);
    const auto palette = WaveformDisplayView::paletteOf(settings);
    ASSERT_EQ(palette.size(), 5u);
    EXPECT_EQ(palette[0], (graphics::ColorComponents{0.25, 0.25, 0.25, 1}));
    EXPECT_EQ(palette[3], (graphics::ColorComponents{0, 0, 0, 1}));
}

// The real window checks: shown, hidden, minimised, on the offscreen platform.
TEST(SpectrumWindowTest, RealWindowVisibilityStartsAndStopsTheSubscription) {
    SpectrumHarness harness;
    auto deps = harness.dependencies();
    // An empty function makes the view use its own window checks.
    deps.visibleWindow = {};  // the platform's own checks
    auto feed = std::make_shared<FakeSpectrumFeed>();
    QWidget window;
    window.resize(200, 200);
    auto* view = new WaveformDisplayView(deps, &window);
    view->setGeometry(0, 0, 116, 116);
    view->configure(feed, testSettings(true));
    EXPECT_TRUE(feed->clients.empty()) << "window not shown";

    window.show();
    // Window changes arrive through the event loop, so the condition is polled while events are
    // processed.
    EXPECT_TRUE(jorvale::testing::eventually([&] {
        QCoreApplication::processEvents();
        return feed->clients.count(view->clientID()) == 1;
    }));
    // Hiding and showing the view itself takes effect at once, with no events to process in
    // between.
    view->hide();
    EXPECT_TRUE(feed->clients.empty()) << "hidden view";
    view->show();
    EXPECT_EQ(feed->clients.count(view->clientID()), 1u);

    window.showMinimized();
    EXPECT_TRUE(jorvale::testing::eventually([&] {
        QCoreApplication::processEvents();
        // The link is fired so that the view looks at its window again. The pointer turns null
        // once the view lets go of its link, hence the test on each pass.
        harness.link ? harness.link->fire() : void();
        return feed->clients.empty();
    }));
    window.showNormal();
    EXPECT_TRUE(jorvale::testing::eventually([&] {
        QCoreApplication::processEvents();
        return feed->clients.count(view->clientID()) == 1;
    }));
    window.hide();
    EXPECT_TRUE(jorvale::testing::eventually([&] {
        QCoreApplication::processEvents();
        return feed->clients.empty();
    }));
    // Deleting a child removes it from its parent, so the window does not delete it a second time.
    delete view;
}

// The screen's display link and the system clock drive frames on their own.
TEST(SpectrumWindowTest, ScreenDisplayLinkDrawsFramesAtTheChosenRate) {
    SpectrumHarness harness;
    auto deps = harness.dependencies();
    // With no clock, window check or screen rate supplied, the view falls back to the real ones.
    deps.clock = nullptr;
    deps.displayLink = graphics::makeScreenDisplayLink;
    deps.visibleWindow = {};
    deps.screenMaximumFramesPerSecond = {};
    auto feed = std::make_shared<FakeSpectrumFeed>();
    feed->set(AudioSpectrumSource::microphone, std::vector<float>(10, 0.5f));
    QWidget window;
    window.resize(200, 200);
    auto* view = new WaveformDisplayView(deps, &window);
    view->setGeometry(0, 0, 116, 116);
    view->configure(feed, testSettings(true));
    window.show();
    EXPECT_TRUE(jorvale::testing::eventually([&] {
        QCoreApplication::processEvents();
        // One frame is drawn at the start without a callback, so reaching five needs the link to
        // keep running.
        return view->drawCount() >= 5;
    }));
    ASSERT_NE(view->displayLink(), nullptr);
    // The real screen's rate is unknown here, so the link is compared with the view's own choice
    // and not with a fixed number.
    EXPECT_EQ(view->displayLink()->preferredFrameRateRange().preferred, view->renderRate());
    EXPECT_GT(view->renderRate(), 0);
    window.hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->hasDisplayLink());
    delete view;
}

} // namespace
} // namespace jorvale
