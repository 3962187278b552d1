/*
 * Follows a connection widget from its stored snapshot to the drawn pixels. The provider turns a
 * snapshot into dated timeline entries, the view turns an entry's snapshot into texts and frames,
 * and the device figure turns a peer kind and state into parts and colours. Most tests compare
 * tables of expected values against a fixed time, while the drawing tests paint into an image and
 * probe single pixels or save it as PNG. The main function at the end sets up the Qt application
 * that fonts and painting rely on.
 */
#include "Extensions/KelvaneMacWidgets/SessionWidgetProvider.h"

#include <filesystem>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "Extensions/KelvaneMacWidgets/SessionWidgetDevice.h"
#include "Extensions/KelvaneMacWidgets/SessionWidgetView.h"
#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Widgets/WidgetTestSupport.h"

namespace jorvale {
namespace {

using State = SessionWidgetSnapshot::State;
using Part = SessionWidgetDevice::Part;
using Role = SessionWidgetDevice::Part::Role;

const SessionWidgetPeer kPad{"iPad", SessionPeerKind::iPad};
// Seconds as a double. At this size halves and whole numbers are still exact, so times in the
// tables can be compared for equality.
constexpr double kNow = 1'800'000'000.0;

// A snapshot counts as fresh up to 300 s after its date. A fresh one gives two entries, itself now
// and a disconnected one at its expiry, and asks for a reload at that expiry. A snapshot that is
// stale, disconnected or absent gives a single disconnected entry and no reload.
TEST(SessionWidgetProvider, TimelineTable) {
    struct Row {
        const char* label;
        std::optional<SessionWidgetSnapshot> read;
        SessionWidgetTimeline expected;
    };
    // Dated 100 s ago, so it expires at kNow - 100 + 300 = kNow + 200. The expiry entry keeps the
    // peer but falls back to duplex, although this snapshot says speaker.
    const SessionWidgetSnapshot active{kPad, State::active, AudioUseMode::speaker, kNow - 100};
    // The limit itself is still fresh. Its expiry is kNow - 300 + 300 = kNow, so both entries
    // carry the same date and their order decides which comes last.
    const SessionWidgetSnapshot readyAt300{kPad, State::ready, AudioUseMode::duplex, kNow - 300};
    const SessionWidgetSnapshot readyAt300_5{kPad, State::ready, AudioUseMode::duplex, kNow - 300.5};
    // A date ahead of the clock is handled like a stale one; it does not stretch the fresh period.
    const SessionWidgetSnapshot future{kPad, State::active, AudioUseMode::duplex, kNow + 10};
    // The replacement entry is dated kNow, not with the snapshot's own date of five seconds ago.
    const SessionWidgetSnapshot gone{kPad, State::disconnected, AudioUseMode::duplex, kNow - 5};
    const SessionWidgetSnapshot justNow{kPad, State::reconnecting, AudioUseMode::duplex, kNow};
    const Row rows[] = {
        {"no snapshot", std::nullopt, {{{kNow, {std::nullopt, State::disconnected, AudioUseMode::duplex, kNow}}}, std::nullopt}},
        {"fresh active", active,
         {{{kNow, active}, {kNow + 200, {kPad, State::disconnected, AudioUseMode::duplex, kNow + 200}}}, kNow + 200}},
        {"exactly 300 s old is fresh", readyAt300,
         {{{kNow, readyAt300}, {kNow, {kPad, State::disconnected, AudioUseMode::duplex, kNow}}}, kNow}},
        {"dated now is fresh", justNow,
         {{{kNow, justNow}, {kNow + 300, {kPad, State::disconnected, AudioUseMode::duplex, kNow + 300}}}, kNow + 300}},
        {"300.5 s old", readyAt300_5, {{{kNow, {kPad, State::disconnected, AudioUseMode::duplex, kNow}}}, std::nullopt}},
        {"dated after now", future, {{{kNow, {kPad, State::disconnected, AudioUseMode::duplex, kNow}}}, std::nullopt}},
        {"disconnected with a peer", gone, {{{kNow, {kPad, State::disconnected, AudioUseMode::duplex, kNow}}}, std::nullopt}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SessionWidgetProvider::timeline(row.read, kNow), row.expected) << row.label;
    }
    EXPECT_EQ(SessionWidgetProvider::placeholder(kNow), (SessionWidgetEntry{kNow, SessionWidgetProvider::fallback(kNow)}));
    EXPECT_EQ(SessionWidgetProvider::gallery(kNow),
              (SessionWidgetSnapshot{SessionWidgetPeer{"iPad Pro", SessionPeerKind::iPad}, State::active, AudioUseMode::duplex, kNow}));
}

TEST(SessionWidgetProvider, ReadsTheSharedContainer) {
    testing::TemporaryFolder folder;
    // The provider finds the shared container through this variable, so the test reads and writes
    // inside the temporary folder and not in the user's data.
    testing::ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    asio::io_context io;
    // No container: the fallback.
    auto none = testing::runAwaitable(io, SessionWidgetProvider::timeline(io.get_executor(), kNow));
    EXPECT_EQ(none.entries.size(), 1u);
    EXPECT_EQ(none.entries[0].snapshot.peer, std::nullopt);
    // The folders and the file name below must match what the provider looks up by itself, since
    // the timeline call gets no path. With any other path it would return the fallback again.
    std::filesystem::path container = folder.path() / "jorvale" / "groups" / std::string(SessionWidgetStore::groupIdentifier);
    std::filesystem::create_directories(container);
    SessionWidgetStore store(io.get_executor(), container / "SessionWidget.json");
    EXPECT_TRUE(testing::runAwaitable(io, store.publish(kPad, State::active, AudioUseMode::microphone, kNow - 10)));
    auto read = testing::runAwaitable(io, SessionWidgetProvider::timeline(io.get_executor(), kNow));
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].snapshot, (SessionWidgetSnapshot{kPad, State::active, AudioUseMode::microphone, kNow - 10}));
    // Published at kNow - 10 and fresh for 300 s, which gives kNow + 290.
    EXPECT_EQ(read.reloadAfter, kNow + 290);
}

TEST(SessionWidgetView, TextsAndAccessibility) {
    // Expected texts for one snapshot. The label names the peer, or the connection status in
    // general when there is none, and the value describes the state.
    struct Row {
        std::optional<SessionWidgetPeer> peer;
        State state;
        AudioUseMode mode;
        const char* value;
        const char* label;
        std::optional<SessionWidgetView::ModeIcon> icon;
    };
    using Icon = SessionWidgetView::ModeIcon;
    // The audio mode counts only in the active state: the disconnected speaker row and the ready
    // microphone row show no icon and name no mode.
    const Row rows[] = {
        {std::nullopt, State::disconnected, AudioUseMode::duplex, "未连接", "连接状态", std::nullopt},
        {kPad, State::disconnected, AudioUseMode::speaker, "未连接", "iPad", std::nullopt},
        {kPad, State::reconnecting, AudioUseMode::duplex, "正在重新连接", "iPad", std::nullopt},
        {kPad, State::ready, AudioUseMode::microphone, "已连接，音频未开启", "iPad", std::nullopt},
        {kPad, State::active, AudioUseMode::microphone, "已连接，麦克风", "iPad", Icon::microphone},
        {kPad, State::active, AudioUseMode::speaker, "已连接，扬声器", "iPad", Icon::speaker},
        {kPad, State::active, AudioUseMode::duplex, "已连接，麦克风与扬声器", "iPad", Icon::duplex},
    };
    for (const Row& row : rows) {
        SessionWidgetView view(WidgetScheme::light, SessionWidgetSnapshot{row.peer, row.state, row.mode, kNow});
        EXPECT_EQ(view.accessibilityValue(), row.value);
        EXPECT_EQ(view.accessibilityLabel(), row.label);
        EXPECT_EQ(view.modeIcon(), row.icon) << row.value;
    }
}

TEST(SessionWidgetView, Layout) {
    const QSizeF size(SessionWidgetConfiguration::width, SessionWidgetConfiguration::height);
    SessionWidgetView fallback(WidgetScheme::light, SessionWidgetProvider::fallback(kNow));
    auto empty = fallback.layout(size);
    // The figure's middle is 27 + 116 / 2 = 85, the same x on which the mode icon is centred
    // further down.
    EXPECT_EQ(empty.device, QRectF(27, 5, 116, 70));
    // Without a peer there is nothing to name, so the device figure stands alone.
    EXPECT_TRUE(empty.name.isEmpty());
    EXPECT_TRUE(empty.modeIcon.isEmpty());
    EXPECT_TRUE(empty.caption.isEmpty());

    SessionWidgetView ready(WidgetScheme::light, SessionWidgetSnapshot{kPad, State::ready, AudioUseMode::duplex, kNow});
    auto withCaption = ready.layout(size);
    // The figure ends at 5 + 70 = 75, and a gap of 5 puts the name at 80. The same gap follows
    // between the name and the caption or icon line.
    EXPECT_EQ(withCaption.name.top(), 80);
    EXPECT_EQ(withCaption.caption.top(), withCaption.name.bottom() + 5);
    // The line under the name holds either a caption or an icon; a ready session has the caption.
    EXPECT_TRUE(withCaption.modeIcon.isEmpty());

    SessionWidgetView duplex(WidgetScheme::dark, SessionWidgetSnapshot{kPad, State::active, AudioUseMode::duplex, kNow});
    auto withIcon = duplex.layout(size);
    // The icon is 20.4 high in a line of 22, which leaves 0.8 free above and below it.
    EXPECT_EQ(withIcon.modeIcon.size(), QSizeF(31, 20.4));
    EXPECT_DOUBLE_EQ(withIcon.modeIcon.center().x(), 85);
    EXPECT_DOUBLE_EQ(withIcon.modeIcon.center().y(), withIcon.name.bottom() + 5 + 11); // centred in a 22-point line
    EXPECT_EQ(SessionWidgetView::modeColor(WidgetScheme::dark), QColor::fromRgbF(0.188f, 0.82f, 0.345f));

    // A long name stays on one line, cut off; the accessibility label keeps it whole.
    std::string longName(60, 'W');
    SessionWidgetView longView(WidgetScheme::light, SessionWidgetSnapshot{SessionWidgetPeer{longName, SessionPeerKind::mac},
                                                                          State::ready, AudioUseMode::duplex, kNow});
    std::string shown = longView.displayedName(size);
    // The sizes count bytes, and the ellipsis alone takes three in UTF-8. The text is shorter than
    // 60 only if at least four letters were dropped.
    EXPECT_LT(shown.size(), longName.size());
    EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos); // an ellipsis
    EXPECT_EQ(longView.accessibilityLabel(), longName);
    // A name that fits is shown unchanged, without an ellipsis.
    EXPECT_EQ(ready.displayedName(size), "iPad");
}

TEST(SessionWidgetDevice, FiguresPartsAndBadges) {
    // Expected parts in order, each with a role, a frame in canvas coordinates (x, y, width,
    // height) and a corner radius.
    struct Row {
        const char* label;
        std::optional<SessionPeerKind> kind;
        State state;
        std::vector<Part> parts;
    };
    // A badge needs a peer and a state other than reconnecting. Its radius 9.5 is half of its size
    // 19, which makes it a circle. It reaches past the screen's top right corner: on the iPad the
    // screen ends at x = 11 + 94 = 105 and the badge at 89 + 19 = 108. An absent peer and a mobile
    // peer share the figure of a tablet with a phone.
    const Row rows[] = {
        {"none, disconnected: no badge", std::nullopt, State::disconnected,
         {{Role::screen, {19, 12, 77, 48}, 9}, {Role::frontPhone, {76, 20, 25, 43}, 7}}},
        {"iPad disconnected: minus badge", SessionPeerKind::iPad, State::disconnected,
         {{Role::screen, {11, 6, 94, 57}, 9}, {Role::bottomBar, {45, 56, 26, 2}, 1}, {Role::badge, {89, 4, 19, 19}, 9.5}}},
        {"mac ready", SessionPeerKind::mac, State::ready,
         {{Role::screen, {12, 4, 92, 53}, 7}, {Role::base, {5, 59, 106, 5}, 2.5}, {Role::badge, {87, 0, 19, 19}, 9.5}}},
        {"desktop active", SessionPeerKind::desktop, State::active,
         {{Role::screen, {12, 4, 92, 53}, 7},
          {Role::neck, {50, 56, 16, 8}, 3},
          {Role::foot, {38, 64, 40, 4}, 2},
          {Role::badge, {87, 0, 19, 19}, 9.5}}},
        {"iPhone reconnecting: no badge", SessionPeerKind::iPhone, State::reconnecting,
         {{Role::screen, {37, 1, 42, 66}, 10}, {Role::topBar, {52, 7, 12, 3.3}, 1.65}}},
        {"mobile reconnecting", SessionPeerKind::mobile, State::reconnecting,
         {{Role::screen, {19, 12, 77, 48}, 9}, {Role::frontPhone, {76, 20, 25, 43}, 7}}},
        {"iPhone active: badge above the canvas", SessionPeerKind::iPhone, State::active,
         {{Role::screen, {37, 1, 42, 66}, 10}, {Role::topBar, {52, 7, 12, 3.3}, 1.65}, {Role::badge, {63, -1, 19, 19}, 9.5}}},
    };
    for (const Row& row : rows) {
        SessionWidgetDevice device(WidgetScheme::light, false, row.kind, row.state);
        EXPECT_EQ(device.parts(), row.parts) << row.label;
        // Dashes mark reconnecting alone, while the accent covers reconnecting and active. Ready
        // and disconnected have neither.
        EXPECT_EQ(device.dashed(), row.state == State::reconnecting) << row.label;
        EXPECT_EQ(device.isAccent(), row.state == State::reconnecting || row.state == State::active) << row.label;
    }
    // Screens and stands are centred on the canvas's middle (all figures but the tablet with phone).
    for (auto kind : {SessionPeerKind::mac, SessionPeerKind::desktop, SessionPeerKind::iPhone, SessionPeerKind::iPad}) {
        for (const Part& part : SessionWidgetDevice(WidgetScheme::light, false, kind, State::ready).parts()) {
            // The badge sits at a corner, so it is left out. The other parts are centred on 116 /
            // 2 = 58, for example the desktop's foot at 38 + 40 / 2. The tablet with phone is not
            // in the list because its screen is centred on 19 + 77 / 2 = 57.5.
            if (part.role != Role::badge) {
                EXPECT_DOUBLE_EQ(part.frame.center().x(), 58) << kind;
            }
        }
    }
}

TEST(SessionWidgetDevice, Colours) {
    // Ink and glass depend on the state and the colour scheme; the peer kind plays no part in
    // them.
    struct Row {
        State state;
        WidgetScheme scheme;
        QColor ink, glass;
    };
    // The components are narrowed to float explicitly, because a braced list or a warning-strict
    // build may object to a silent double to float conversion.
    auto c = [](double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); };
    const Row rows[] = {
        {State::reconnecting, WidgetScheme::light, c(0.596, 0.376, 0.086), c(0.988, 0.941, 0.855)},
        {State::reconnecting, WidgetScheme::dark, c(0.976, 0.733, 0.392), c(0.188, 0.149, 0.094)},
        {State::active, WidgetScheme::light, c(0.141, 0.541, 0.239), c(0.89, 0.953, 0.914)},
        {State::active, WidgetScheme::dark, c(0.188, 0.82, 0.345), c(0.09, 0.184, 0.141)},
        {State::ready, WidgetScheme::light, c(0.455, 0.486, 0.533), c(0.941, 0.945, 0.957)},
        {State::disconnected, WidgetScheme::dark, c(0.561, 0.58, 0.616), c(0.149, 0.157, 0.188)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SessionWidgetDevice::ink(row.state, row.scheme), row.ink) << row.state;
        EXPECT_EQ(SessionWidgetDevice::glass(row.state, row.scheme), row.glass) << row.state;
    }
    EXPECT_EQ(SessionWidgetDevice::background(WidgetScheme::light), c(1, 1, 1));
    EXPECT_EQ(SessionWidgetDevice::background(WidgetScheme::dark), c(0.11, 0.11, 0.11));
    EXPECT_NEAR(SessionWidgetDevice::easeInOut(0), 0, 1e-9);
    // The curve passes through its midpoint, and the two checks at 0.2 and 0.8 place it below the
    // straight line early and above it late.
    EXPECT_NEAR(SessionWidgetDevice::easeInOut(0.5), 0.5, 1e-6);
    EXPECT_NEAR(SessionWidgetDevice::easeInOut(1), 1, 1e-9);
    EXPECT_LT(SessionWidgetDevice::easeInOut(0.2), 0.2); // slow start
    EXPECT_GT(SessionWidgetDevice::easeInOut(0.8), 0.8); // slow end
}

// Paints one widget and returns the image. By default there is no previous state and the progress
// is 1, which gives the finished picture; passing a previous state with a smaller progress gives a
// moment within the change.
QImage draw(const SessionWidgetSnapshot& snapshot, WidgetScheme scheme, std::optional<State> previous = std::nullopt,
            double progress = 1, bool reduceMotion = false) {
    // 340 pixels hold the 170 point widget at scale 2.
    QImage image(340, 340, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it is cleared before anything is painted with
    // blending.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(2, 2);
    SessionWidgetView(scheme, snapshot).paint(painter, QSizeF(170, 170), reduceMotion, previous, progress);
    // The painter has to let go of the image before the image is returned.
    painter.end();
    return image;
}

// Pixel of the canvas point (x, y) of the device figure in a drawn widget (canvas at (27, 5), scale 2).
QColor figurePixel(const QImage& image, double x, double y) { return image.pixelColor(int((27 + x) * 2), int((5 + y) * 2)); }

// Allows a difference of 3 out of 255 per channel for rounding while painting. Alpha is not
// compared.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
}

TEST(SessionWidgetDevice, DrawsColoursAndAnimatesChanges) {
    const SessionWidgetSnapshot active{SessionWidgetPeer{"Desk", SessionPeerKind::desktop}, State::active, AudioUseMode::duplex, kNow};
    QImage image = draw(active, WidgetScheme::light);
    // Canvas point (40, 30) lies inside the desktop's screen, which spans x 12 to 104 and y 4 to
    // 57. It maps to pixel ((27 + 40) * 2, (5 + 30) * 2) = (134, 70).
    EXPECT_TRUE(near(figurePixel(image, 40, 30), SessionWidgetDevice::glass(State::active, WidgetScheme::light)));
    EXPECT_TRUE(near(figurePixel(image, 58, 66), SessionWidgetDevice::ink(State::active, WidgetScheme::light))); // the foot
    // This point is 7 left of the badge's centre at (96.5, 9.5) and still within its radius of
    // 9.5, so it probes the badge's fill away from its middle.
    EXPECT_TRUE(near(figurePixel(image, 89.5, 9.5), SessionWidgetDevice::ink(State::active, WidgetScheme::light))); // badge

    // Half way through a change from active to reconnecting the glass lies between the two colours; with
    // reduced motion it is the new colour at once.
    SessionWidgetSnapshot reconnecting = active;
    // Only the state differs from the first drawing, so a change of colour at the same pixel comes
    // from the state alone.
    reconnecting.state = State::reconnecting;
    QColor from = SessionWidgetDevice::glass(State::active, WidgetScheme::light);
    QColor to = SessionWidgetDevice::glass(State::reconnecting, WidgetScheme::light);
    QColor middle = figurePixel(draw(reconnecting, WidgetScheme::light, State::active, 0.5), 40, 30);
    // Red goes from about 227 (0.89 * 255) to about 252 (0.988 * 255). The margin of 5 demands a
    // value strictly between 232 and 247, which neither end colour can meet.
    EXPECT_GT(middle.red(), std::min(from.red(), to.red()) + 5);
    EXPECT_LT(middle.red(), std::max(from.red(), to.red()) - 5);
    EXPECT_TRUE(near(figurePixel(draw(reconnecting, WidgetScheme::light, State::active, 0.5, true), 40, 30), to));
    // At progress 0 the old colour is still in place, although the snapshot already says
    // reconnecting.
    EXPECT_TRUE(near(figurePixel(draw(reconnecting, WidgetScheme::light, State::active, 0), 40, 30), from));
}

// The drawn entries of the edge cases, for people to look at.
TEST(SessionWidgetView, WritesReviewPNGs) {
    // The base folder is fixed when the test is compiled, and the pictures stay there after the
    // run.
    std::filesystem::path folder = std::filesystem::path(JORVALE_SCREENSHOT_DIR) / "widget";
    std::filesystem::create_directories(folder);
    // One picture to write; the name becomes the file name, so two shots with the same name would
    // overwrite each other.
    struct Shot {
        const char* name;
        SessionWidgetSnapshot snapshot;
        WidgetScheme scheme;
    };
    // Between them the shots cover the four states, both colour schemes, names in Chinese and a
    // name too long for its line.
    const Shot shots[] = {
        {"fallback", SessionWidgetProvider::fallback(kNow), WidgetScheme::light},
        {"gallery", SessionWidgetProvider::gallery(kNow), WidgetScheme::light},
        {"ipad-disconnected", {kPad, State::disconnected, AudioUseMode::duplex, kNow}, WidgetScheme::light},
        {"mac-ready", {SessionWidgetPeer{"MacBook Pro", SessionPeerKind::mac}, State::ready, AudioUseMode::duplex, kNow}, WidgetScheme::light},
        {"desktop-active-microphone", {SessionWidgetPeer{"桌面电脑", SessionPeerKind::desktop}, State::active, AudioUseMode::microphone, kNow}, WidgetScheme::light},
        {"iphone-reconnecting", {SessionWidgetPeer{"iPhone", SessionPeerKind::iPhone}, State::reconnecting, AudioUseMode::duplex, kNow}, WidgetScheme::light},
        {"mobile-reconnecting-dark", {SessionWidgetPeer{"移动设备", SessionPeerKind::mobile}, State::reconnecting, AudioUseMode::duplex, kNow}, WidgetScheme::dark},
        {"ipad-active-speaker-dark", {kPad, State::active, AudioUseMode::speaker, kNow}, WidgetScheme::dark},
        {"long-name", {SessionWidgetPeer{std::string(40, 'W') + " 的 iPad", SessionPeerKind::iPad}, State::active, AudioUseMode::duplex, kNow}, WidgetScheme::light},
        {"disconnected-dark", {std::nullopt, State::disconnected, AudioUseMode::duplex, kNow}, WidgetScheme::dark},
    };
    for (const Shot& shot : shots) {
        std::filesystem::path file = folder / (std::string(shot.name) + ".png");
        // A failed save ends the test here, because file_size would throw on a missing file.
        ASSERT_TRUE(draw(shot.snapshot, shot.scheme).save(QString::fromStdString(file.string()), "PNG")) << file;
        // A coarse check that something was encoded; no pixels are compared, so a changed
        // appearance does not fail this test.
        EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    }
}

} // namespace
} // namespace jorvale

// Supplies its own entry point because the widget tests need a QApplication that lives as long as
// they run. GoogleTest is initialised first, so it removes its own flags from the arguments before
// Qt reads them.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it to register them) makes no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Qt picks its platform plugin while the application object is constructed, so this has to
    // come before it. Offscreen lets the tests run without a display, and a value already set by
    // the caller is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
