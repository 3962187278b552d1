/*
 * Checks the audio session card in two ways: its static rules (sizes, images, label texts, status
 * colours) against tables, and the built widget through CardFixture. The fixture makes a Model and
 * an Environment, and both the card and its spectrum read the harness's manual clock, so a fade
 * moves only when a test sets that clock. A typical test builds a card, hands it a new Model with
 * setModel, moves the clock, then reads opacities, hidden flags or pixels. Tests that depend on
 * layout or scrolling also show a window and run the event loop before measuring. Two tests save
 * PNG files to the screenshot folder.
 */
#include "Shared/Presentation/TevraAudioSessionCard.h"

#include <cmath>
#include <filesystem>
#include <numbers>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "Platform/Foundation/ManualClock.h"
#include "Platform/Graphics/TimingCurve.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"
#include "Shared/Presentation/TevraAssets.h"
#include "Shared/Presentation/TevraAudioAppearance.h"
#include "Tests/Presentation/SpectrumTestSupport.h"
#include "Tests/Support/SpectrumTicks.h"

namespace jorvale {
namespace {

using C = TevraSessionControl;
using Layout = TevraAudioSessionCard::Layout;
using testing::SpectrumHarness;

// The desktop and menu diameters are the mobile 116 scaled by 0.9 and 0.61: 116 × 0.9 = 104.4 and
// 116 × 0.61 = 70.76. Those two have no exact binary form, so the diameter gets a tolerance while
// the whole numbers are compared exactly.
TEST(SessionCardRulesTest, LayoutConstants) {
    struct Row {
        Layout layout;
        double inset, top, bottom, row, diameter;
        std::string_view font;
    };
    const Row rows[] = {
        {Layout::mobile, 16, 32, 30, 192, 116, "title2"},
        {Layout::desktop, 16, 23, 24, 176, 104.4, "title2"},
        {Layout::menu, 12, 18, 20, 116, 70.76, "headline"},
    };
    for (const Row& row : rows) {
        const auto m = TevraAudioSessionCard::metrics(row.layout);
        EXPECT_EQ(m.horizontalInset, row.inset);
        EXPECT_EQ(m.topInset, row.top);
        EXPECT_EQ(m.bottomInset, row.bottom);
        EXPECT_EQ(m.controlRowHeight, row.row);
        EXPECT_NEAR(m.diameter, row.diameter, 1e-9);
        EXPECT_EQ(m.titleFont, row.font);
    }
}

// A layout either has an image of its own, drawn at scale 1, or borrows the phone image and
// shrinks it. The shrink factors match the layout diameters: 104.4 / 116 = 0.9 for desktop and
// 70.76 / 116 = 0.61 for the menu. Starting shows that the choice is made per layout: desktop has
// its own image, while the menu borrows the phone's.
TEST(SessionCardRulesTest, ControlAssetRule) {
    struct Row {
        C control;
        std::string mobile;
        std::string desktop;
        double desktopScale;
        std::string menu;
        double menuScale;
    };
    const Row rows[] = {
        {C::ready, "TevraPhoneReady", "TevraMacReady", 1, "TevraMenuReady", 1},
        {C::starting, "TevraPhoneStarting", "TevraMacStarting", 1, "TevraPhoneStarting", 0.61},
        {C::running, "TevraPhoneRunning", "TevraPhoneRunning", 0.9, "TevraPhoneRunning", 0.61},
        {C::stopping, "TevraPhoneStopping", "TevraMacStopping", 1, "TevraMenuStopping", 1},
        {C::unavailable, "TevraPhoneUnavailable", "TevraPhoneUnavailable", 0.9, "TevraPhoneUnavailable", 0.61},
        {C::permission, "TevraPhonePermission", "TevraPhonePermission", 0.9, "TevraPhonePermission", 0.61},
        {C::waitingForPermission, "TevraPhoneStarting", "TevraPhoneStarting", 0.9, "TevraPhoneStarting", 0.61},
        {C::retry, "TevraPhoneRetry", "TevraPhoneRetry", 0.9, "TevraPhoneRetry", 0.61},
        {C::failed, "TevraPhoneRetry", "TevraPhoneRetry", 0.9, "TevraPhoneRetry", 0.61},
        {C::recovery, "TevraPhoneRetry", "TevraPhoneRetry", 0.9, "TevraPhoneRetry", 0.61},
        {C::systemUnavailable, "TevraPhoneUnavailable", "TevraPhoneUnavailable", 0.9, "TevraPhoneUnavailable", 0.61},
    };
    // A control added to allCases() without a row here stops the test at this count, before any
    // row is compared.
    ASSERT_EQ(std::size(rows), C::allCases().size());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.control.rawValue()));
        EXPECT_EQ(TevraAudioSessionCard::controlAsset(row.control, Layout::mobile), (TevraAudioSessionCard::ControlAsset{row.mobile, 1}));
        EXPECT_EQ(TevraAudioSessionCard::controlAsset(row.control, Layout::desktop),
                  (TevraAudioSessionCard::ControlAsset{row.desktop, row.desktopScale}));
        EXPECT_EQ(TevraAudioSessionCard::controlAsset(row.control, Layout::menu),
                  (TevraAudioSessionCard::ControlAsset{row.menu, row.menuScale}));
        for (Layout layout : {Layout::mobile, Layout::desktop, Layout::menu}) {
            // The comparisons above only match strings. This lookup fails when a name is spelled
            // the same in the rule and the table but has no image behind it.
            EXPECT_TRUE(tevraImageSize(TevraAudioSessionCard::controlAsset(row.control, layout).name)) << "the catalogue has it";
        }
    }
}

// Index 0 is the microphone and index 1 the speaker, whatever the mode. A lit label keeps its
// short name and has a separate "on" text for accessibility; an unlit one uses the "not on" text
// for both.
TEST(SessionCardRulesTest, WaveformLabelsAndStatusColours) {
    const auto mic = TevraAudioSessionCard::waveformLabels(AudioUseMode::microphone);
    EXPECT_EQ(mic[0], (TevraAudioSessionCard::WaveformLabel{"麦克风", true, "麦克风", "麦克风已开启"}));
    EXPECT_EQ(mic[1], (TevraAudioSessionCard::WaveformLabel{"扬声器", false, "扬声器未开启", "扬声器未开启"}));
    const auto speaker = TevraAudioSessionCard::waveformLabels(AudioUseMode::speaker);
    EXPECT_EQ(speaker[0].accessibilityLabel, "麦克风未开启");
    EXPECT_TRUE(speaker[1].lit);
    const auto duplex = TevraAudioSessionCard::waveformLabels(AudioUseMode::duplex);
    EXPECT_TRUE(duplex[0].lit && duplex[1].lit);

    using W = SpeakerPlaybackWarning;
    const QColor success = TevraAudioAppearance::success(), warning = TevraAudioAppearance::warning(),
                 secondary = TevraAudioAppearance::secondary();
    struct Row {
        C control;
        std::optional<SpeakerPlaybackWarning> speaker;
        QColor colour;
    };
    // A speaker warning is tried only together with running, where it decides the colour: muted
    // and unstable turn it to warning, but waitingForPlayback stays success because nothing has
    // gone wrong yet. The other controls are listed without a speaker warning and get secondary or
    // warning from the control alone.
    const Row rows[] = {
        {C::running, std::nullopt, success},       {C::running, W::waitingForPlayback, success},
        {C::running, W::muted, warning},           {C::running, W::unstable, warning},
        {C::ready, std::nullopt, secondary},       {C::starting, std::nullopt, secondary},
        {C::stopping, std::nullopt, secondary},    {C::unavailable, std::nullopt, secondary},
        {C::waitingForPermission, std::nullopt, secondary}, {C::systemUnavailable, std::nullopt, secondary},
        {C::permission, std::nullopt, warning},    {C::retry, std::nullopt, warning},
        {C::failed, std::nullopt, warning},        {C::recovery, std::nullopt, warning},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.control.rawValue()));
        EXPECT_EQ(TevraAudioSessionCard::statusColor(row.control, row.speaker), row.colour);
    }
    // If success were the same colour as warning or secondary, the rows above could not tell a
    // right answer from a wrong one.
    EXPECT_NE(success, warning);
    EXPECT_NE(success, secondary);
}

// A card on a manual clock whose spectrum sits in a window the harness calls visible.
struct CardFixture : ::testing::Test {
    // Cards hold a pointer to this harness's clock, so it must outlive them. It does, because each
    // test keeps its cards in local variables or under local parents, which go before the fixture.
    SpectrumHarness harness;
    // Raised by the action of every model made below, so a test can count how often a press got
    // through.
    int presses = 0;

    // The action captures the fixture, so a model must not be used after its test ends. Fields not
    // set here keep the Model's defaults, and tests change them on the returned copy.
    TevraAudioSessionCard::Model model(C control, Layout layout = Layout::desktop) {
        TevraAudioSessionCard::Model m;
        m.control = control;
        m.layout = layout;
        m.action = [this] { ++presses; };
        return m;
    }
    // Motion is on by default, so a test sees fades unless it passes true. The card's clock is the
    // harness's own, which lets one clock.set() move the card's transitions.
    TevraAudioSessionCard::Environment environment(bool reduceMotion = false) {
        TevraAudioSessionCard::Environment e;
        e.reduceMotion = reduceMotion;
        e.clock = &harness.clock;
        e.spectrum = harness.dependencies(true);
        return e;
    }
    template <typename T>
    static T* find(QWidget& card, const char* name) {
        // Matches both the object name and the type T at any depth below the card, and gives null
        // when either differs. Callers that go on to use the result therefore assert it first or
        // rely on the widget being there.
        return card.findChild<T*>(QString::fromLatin1(name));
    }
};

TEST_F(CardFixture, ReadyDesktopCardShowsTitleImageAndHidesLabels) {
    TevraAudioSessionCard card(model(C::ready), environment());
    card.resize(360, 420);
    auto* status = find<QLabel>(card, "tevraAudioStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("就绪"));
    auto* control = find<QAbstractButton>(card, "toggleAudio");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->accessibleName(), QStringLiteral("开启无线音频"));
    // The desktop diameter of 104.4 becomes 104, since widget sizes are whole pixels.
    EXPECT_EQ(control->width(), 104);
    EXPECT_EQ(card.imageOpacity(), 1);
    EXPECT_EQ(card.spectrumOpacity(), 0);
    EXPECT_NEAR(card.spectrumScale(), 0.68, 1e-12);
    EXPECT_EQ(card.labelsOpacity(), 0);
    EXPECT_TRUE(find<QWidget>(card, "tevraMicrophoneLabel")->accessibleName().isEmpty()) << "hidden while not running";
    // The clock is not moved after this call, so the names below must change with the model and
    // not wait for the fade. Both say "on", which shows that the default mode lights both labels.
    card.setModel(model(C::running));
    EXPECT_EQ(find<QWidget>(card, "tevraMicrophoneLabel")->accessibleName(), QStringLiteral("麦克风已开启"));
    EXPECT_EQ(find<QWidget>(card, "tevraSpeakerLabel")->accessibleName(), QStringLiteral("扬声器已开启"));
    card.setModel(model(C::ready));
    // Going back to ready must switch the spectrum off as well. A card that only ever started in
    // ready would not show that.
    EXPECT_FALSE(card.spectrumShouldRun());
    EXPECT_FALSE(card.spectrum().settings().visible);
}

// The fade lasts 0.22 s from the clock time at which setModel is called. The values are read at
// the start, half way and at the end, and then for the way back.
TEST_F(CardFixture, EnteringRunningCrossFadesOver220Milliseconds) {
    TevraAudioSessionCard card(model(C::starting, Layout::menu), environment());
    card.resize(300, 300);
    // Set before setModel, because the fade counts from the time it finds there. With the start at
    // 10, half way is 10.11 and the end is 10.22.
    harness.clock.set(10);
    auto running = model(C::running, Layout::menu);
    // With no monitor attached the spectrum must still be switched on; running decides that, not
    // the presence of audio data.
    running.waveform = nullptr;
    card.setModel(running);
    EXPECT_TRUE(card.spectrumShouldRun());
    EXPECT_TRUE(card.spectrum().settings().visible);
    harness.clock.set(10.11);
    const double p = graphics::TimingCurve::easeInEaseOut().progress(0.5);
    // The control points mirror each other (0.42 and 0.58, 0 and 1), which is why half the time
    // gives half the progress. At p = 0.5 the spectrum scale should be 0.68 + 0.32 × 0.5 = 0.84.
    EXPECT_EQ(graphics::TimingCurve::easeInEaseOut(), (graphics::TimingCurve{0.42, 0, 0.58, 1}));
    EXPECT_NEAR(p, 0.5, 1e-6) << "ease in, ease out: half way at half the time";
    EXPECT_NEAR(card.spectrumOpacity(), p, 1e-9);
    EXPECT_NEAR(card.imageOpacity(), 1 - p, 1e-9);
    EXPECT_NEAR(card.spectrumScale(), 0.68 + 0.32 * p, 1e-9);
    EXPECT_NEAR(card.labelsOpacity(), p, 1e-9);
    harness.clock.set(10.22);
    // The opacities at 10.11 were read without this call. Here it runs first because the width of
    // a child widget is read below, not only values worked out from the clock.
    card.applyTransitions();
    EXPECT_EQ(card.spectrumOpacity(), 1);
    EXPECT_EQ(card.imageOpacity(), 0) << "no image while running";
    EXPECT_EQ(card.spectrumScale(), 1);
    // The menu diameter of 70.76 rounds to 71 whole pixels.
    EXPECT_EQ(card.spectrum().displayView().width(), 71) << "framed at the menu diameter";
    // Leaving running reverses it from what is shown.
    harness.clock.set(11);
    // The clock stands still at 11 while the model changes, so the reverse fade runs from 11 to
    // 11.22 and is complete when it is read.
    card.setModel(model(C::stopping, Layout::menu));
    harness.clock.set(11.22);
    EXPECT_EQ(card.imageOpacity(), 1);
    EXPECT_EQ(card.spectrumOpacity(), 0);
    EXPECT_FALSE(card.spectrum().settings().visible);
}

// Two conditions must both hold: the control is running and the model's spectrumVisible is true.
// Each row builds a new card, so no state carries over from the row before.
TEST_F(CardFixture, SpectrumRunsOnlyWhileRunningAndAllowedByTheCreator) {
    struct Row {
        C control;
        bool spectrumVisible;
        bool runs;
    };
    const Row rows[] = {
        {C::running, true, true},   {C::running, false, false}, {C::ready, true, false},
        {C::starting, true, false}, {C::stopping, true, false}, {C::retry, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.control.rawValue()) + (row.spectrumVisible ? " allowed" : " not allowed"));
        auto m = model(row.control);
        m.spectrumVisible = row.spectrumVisible;
        TevraAudioSessionCard card(m, environment());
        card.resize(360, 420);
        EXPECT_EQ(card.spectrumShouldRun(), row.runs);
        EXPECT_EQ(card.spectrum().settings().visible, row.runs);
        // Stopping must not take the spectrum's view out of its parent; it is only told that it is
        // not visible.
        EXPECT_EQ(card.spectrum().displayView().parentWidget() != nullptr, true) << "stays in the tree while stopped";
    }
}

TEST_F(CardFixture, WaveformLabelsSitSideBySideWhenTheyFitElseStacked) {
    struct Row {
        int width;
        bool sideBySide;
    };
    const Row rows[] = {{360, true}, {140, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.width);
        auto m = model(C::running);
        m.mode = AudioUseMode::microphone;  // the longer "扬声器未开启" caption
        TevraAudioSessionCard card(m, environment());
        card.resize(row.width, 480);
        card.show();
        // Positions are valid only after the layout has run, which needs the card shown and its
        // pending events handled.
        QCoreApplication::processEvents();
        // Qt does not let a widget go below its minimum width. If the card refused 140, the row
        // would measure another width than the one it names.
        ASSERT_EQ(card.width(), row.width);
        QWidget* mic = find<QWidget>(card, "tevraMicrophoneLabel");
        QWidget* speaker = find<QWidget>(card, "tevraSpeakerLabel");
        // The two labels may have different parents, so both rectangles are mapped to the card
        // before they are compared.
        const QRect a(mic->mapTo(&card, QPoint(0, 0)), mic->size());
        const QRect b(speaker->mapTo(&card, QPoint(0, 0)), speaker->size());
        if (row.sideBySide) {
            EXPECT_EQ(a.center().y(), b.center().y()) << "one row";
            // QRect::right() is the last pixel inside the rectangle, so the gap needs the extra
            // minus one. A label at x 10 with width 50 has right() 59; a neighbour starting at 74
            // gives 74 - 59 - 1 = 14.
            EXPECT_EQ(b.left() - a.right() - 1, 14) << "14 points apart, microphone first";
        } else {
            EXPECT_EQ(b.top() - a.bottom() - 1, 4) << "one above the other, 4 points apart";
            // Whole-pixel centring can leave labels of odd and even width one pixel apart.
            EXPECT_NEAR(a.center().x(), b.center().x(), 1) << "centred";
        }
        EXPECT_GE(speaker->width(), speaker->sizeHint().width()) << "never truncated";
    }
}

TEST_F(CardFixture, ANewControlImageFadesInOverTheOldOne) {
    TevraAudioSessionCard card(model(C::ready), environment());
    card.resize(360, 420);
    // The button is 104 wide, so its centre is (52, 52) and this point lies 40 pixels straight
    // above it. Each grab paints the button again at the current clock time, so calling this after
    // clock.set() samples the fade.
    auto pixel = [&] { return card.controlButton().grab().toImage().pixelColor(52, 12); };  // ring, no glyph
    const QColor ready = pixel();
    harness.clock.set(10);
    card.setModel(model(C::starting));  // TevraMacReady → TevraMacStarting
    harness.clock.set(10.11);
    const QColor between = pixel();
    // 0.3 s after the change is past the fade, so this sample should be the new image alone. The
    // later one at 11 confirms that the colour no longer moves.
    harness.clock.set(10.3);
    const QColor starting = pixel();
    EXPECT_NE(ready, starting);
    EXPECT_NE(between, ready);
    EXPECT_NE(between, starting) << "half way both images show, each partly transparent";
    // Being different from both ends would also hold for a wrong colour. A rise in red shows that
    // the new image is really coming in.
    EXPECT_GT(between.red(), ready.red());
    harness.clock.set(11);
    EXPECT_EQ(pixel(), starting) << "the fade has ended";
}

// The clock is never moved here, so the end values must be in place as soon as setModel returns.
// The scale is 1 even while ready, where a card with motion rests at 0.68.
TEST_F(CardFixture, ReducedMotionSwitchesAtOnceAndNeverShrinks) {
    TevraAudioSessionCard card(model(C::ready), environment(true));
    EXPECT_EQ(card.spectrumScale(), 1);
    card.setModel(model(C::running));
    EXPECT_EQ(card.spectrumOpacity(), 1);
    EXPECT_EQ(card.labelsOpacity(), 1);
    EXPECT_TRUE(card.spectrum().settings().reduceMotion);
}

TEST_F(CardFixture, PressesRunTheActionInsideTheCircleOnlyAndNotWhenDisabled) {
    TevraAudioSessionCard card(model(C::ready), environment());
    card.resize(360, 420);
    auto& control = card.controlButton();
    // A Qt button counts a click only when a press is followed by a release, so both are sent.
    // sendEvent delivers them before it returns, and the counter can be read at once without
    // showing the card.
    auto click = [&](QPointF at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, control.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, control.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&control, &press);
        QCoreApplication::sendEvent(&control, &release);
    };
    click(QPointF(52, 52));
    EXPECT_EQ(presses, 1);
    // The point is inside the 104-pixel square but about 70.7 pixels from its centre (50 across
    // and 50 down), beyond the radius of 52.
    click(QPointF(2, 2));
    EXPECT_EQ(presses, 1) << "the corner of the square lies outside the circle";

    auto disabled = model(C::systemUnavailable);
    // Disabling is a field of its own in the model, set here beside the control. The same centre
    // point that counted before must now be ignored, while the accessible name still follows the
    // new control.
    disabled.disabled = true;
    card.setModel(disabled);
    click(QPointF(52, 52));
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(control.accessibleName(), QStringLiteral("等待系统音频恢复"));
}

// The card is never shown, so isVisible() would be false for every line. isHidden() reports what
// the card itself decided. The widgets are looked up once and keep being used across setModel
// calls.
TEST_F(CardFixture, DetailRouteErrorAndSpeakerLines) {
    TevraAudioSessionCard card(model(C::ready), environment());
    auto* detail = find<QLabel>(card, "tevraAudioDetail");
    auto* route = find<QWidget>(card, "tevraAudioRoute");
    auto* error = find<QLabel>(card, "tevraAudioError");
    ASSERT_TRUE(detail && route && error);

    auto m = model(C::failed);
    m.detail = "重试开启无线音频";
    m.route = TevraAudioRoute("小明的 iPhone 扬声器", false);
    m.errorDetail = "连接已断开";
    card.setModel(m);
    EXPECT_FALSE(detail->isHidden());
    EXPECT_EQ(detail->text(), QStringLiteral("重试开启无线音频"));
    EXPECT_TRUE(route->isHidden()) << "the detail replaces the route";
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), QStringLiteral("连接已断开"));

    // The error text stays in the model on purpose: the line must vanish because of the control,
    // not because there is nothing to show. Only the detail is cleared, which lets the route come
    // back.
    m.control = C::ready;
    m.detail.reset();
    card.setModel(m);
    EXPECT_TRUE(error->isHidden()) << "errors show only in retry, failed and recovery";
    EXPECT_FALSE(route->isHidden());
    EXPECT_NE(find<QLabel>(card, "TevraBuiltIn"), nullptr);
    // The second argument picks the route's icon, which is found by its image name: false gave
    // TevraBuiltIn and true gives TevraHeadset.
    m.route = TevraAudioRoute("AirPods", true);
    card.setModel(m);
    EXPECT_NE(find<QLabel>(card, "TevraHeadset"), nullptr);
    m.control = C::unavailable;
    card.setModel(m);
    EXPECT_TRUE(route->isHidden()) << "no route while unavailable";

    struct Row {
        SpeakerPlaybackWarning warning;
        const char* id;
        QString text;
        bool icon;
    };
    const Row rows[] = {
        {SpeakerPlaybackWarning::waitingForPlayback, "tevraSpeakerWaiting", QStringLiteral("等待电脑播放"), false},
        {SpeakerPlaybackWarning::unstable, "tevraSpeakerWarning", QStringLiteral("扬声器播放频繁停顿。请检查网络或重新开启音频。"), true},
        {SpeakerPlaybackWarning::muted, "tevraSpeakerWarning", QStringLiteral("播放音量为零，请调高本机音量。"), true},
    };
    for (const Row& row : rows) {
        // One card takes the rows in turn, so the note must change its text, id and icon when the
        // warning changes. Waiting has an id of its own and no icon; unstable and muted share the
        // other id.
        auto running = model(C::running);
        running.speakerWarning = row.warning;
        card.setModel(running);
        auto* note = find<QWidget>(card, row.id);
        ASSERT_NE(note, nullptr) << row.id;
        EXPECT_FALSE(note->isHidden());
        EXPECT_EQ(note->accessibleName(), row.text);
        EXPECT_EQ(!find<QLabel>(card, "tevraSpeakerNoteIcon")->isHidden(), row.icon);
    }
}

// Peer names reach 120 characters: the route line wraps inside the 320-point menu-bar window instead of
// being cut, and the speaker note wraps at the card's width, not at a width of its own.
TEST_F(CardFixture, LongRouteNamesWrapInsideTheCardAndTheSpeakerNoteTakesItsWidth) {
    // The phrase has 33 characters, so the loop stops after four copies, at 132, and the rest is
    // cut to exactly 120. Each character is one UTF-16 unit, so the cut cannot split one.
    QString longest;
    while (longest.size() < 120) longest += QStringLiteral("Test Peer 的 iPhone 15 Pro Max（工作）");
    longest.truncate(120);
    struct Row {
        const char* name;
        Layout layout;
        int width;
        QString peer;
    };
    const Row rows[] = {
        {"menu", Layout::menu, 320, QStringLiteral("Test Peer 的 iPhone 15 Pro Max（工作）")},
        {"menu-120", Layout::menu, 320, longest},
        {"desktop-120", Layout::desktop, 480, longest},
    };
    const std::filesystem::path folder = JORVALE_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget window;
        // A fixed width keeps the window from growing to suit a long name, which would hide the
        // wrapping being tested.
        window.setFixedWidth(row.width);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, TevraAudioAppearance::background());
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto m = model(C::running, row.layout);
        const QString routeName = row.peer + QStringLiteral(" 扬声器");
        m.route = TevraAudioRoute(routeName.toStdString(), false);
        m.speakerWarning = SpeakerPlaybackWarning::unstable;
        auto* card = new TevraAudioSessionCard(m, environment(), &window);
        column->addWidget(card);
        EXPECT_LE(card->minimumSizeHint().width(), row.width) << "the card would not fit the window";
        column->addStretch(1); // as in the menu-bar window: the card takes the height it needs at this width
        window.setFixedHeight(640);
        window.show();
        QCoreApplication::processEvents();

        auto* route = find<QWidget>(*card, "tevraAudioRoute");
        ASSERT_NE(route, nullptr);
        QLabel* name = nullptr;
        for (auto* label : route->findChildren<QLabel*>()) {
            // The label is found by its full text, so a name shortened with an ellipsis in the
            // text itself would not be found and the assert below would fail.
            if (label->text() == routeName) name = label;
        }
        ASSERT_NE(name, nullptr);
        const QRect inCard(name->mapTo(card, QPoint(0, 0)), name->size());
        EXPECT_TRUE(card->rect().contains(inCard)) << "the route name reaches past the card";
        // heightForWidth gives the height the wrapped text needs at the width the label really
        // got; anything less would cut off lines.
        EXPECT_GE(name->height(), name->heightForWidth(name->width())) << "lines of the name are cut off";
        EXPECT_GT(name->height(), name->fontMetrics().height()) << "a name this long takes more than one line";

        auto* note = find<QWidget>(*card, "tevraSpeakerWarning");
        ASSERT_NE(note, nullptr);
        QLabel* noteText = nullptr;
        for (auto* label : note->findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("扬声器播放频繁停顿。请检查网络或重新开启音频。")) noteText = label;
        }
        ASSERT_NE(noteText, nullptr);
        // Higher than one and a half lines means that the text has wrapped. A note that fits on
        // one line is left out of the width check, as it may be narrow.
        if (noteText->height() > noteText->fontMetrics().height() * 3 / 2) {
            // It wraps only once it has taken the width there is.
            EXPECT_GE(noteText->width(), note->contentsRect().width() * 8 / 10) << "the note wraps at its own width";
        }
        const auto file = folder / (std::string("session-card-long-route-") + row.name + ".png");
        // Only the card's height is captured, which leaves out the empty stretch below it in the
        // 640-pixel window.
        EXPECT_TRUE(window.grab(QRect(0, 0, window.width(), card->height())).toImage().save(QString::fromStdString(file.string())));
    }
}

TEST_F(CardFixture, ScrollingTheCardOutOfViewStopsTheSpectrum) {
    QScrollArea area;
    area.resize(400, 300);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    // The card is made without a parent; the layout gives it one, and the scroll area takes over
    // the content widget. Everything is then released with the local area.
    auto* card = new TevraAudioSessionCard(model(C::running), environment());
    column->addWidget(card);
    // The space makes the content much taller than the 300-pixel area, so scrolling to the end
    // moves the card fully out of view.
    column->addSpacing(1500);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(card->cardInViewport());
    EXPECT_TRUE(card->spectrum().settings().visible);

    // The control stays running throughout, so position alone must stop the spectrum. The event
    // loop runs after each scroll, before the card is asked.
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    EXPECT_FALSE(card->cardInViewport());
    EXPECT_FALSE(card->spectrum().settings().visible);
    // Turning the visible setting off is not enough: the view must also drop its subscription, so
    // that it is not kept going while out of sight.
    EXPECT_FALSE(card->spectrum().displayView().subscribed());

    area.verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(card->cardInViewport());
    EXPECT_TRUE(card->spectrum().settings().visible);
}

// Screenshots of the card in each layout and state, for review.
TEST_F(CardFixture, WritesScreenshotsOfEveryLayoutAndState) {
    const std::filesystem::path folder = JORVALE_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    // This clock drives only the monitor's analysis, apart from the harness clock that drives
    // fades and drawing. It and the monitor are declared before the windows, so both outlive every
    // card that points to them.
    platform::ManualClock spectrumTicks;
    AudioWaveformMonitor::Dependencies dependencies = AudioWaveformMonitor::Dependencies::live();
    dependencies.spectrumTickClock = &spectrumTicks;
    AudioWaveformMonitor monitor(dependencies);

    struct Shot {
        const char* name;
        C control;
        std::optional<std::string> detail;
        std::optional<std::string> error;
        std::optional<SpeakerPlaybackWarning> warning;
        AudioUseMode mode;
    };
    const Shot shots[] = {
        {"ready", C::ready, std::nullopt, std::nullopt, std::nullopt, AudioUseMode::duplex},
        {"starting", C::starting, std::nullopt, std::nullopt, std::nullopt, AudioUseMode::duplex},
        {"running", C::running, std::nullopt, std::nullopt, std::nullopt, AudioUseMode::microphone},
        {"running-muted", C::running, std::nullopt, std::nullopt, SpeakerPlaybackWarning::muted, AudioUseMode::duplex},
        {"stopping", C::stopping, std::nullopt, std::nullopt, std::nullopt, AudioUseMode::duplex},
        {"unavailable", C::unavailable, std::string("正在重新连接"), std::nullopt, std::nullopt, AudioUseMode::duplex},
        {"waiting-for-permission", C::waitingForPermission, std::string("允许后会继续开启音频"), std::nullopt, std::nullopt,
         AudioUseMode::duplex},
        {"retry", C::retry, std::string("重新开启无线音频"), std::string("音频已中断"), std::nullopt, AudioUseMode::duplex},
        {"failed", C::failed, std::string("重试开启无线音频"), std::string("连接已断开"), std::nullopt, AudioUseMode::duplex},
        {"recovery", C::recovery, std::string("重试恢复音频"), std::string("声音设备未能恢复"), std::nullopt, AudioUseMode::duplex},
        {"system-unavailable", C::systemUnavailable, std::string("系统音频服务暂不可用，恢复后可手动重新开启。"),
         std::nullopt, std::nullopt, AudioUseMode::duplex},
    };
    const std::pair<Layout, const char*> layouts[] = {
        {Layout::mobile, "mobile"}, {Layout::desktop, "desktop"}, {Layout::menu, "menu"}};

    int written = 0;
    for (const auto& [layout, layoutName] : layouts) {
        for (const Shot& shot : shots) {
            QWidget window;
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, TevraAudioAppearance::background());
            window.setPalette(palette);
            window.setAutoFillBackground(true);
            auto* column = new QVBoxLayout(&window);
            column->setContentsMargins(16, 16, 16, 16);
            auto m = model(shot.control, layout);
            m.detail = shot.detail;
            m.errorDetail = shot.error;
            m.speakerWarning = shot.warning;
            m.mode = shot.mode;
            m.waveform = &monitor;
            // A detail takes the place of the route, so only shots without one get a route to
            // show.
            if (!shot.detail && shot.control != C::unavailable) m.route = TevraAudioRoute("小明的 iPhone 扬声器", false);
            auto* card = new TevraAudioSessionCard(m, environment(), &window);
            column->addWidget(card);
            window.resize(layout == Layout::menu ? 300 : 380, layout == Layout::menu ? 330 : 440);
            window.show();
            QCoreApplication::processEvents();
            if (shot.control == C::running) {
                // Real audio through the monitor: a 1 kHz tone on the microphone, analysed once.
                std::vector<float> tone(4096);
                for (std::size_t i = 0; i < tone.size(); ++i) {
                    // At 48000 samples a second a 1 kHz tone repeats every 48 samples, so 4096
                    // samples hold about 85 cycles. The factor 0.5 keeps the peaks at half of full
                    // scale.
                    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
                }
                monitor.record(tone, AudioMonitorChannel::microphone, 1, 48000, 1, 0);
                // The tone must be recorded before this tick, which is what makes the monitor
                // analyse it. The assert ends the test if no analysis took place, so no picture is
                // saved without one.
                ASSERT_TRUE(testing::tickSpectrum(spectrumTicks));
                // Two frames: the look changes with a 0.22 s cross-fade.
                harness.clock.advance(0.5);
                card->spectrum().displayView().draw(harness.clock.now());
                harness.clock.advance(0.3);
                card->spectrum().displayView().draw(harness.clock.now());
            }
            // A full second is longer than the 0.22 s fade. applyTransitions then puts the end
            // state on the widgets before the window is captured.
            harness.clock.advance(1.0);
            card->applyTransitions();
            const QImage image = window.grab().toImage();
            const auto file = folder / (std::string("session-card-") + layoutName + "-" + shot.name + ".png");
            ASSERT_TRUE(image.save(QString::fromStdString(file.string()))) << file;
            ++written;
            // Only the microphone shot is checked, because its source is certain: the tone was
            // recorded on that channel and the mode uses no speaker.
            if (shot.control == C::running && shot.mode == AudioUseMode::microphone) {
                EXPECT_EQ(card->spectrum().displayView().source(), AudioSpectrumSource::microphone)
                    << "the tone reached the bars";
            }
        }
    }
    // Eleven shots in three layouts make 33 files. A shot added to the table must raise this
    // number by three.
    EXPECT_EQ(written, 33);
}

} // namespace
} // namespace jorvale
