/*
 * Runs the main window and the menu-bar window against a scripted runtime and checks what they
 * show, what they send and which colours they paint. A fixture builds an AppStore from an initial
 * AppState that the test may adjust, puts the widgets on it and looks up their children by object
 * name. Later changes arrive through button presses, actions sent to the store or snapshots
 * published by the runtime. Both Qt's events and the main executor carry them, so tests settle or
 * wait between an action and its check. Widgets are destroyed before the stores they were built
 * on, also where a test rebuilds them in a loop.
 */
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <QApplication>
#include <QToolButton>

#include "Apps/macOS/Features/MacAudioMenu.h"
#include "Apps/macOS/Features/MacAudioScreen.h"
#include "Apps/macOS/Features/MacDiagnosticsSettings.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Tests/AppWindows/QtTestSupport.h"
#include "Tests/Features/FeatureTestSupport.h"
#include "Shared/Presentation/TevraAudioAppearance.h"
#include "Shared/Presentation/TevraAudioHeader.h"
#include "Shared/Presentation/TevraAudioSessionCard.h"

namespace jorvale::app {
namespace {

using features::AudioAppFeature;
using features::testing::ScriptedRuntime;
using testing::find;
using testing::settle;
using testing::shown;

// The first descendant of a class without its own meta-object (findChild cannot tell those apart).
template <typename T>
T* ofType(QWidget* root) {
    // The search is recursive but leaves out the root itself. With several matches the first in
    // findChildren's order wins, so this suits a class that occurs once under the root.
    for (QWidget* child : root->findChildren<QWidget*>()) {
        if (auto* found = dynamic_cast<T*>(child)) return found;
    }
    return nullptr;
}

// Owns what a main window needs. SetUp runs once per test, while make and TearDown can alternate
// within a test to get a fresh window for each table row.
struct WindowFixture : ::testing::Test {
    // Declared first and so destroyed last, after the store whose dependencies are made from it.
    ScriptedRuntime runtime;
    std::unique_ptr<DiagnosticCenter> center;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<DriverStore> drivers;
    std::unique_ptr<MacAudioScreen> screen;

    void SetUp() override {
        // The folder carries the test's name, so differently named tests keep separate defaults
        // and diagnostics within the shared home. HOME must be set, since a path cannot be built
        // from a null pointer.
        const auto folder = std::filesystem::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
        center = std::make_unique<DiagnosticCenter>(folder / "LocalDiagnostics", false, DiagnosticCenter::kAudioLimit);
        defaults = std::make_unique<platform::UserDefaults>("windows-test", folder / "defaults");
        // These are raw pointers into the fixture, handed to a static setter, so TearDown has to
        // clear them before the members go. make does not set them again: a window built after a
        // TearDown in mid-test runs without diagnostic sources.
        MacDiagnosticsSettings::setDiagnosticSources(center.get(), defaults.get());
    }

    // The setup function changes the state before the store exists, so a test can start in any
    // phase without sending the actions that lead there. Without a function the window shows the
    // default Mac state.
    void make(std::function<void(AppState&)> setup = nullptr) {
        AppState state(AudioPlatform::mac);
        if (setup) setup(state);
        store = std::make_unique<AppStore>(state, AudioAppFeature(), features::testing::testDependencies(runtime),
                                           platform::MainExecutor::executor());
        drivers = std::make_unique<DriverStore>(features::DriverStatusFeature::State{},
                                                features::DriverStatusFeature(),
                                                features::DependencyValues(features::DependencyContext::test),
                                                platform::MainExecutor::executor());
        screen = std::make_unique<MacAudioScreen>(*store, *drivers);
        // Above both minimum sizes that the settings test reads, 620 by 520 for the main content
        // and 520 by 420 for the settings.
        screen->resize(780, 620);
        screen->show();
        settle();
    }

    // Resetting an empty pointer does nothing, so the loops below may call this before their first
    // make.
    void TearDown() override {
        // The screen was constructed from both stores, so it goes before them. The settle
        // afterwards handles what their destruction queued while the runtime is still there.
        screen.reset();
        store.reset();
        drivers.reset();
        settle();
        MacDiagnosticsSettings::setDiagnosticSources(nullptr, nullptr);
    }

    // Gives null for a name that is not found, which shown() counts as not shown. A negative check
    // therefore passes for a hidden widget and for one that was never made.
    QWidget* w(const char* name) { return find<QWidget>(screen.get(), name); }
    // Tries a label first, then a push button. A missing widget gives the same empty string as an
    // empty text, so comparing with "" does not prove that the widget exists.
    QString text(const char* name) {
        if (auto* label = find<QLabel>(screen.get(), name)) return label->text();
        if (auto* button = find<QPushButton>(screen.get(), name)) return button->text();
        return {};
    }
};

// Takes the pairing from a published snapshot to the confirm command, and on to the waiting state
// that follows it.
TEST_F(WindowFixture, PairingCardShowsTheCodeFromASnapshotAndCtrlReturnConfirms) {
    make();
    store->send(AudioAppFeature::Appeared{});
    settle();
    // Appeared is what subscribes the store to the runtime. Without a subscriber the snapshot
    // published below would reach nobody, so the test stops here.
    ASSERT_EQ(runtime.subscribers.size(), 1u);
    RuntimeSnapshot s;
    s.revision = 1;
    s.commandID = store->state().commandID;
    s.connection = ConnectionPhase::pairing;
    s.listening = true;
    // Tags in the name show whether the label would interpret markup; the expected text further
    // down still contains them literally.
    s.peerName = "<b>小明</b> 的 iPhone";
    s.pairingCode = "482 913";
    runtime.publish(s);
    // Publishing only queues the snapshot's way to the window, so the check polls, for up to five
    // seconds, instead of reading the widget at once.
    ASSERT_TRUE(testing::eventually([&] { return shown(w("pairingCode"), screen.get()); }));
    auto* code = find<QLabel>(screen.get(), "pairingCode");
    EXPECT_EQ(code->text(), "482 913");
    EXPECT_EQ(code->font().pointSize(), 36);
    EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The design's monospaced system font, and what the user sees of it: every digit and the space take one
    // width. (Whether fontconfig calls the font it picks fixed-pitch depends on the fonts installed.)
    const QFont designed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    EXPECT_EQ(code->font().family(), designed.family());
    EXPECT_EQ(code->font().styleHint(), QFont::Monospace);
    EXPECT_EQ(code->font().weight(), QFont::DemiBold);
    const QFontMetricsF metrics(code->font());
    // Each glyph's advance is compared with that of the digit 0. A failure prints the code point,
    // which keeps the space readable in the output.
    for (QChar glyph : QStringLiteral("0123456789 ")) {
        EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(glyph), metrics.horizontalAdvance(QLatin1Char('0'))) << int(glyph.unicode());
    }
    // The peer name is plain text, never markup.
    EXPECT_EQ(text("deviceName"), "<b>小明</b> 的 iPhone");
    EXPECT_EQ(find<QLabel>(screen.get(), "deviceName")->textFormat(), Qt::PlainText);
    // While the pairing card is up, the session card and its connection button give way to it.
    EXPECT_FALSE(shown(w("sessionCardSlot"), screen.get()));
    EXPECT_FALSE(shown(w("connectionButton"), screen.get()));
    testing::screenshot(screen.get(), "main-pairing");

    // Qt matches a window's shortcuts only while that window is active, so this has to come before
    // the key press.
    screen->activateWindow();
    QTest::keyClick(screen.get(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(testing::eventually([&] {
        // Searches the whole record, because the confirmation need not be the only operation the
        // runtime has received by now.
        for (const auto& op : runtime.operations) {
            if (op.command == AudioCommand::confirmPairing()) return true;
        }
        return false;
    }));
    // The test publishes no second snapshot, so the phase moves on as a result of the confirm
    // command alone.
    EXPECT_EQ(store->state().connection.phase, ConnectionPhase::waitingForPeer);
    settle();
    EXPECT_TRUE(shown(w("pairingProgress"), screen.get()));
    // Once confirmed, the confirm button makes room for the progress display, while cancelling
    // stays possible.
    EXPECT_FALSE(shown(w("confirmPairing"), screen.get()));
    EXPECT_TRUE(shown(w("cancelPairing"), screen.get()));
}

// Builds a new window for each row and compares the cards, texts and buttons with the table.
TEST_F(WindowFixture, WhatTheMainWindowShowsByState) {
    struct Row {
        const char* name;
        std::function<void(AppState&)> setup;
        bool pairingCard;
        QString cardName;
        QString cardSubtitle;
        QString connectionButton;  // empty: no button
        bool stopAudio;
    };
    // Read together, the rows show when the pairing card appears: a code brings it up even in the
    // ready phase, and waitingForPeer does so without a code, but the pairing phase without a code
    // leaves the session card in place.
    const std::vector<Row> rows{
        {"idle paused", nullptr, false, "服务已暂停", "在移动设备上打开 Jorvale，选择这台 Mac。", "开始等待连接", false},
        {"code while ready",
         [](AppState& s) {
             s.connection.phase = ConnectionPhase::ready;
             s.connection.pairingCode = "1";
             s.connection.peerName = "iPad";
         },
         true, "iPad", "已连接", "断开连接", false},
        {"waiting without code", [](AppState& s) { s.connection.phase = ConnectionPhase::waitingForPeer; }, true,
         "正在连接", "配对码已确认，正在检查双向连接。", "", false},
        {"pairing without code", [](AppState& s) { s.connection.phase = ConnectionPhase::pairing; }, false, "正在连接",
         "请确认另一台设备上显示的数字完全一致。", "", false},
        {"reconnecting",
         [](AppState& s) {
             // The one row with a stop button for audio. The connection button here offers to
             // cancel rather than to disconnect.
             s.connection.phase = ConnectionPhase::reconnecting;
             s.connection.peerName = "iPhone";
         },
         false, "iPhone", "正在重新连接", "取消连接", true},
        {"releasing", [](AppState& s) { s.connection.phase = ConnectionPhase::releasing; }, false, "正在断开连接",
         "正在结束连接并恢复音频设备。", "", false},
        {"cleanup while ready",
         [](AppState& s) {
             s.connection.phase = ConnectionPhase::ready;
             s.connection.peerName = "iPhone";
             // A required cleanup changes only the subtitle, which asks for the audio to be
             // restored on the Mac; the peer name and the disconnect button stay as in a normal
             // ready state.
             s.cleanupRequired = true;
         },
         false, "iPhone", "请在 Mac 恢复音频", "断开连接", false},
        {"ready without a name", [](AppState& s) { s.connection.phase = ConnectionPhase::ready; }, false, "已连接",
         "在移动设备上选择麦克风或扬声器，然后开启。", "断开连接", false},
        {"failed, listening",
         [](AppState& s) {
             s.connection.phase = ConnectionPhase::failed;
             // Listening outweighs the failed phase: the card reads as waiting for a connection,
             // and the button offers to pause the service, where the first row, not listening,
             // offers to start it.
             s.connection.listening = true;
         },
         false, "等待连接", "在移动设备上打开 Jorvale，选择这台 Mac。", "暂停服务", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        // Replaced only after TearDown has destroyed the store that used the old one. Recorded
        // operations and subscribers of the previous row are gone with it.
        runtime = ScriptedRuntime();
        make(row.setup);
        EXPECT_EQ(shown(w("pairingCard"), screen.get()), row.pairingCard);
        // Exactly one of the two cards is visible in each row.
        EXPECT_EQ(shown(w("sessionCardSlot"), screen.get()), !row.pairingCard);
        EXPECT_EQ(text("deviceName"), row.cardName);
        EXPECT_EQ(text("deviceSubtitle"), row.cardSubtitle);
        // An empty button text in the row stands for a hidden button, and then the text itself is
        // not compared.
        EXPECT_EQ(shown(w("connectionButton"), screen.get()), !row.connectionButton.isEmpty());
        if (!row.connectionButton.isEmpty()) {
            EXPECT_EQ(text("connectionButton"), row.connectionButton);
        }
        EXPECT_EQ(shown(w("stopAudio"), screen.get()), row.stopAudio);
    }
}

// Besides writing two pictures, this checks the card's model while audio runs and that pressing
// its toggle stops the audio.
TEST_F(WindowFixture, ScreenshotsOfIdleAndStreaming) {
    make([](AppState& s) { s.connection.listening = true; });
    testing::screenshot(screen.get(), "main-idle");
    TearDown();
    make([](AppState& s) {
        s.connection.phase = ConnectionPhase::ready;
        s.connection.listening = true;
        s.connection.peerName = "小明的 iPhone";
        s.audio.phase = AudioPhase::running;
        s.audio.mode = AudioUseMode::duplex;
        s.audio.supportsDuplex = true;
        s.audio.route = TevraAudioRoute("扬声器", false);
    });
    auto* slot = find<MacTevraAudioControl>(screen.get(), "sessionCardSlot");
    ASSERT_NE(slot, nullptr);
    // The optional has to hold a route before the next check dereferences it, hence an assertion
    // that ends the test.
    ASSERT_TRUE(slot->card()->model().route.has_value());
    // The card puts the peer's name and a space in front of the route's own name, so the route set
    // above as 扬声器 appears here behind the phone's name.
    EXPECT_EQ(slot->card()->model().route->name(), "小明的 iPhone 扬声器");
    EXPECT_EQ(slot->card()->model().control, TevraSessionControl::running);
    auto* toggle = find<QAbstractButton>(screen.get(), "toggleAudio");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isEnabled());
    toggle->click();
    settle();
    // Calling back() on an empty vector is undefined, so an unsent command must end the test here.
    ASSERT_FALSE(runtime.operations.empty());
    EXPECT_EQ(runtime.operations.back().command, AudioCommand::stopAudio());
    testing::screenshot(screen.get(), "main-streaming");
}

// Walks from the help to the settings and back to the main content, checking the widgets, the
// store and the events sent to the runtime at each end.
TEST_F(WindowFixture, SettingsReplaceTheMainContentAndDoneLeavesThem) {
    make([](AppState& s) {
        // The first and third entries are equal on purpose: both need a line of their own, which
        // is why lines are looked up by position and not by text.
        s.diagnostics.events = {"已启动", "已连接", "已启动"};
        s.diagnostics.metrics = "48 kHz · 0 丢包";
        s.diagnostics.detail = "等待连接";
    });
    find<QPushButton>(screen.get(), "openHelp")->click();
    settle();
    ASSERT_TRUE(screen->showingHelp());
    auto* helpSettings = screen->findChild<QPushButton*>("helpSettings");
    ASSERT_NE(helpSettings, nullptr);
    helpSettings->click();
    settle();
    // The one press in the help both closes it and opens the settings.
    EXPECT_FALSE(screen->showingHelp());
    EXPECT_TRUE(store->state().diagnostics.showingSettings);
    EXPECT_TRUE(shown(w("diagnosticsSettings"), screen.get()));
    EXPECT_FALSE(shown(w("mainContent"), screen.get()));
    // The minimum size follows the content: 520 by 420 for the settings, and 620 by 520 again once
    // they are left.
    EXPECT_EQ(screen->minimumSize(), QSize(520, 420));
    EXPECT_EQ(text("metricsLine"), "48 kHz · 0 丢包");
    EXPECT_EQ(text("runRecord.0"), "已启动");
    EXPECT_EQ(text("runRecord.2"), "已启动");
    testing::screenshot(screen.get(), "main-settings");
    find<QPushButton>(screen.get(), "settingsDone")->click();
    settle();
    EXPECT_FALSE(store->state().diagnostics.showingSettings);
    EXPECT_TRUE(shown(w("mainContent"), screen.get()));
    EXPECT_EQ(screen->minimumSize(), QSize(620, 520));
    const auto events = runtime.events("presentation.diagnostics");
    // The whole list is compared, so a repeated show or dismiss would fail as well as a missing
    // one.
    EXPECT_EQ(events, (std::vector<std::string>{"show", "dismiss"}));
}

// Replaces the three recorded lines by two and checks that texts and number of lines follow.
TEST_F(WindowFixture, RunRecordLinesFollowEveryNewSnapshotByPosition) {
    make([](AppState& s) {
        s.started = true;
        s.diagnostics.showingSettings = true;
        s.diagnostics.events = {"已启动", "已连接", "已断开"};
    });
    ASSERT_EQ(text("runRecord.2"), "已断开");
    RuntimeSnapshot s;
    s.revision = 1;
    s.events = {"已重新连接", "已连接"};
    s.detail = "正在接收";
    // The snapshot goes straight to the store as an action, so this test needs no subscription to
    // the runtime.
    store->send(AudioAppFeature::RuntimeUpdated{s});
    settle();
    EXPECT_EQ(text("runRecord.0"), "已重新连接");
    EXPECT_EQ(text("runRecord.1"), "已连接");
    // The new list has two entries, at positions 0 and 1. The third label must be gone altogether,
    // since a merely hidden one would still be found.
    EXPECT_EQ(find<QLabel>(screen.get(), "runRecord.2"), nullptr);
    EXPECT_EQ(text("detailLine"), "正在接收");
}

// Adds the menu-bar window to the main window's fixture; both sit on the same store, and the
// counters stand in for the shell that opens windows and quits.
struct MenuFixture : WindowFixture {
    std::unique_ptr<MacAudioMenu> menu;
    int opened = 0;
    int quits = 0;
    void makeMenu(std::function<void(AppState&)> setup) {
        make(setup);
        // The callbacks capture the fixture, which outlives the menu. The first counts requests to
        // open the main window, the second requests to quit.
        menu = std::make_unique<MacAudioMenu>(*store, MacAudioMenu::Shell{[this] { ++opened; }, [this] { ++quits; }});
        menu->show();
        settle();
    }
    void TearDown() override {
        // The menu was built on the store that the base class destroys, so it has to go first.
        menu.reset();
        WindowFixture::TearDown();
    }
    std::vector<QString> items() const {
        std::vector<QString> texts;
        for (QAction* action : menu->actionsMenu()->actions()) {
            // A separator is written as a dash, so that its position is compared along with the
            // items' texts.
            texts.push_back(action->isSeparator() ? QString("—") : action->text());
        }
        return texts;
    }
};

TEST_F(MenuFixture, ActionsMenuAndPeerLineByPhase) {
    struct Row {
        ConnectionPhase phase;
        bool listening;
        std::vector<QString> items;
        QString peerLine;
    };
    // Listening chooses between pausing the service and starting to wait. The disconnect item
    // comes with pairing, ready and reconnecting, but not with connecting or idle, and only ready
    // fills the peer line.
    const std::vector<Row> rows{
        {ConnectionPhase::connecting, true, {"暂停服务", "设置与运行记录", "—", "退出 Jorvale"}, ""},
        {ConnectionPhase::pairing, true, {"断开连接", "暂停服务", "设置与运行记录", "—", "退出 Jorvale"}, ""},
        {ConnectionPhase::ready, true, {"断开连接", "暂停服务", "设置与运行记录", "—", "退出 Jorvale"}, "iPad 已连接"},
        {ConnectionPhase::reconnecting, false,
         {"断开连接", "开始等待连接", "设置与运行记录", "—", "退出 Jorvale"}, ""},
        {ConnectionPhase::idle, false, {"开始等待连接", "设置与运行记录", "—", "退出 Jorvale"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.phase.caseName()));
        TearDown();
        makeMenu([&](AppState& s) {
            s.connection.phase = row.phase;
            s.connection.listening = row.listening;
            // Set for each phase, so an empty peer line comes from the phase and not from a
            // missing name.
            s.connection.peerName = "iPad";
        });
        EXPECT_EQ(items(), row.items);
        EXPECT_EQ(menu->peerLine(), row.peerLine);
    }
}

TEST_F(MenuFixture, PeerLineShowsARichTextNameAsPlainText) {
    makeMenu([](AppState& s) {
        s.connection.phase = ConnectionPhase::ready;
        s.connection.peerName = "<i>小红</i>的 iPad";
    });
    EXPECT_EQ(menu->peerLine(), "<i>小红</i>的 iPad 已连接");
    auto* line = find<QLabel>(menu.get(), "tevraHeaderPeer");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
}

// The menu-bar window shows the shared header (the main window's), whose peer line follows the connection,
// and draws its content in the dark scheme whatever the desktop's scheme is.
TEST_F(MenuFixture, TheSharedHeaderWithItsPeerLineInTheDarkScheme) {
    const TevraScheme dark = TevraScheme::dark;
    // The application is made light on purpose: dark colours found below can then only come from
    // the menu window itself.
    QApplication::setPalette(TevraAudioAppearance::palette(TevraScheme::light));
    makeMenu([](AppState& s) {
        s.connection.phase = ConnectionPhase::ready;
        s.connection.peerName = "iPad";
    });
    auto* header = ofType<TevraAudioHeader>(menu.get());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->objectName(), "menuHeader");
    EXPECT_EQ(find<QLabel>(header, "tevraHeaderTitle")->text(), "Jorvale");
    // The menu's header has no settings button, though it keeps the help button.
    EXPECT_EQ(find<QToolButton>(header, "openSettings"), nullptr);
    ASSERT_NE(find<QPushButton>(header, "openHelp"), nullptr);
    auto* peer = find<QLabel>(header, "tevraHeaderPeer");
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->isVisible());
    EXPECT_EQ(peer->text(), "iPad 已连接");
    store->send(AudioAppFeature::Connection{features::ConnectionFeature::Disconnect{}});
    settle();
    EXPECT_EQ(menu->peerLine(), "");

    // Dark colours: the window's background, the header's secondary texts, the card's surface and lines.
    const auto colour = [](const QColor& c) { return c.name(QColor::HexArgb); };
    // Grabbed once after the disconnect; both pixel checks below read this one picture.
    const QImage drawn = menu->grab().toImage();
    EXPECT_EQ(colour(drawn.pixelColor(2, 2)), colour(TevraAudioAppearance::background(dark)));
    EXPECT_TRUE(TevraAudioAppearance::schemeOf(*header) == dark);
    // The colour is searched as text, in the #AARRGGBB form that HexArgb gives, so the style sheet
    // has to write it the same way.
    EXPECT_THAT(find<QPushButton>(header, "openHelp")->styleSheet().toStdString(),
                ::testing::HasSubstr(colour(TevraAudioAppearance::secondary(dark)).toStdString()));
    EXPECT_GT(find<QLabel>(header, "tevraHeaderTitle")->palette().color(QPalette::WindowText).lightness(), 128)
        << "light text, not the light scheme's dark text";
    auto* card = ofType<TevraAudioSessionCard>(menu.get());
    ASSERT_NE(card, nullptr);
    // Takes the card's middle, three pixels below its top edge, and maps it to the menu's
    // coordinates because the picture is of the menu. Widget coordinates match picture pixels at a
    // device pixel ratio of 1.
    const QPoint inside = card->mapTo(menu.get(), QPoint(card->width() / 2, 3));
    EXPECT_EQ(colour(drawn.pixelColor(inside)), colour(TevraAudioAppearance::surface(dark)));
    EXPECT_THAT(find<QLabel>(card, "tevraAudioDetail")->styleSheet().toStdString(),
                ::testing::HasSubstr(colour(TevraAudioAppearance::secondary(dark)).toStdString()));
    EXPECT_EQ(colour(find<QLabel>(card, "tevraAudioDetail")->palette().color(QPalette::WindowText)),
              colour(TevraAudioAppearance::secondary(dark)));

    // The help popover and the actions menu are windows of their own and take the same scheme.
    find<QPushButton>(header, "openHelp")->click();
    settle();
    // Though a window of its own, the popover is still a QObject descendant of the menu, so
    // findChild reaches it.
    auto* help = menu->findChild<QWidget*>("menuHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(TevraAudioAppearance::schemeOf(*help) == dark);
    EXPECT_TRUE(TevraAudioAppearance::schemeOf(*menu->actionsMenu()) == dark);
    help->hide();
}

// Under a dark desktop scheme the main window takes the dark variants too; under a light one the light.
TEST_F(WindowFixture, TheMainWindowFollowsTheDesktopsScheme) {
    const auto colour = [](const QColor& c) { return c.name(QColor::HexArgb); };
    for (const TevraScheme scheme : {TevraScheme::dark, TevraScheme::light}) {
        SCOPED_TRACE(scheme == TevraScheme::dark ? "dark" : "light");
        TearDown();
        // Set before the window is built, so each round checks a window created under the scheme,
        // not one that switches while open.
        QApplication::setPalette(TevraAudioAppearance::palette(scheme));
        make();
        auto* header = ofType<TevraAudioHeader>(screen.get());
        ASSERT_NE(header, nullptr);
        EXPECT_THAT(find<QPushButton>(header, "openHelp")->styleSheet().toStdString(),
                    ::testing::HasSubstr(colour(TevraAudioAppearance::secondary(scheme)).toStdString()));
        auto* page = find<QWidget>(screen.get(), "mainPage");
        ASSERT_NE(page, nullptr);
        const QImage drawn = page->grab().toImage();
        EXPECT_EQ(colour(drawn.pixelColor(2, 2)), colour(TevraAudioAppearance::background(scheme)));
    }
    // The palette belongs to the application and outlives this test, so later tests in the same
    // process start from the light one.
    QApplication::setPalette(TevraAudioAppearance::palette(TevraScheme::light));
}

// The help popover opens attached to the header (under it), not at a corner of the screen, and a second
// press closes it.
TEST_F(MenuFixture, HelpOpensUnderTheHeaderAndClosesOnTheSecondPress) {
    makeMenu([](AppState&) {});
    // Moved away from the screen's origin, so a popover placed at a corner could not pass as one
    // placed under the header.
    menu->move(400, 200);
    settle();
    auto* header = find<QWidget>(menu.get(), "menuHeader");
    ASSERT_NE(header, nullptr);
    find<QPushButton>(menu.get(), "openHelp")->click();
    settle();
    auto* help = menu->findChild<QWidget*>("menuHelp");
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(help->isVisible());
    const QRect under(header->mapToGlobal(QPoint(0, 0)), header->size());
    const QRect shown = help->frameGeometry();
    // QRect's bottom() is the last row inside the rectangle, top + height - 1. A header at 200
    // with a height of 40 ends at 239, so the popover has to start at 240.
    EXPECT_EQ(shown.top(), under.bottom() + 1);
    // Centres are whole pixels, so an odd and an even width can differ by one even when properly
    // centred.
    EXPECT_LE(std::abs(shown.center().x() - under.center().x()), 1);
    find<QPushButton>(menu.get(), "openHelp")->click();
    settle();
    EXPECT_FALSE(help->isVisible());
}

TEST_F(MenuFixture, SettingsOpensTheMainWindowFirstAndQuitAsksTheShell) {
    makeMenu([](AppState& s) { s.connection.listening = true; });
    testing::screenshot(menu.get(), "menu-bar-window");
    // Triggers the action with the given text. It returns right after triggering, so the loop
    // never goes on over actions that the trigger may have changed, and a missing text is recorded
    // as a failure.
    auto trigger = [this](const QString& text) {
        const auto actions = menu->actionsMenu()->actions();
        for (QAction* action : actions) {
            if (action->text() == text) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no item " << text.toStdString();
    };
    trigger("设置与运行记录");
    settle();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(store->state().diagnostics.showingSettings);
    trigger("退出 Jorvale");
    // Checked without settling, so the shell's callback has to run within the trigger itself; the
    // same holds for the button press below.
    EXPECT_EQ(quits, 1);
    find<QPushButton>(menu.get(), "openMainWindow")->click();
    EXPECT_EQ(opened, 2);
}

} // namespace
} // namespace jorvale::app
