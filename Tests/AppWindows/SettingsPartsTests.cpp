/*
 * Checks the log-mode switch, the driver panel, the application delegate and the choice of the
 * menu-bar symbol. Each fixture builds its object in make from replaceable parts: defaults in a
 * test folder, driver checks that wait for the test, and a runtime whose shutdown can be held back
 * or made to fail. That lets a test stop in the middle of an asynchronous step, look at the state
 * there and then let it finish. Teardown drops the tested object first and what it was built on
 * afterwards.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "Apps/macOS/App/MacAppDelegate.h"
#include "Apps/macOS/Features/MacDiagnosticsSettings.h"
#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Tests/AppWindows/QtTestSupport.h"
#include "Tests/Features/FeatureTestSupport.h"

namespace jorvale::app {
namespace {

using features::AudioAppFeature;
using features::DriverStatusFeature;
using testing::eventually;
using testing::find;
using testing::settle;

// Gives the same folder for the whole of a test, so separate calls can open the same stored
// defaults.
std::filesystem::path testFolder() {
    const auto folder = std::filesystem::path(std::getenv("HOME")) /
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(folder);
    return folder;
}

// Puts the switch between a diagnostic center and stored defaults, whose starting values are
// chosen independently so that they can disagree.
struct ToggleFixture : ::testing::Test {
    std::unique_ptr<DiagnosticCenter> center;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<LocalDiagnosticRecordingToggle> toggle;

    void make(bool stored, bool centerOn) {
        const auto folder = testFolder();
        center = std::make_unique<DiagnosticCenter>(folder / "LocalDiagnostics", centerOn, DiagnosticCenter::kAudioLimit);
        defaults = std::make_unique<platform::UserDefaults>("toggle-test", folder / "defaults");
        // Written before the switch exists, so the switch meets the value when it appears and not
        // as a later change.
        defaults->setBool(DiagnosticCenter::kLogModeKey, stored);
        toggle = std::make_unique<LocalDiagnosticRecordingToggle>("日志模式", *center, *defaults);
        toggle->show();
        settle();
    }
    void TearDown() override {
        // The switch refers to the center and the defaults, so it goes before a further make
        // replaces them.
        toggle.reset();
        settle();
    }
    bool stored() const { return defaults->boolForKey(DiagnosticCenter::kLogModeKey); }
};

TEST_F(ToggleFixture, SwitchingOnAndOffReachesTheCenterOnceEach) {
    make(false, false);
    // The generation serves as a counter of changes in the center. One click must add exactly one:
    // from 0 it would read 1 after switching on and 2 after switching off, and a change applied
    // twice would show as a higher number.
    const auto generation = center->generation();
    toggle->click();
    ASSERT_TRUE(eventually([&] { return center->enabled(); }));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(center->generation(), generation + 1);
    toggle->click();
    ASSERT_TRUE(eventually([&] { return !center->enabled(); }));
    EXPECT_FALSE(stored());
    EXPECT_EQ(center->generation(), generation + 2);
}

TEST_F(ToggleFixture, AStoredChangeFromOutsideWhileShownReachesTheCenter) {
    make(false, false);
    // A second object over the same name and folder plays the outside writer; the switch under
    // test is not told directly.
    platform::UserDefaults other("toggle-test", testFolder() / "defaults");
    other.setBool(DiagnosticCenter::kLogModeKey, true);
    ASSERT_TRUE(eventually([&] { return center->enabled() && toggle->isChecked(); }));
}

// Mended: the switch never shows off while the center still records.
TEST_F(ToggleFixture, AppearingReconcilesTheStoredValueWithTheCenter) {
    struct Row {
        bool stored;
        bool centerOn;
    };
    // The center wins in each combination. Stored off with a recording center ends with the switch
    // on and on stored; stored on with an idle center ends with both off.
    for (const Row row : {Row{false, true}, Row{true, false}, Row{true, true}, Row{false, false}}) {
        SCOPED_TRACE(std::to_string(row.stored) + "/" + std::to_string(row.centerOn));
        TearDown();
        make(row.stored, row.centerOn);
        EXPECT_EQ(toggle->isChecked(), row.centerOn);
        EXPECT_TRUE(eventually([&] { return stored() == row.centerOn; }));
        // Gives the corrected stored value time to come back as a change, which must not alter the
        // center.
        settle();
        EXPECT_EQ(center->enabled(), row.centerOn);
    }
}

// Shows the driver panel over a check that stays open until the test answers it, so the state
// during a check can be looked at.
struct PanelFixture : ::testing::Test {
    // One entry per check that has started. Its size counts the checks, and yielding into an entry
    // answers that one.
    std::vector<platform::AsyncStream<std::vector<AudioDriverStatus>>::Continuation> inspections;
    std::unique_ptr<DriverStore> store;
    std::unique_ptr<DriverStatusPanel> panel;
    std::vector<QUrl> opened;

    void make() {
        features::DependencyValues values(features::DependencyContext::test);
        values.set<features::DriverStatusKey>(DriverStatusPort([this]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
            // Each check gets a stream of its own and waits for its first value. If the stream
            // finishes without one, next() gives nothing and the check returns an empty list.
            auto [stream, continuation] = platform::AsyncStream<std::vector<AudioDriverStatus>>::make();
            inspections.push_back(continuation);
            auto result = co_await stream.next();
            co_return result.value_or(std::vector<AudioDriverStatus>{});
        }));
        store = std::make_unique<DriverStore>(DriverStatusFeature::State{}, DriverStatusFeature(), std::move(values),
                                              platform::MainExecutor::executor());
        // Records the address instead of opening it, so the test starts no browser.
        panel = std::make_unique<DriverStatusPanel>(*store, [this](const QUrl& url) { opened.push_back(url); });
        panel->show();
        settle();
    }
    void TearDown() override {
        // Ends checks that are still waiting before the store they report to is destroyed, such as
        // the second one in the test below.
        for (auto& c : inspections) c.finish();
        panel.reset();
        store.reset();
        settle();
    }
};

TEST_F(PanelFixture, ChecksOnAppearanceShowsEntriesAndOpensTheConstantInstallerPage) {
    make();
    ASSERT_EQ(inspections.size(), 1u);  // the panel's appearance asked for a check
    // The check has not been answered yet, so a second one cannot be asked for and the placeholder
    // says that it is running.
    EXPECT_FALSE(find<QPushButton>(panel.get(), "recheckDrivers")->isEnabled());
    EXPECT_EQ(find<QLabel>(panel.get(), "driverPlaceholder")->text(), "正在检查…");
    // The third argument is the installed build and the fourth the loaded one. The speaker has 42
    // installed and nothing loaded, so its line says that loading is unconfirmed and its detail
    // asks for a restart.
    inspections[0].yield({AudioDriverStatus(AudioDriverKind::microphone, "42", "42", "42", true, std::nullopt),
                          AudioDriverStatus(AudioDriverKind::speaker, "42", "42", std::nullopt, false, std::nullopt)});
    ASSERT_TRUE(eventually([&] { return !store->state().checking; }));
    settle();
    EXPECT_TRUE(find<QPushButton>(panel.get(), "recheckDrivers")->isEnabled());
    EXPECT_TRUE(find<QLabel>(panel.get(), "driverPlaceholder")->isHidden());
    auto* microphone = panel->findChild<QWidget*>("driver.microphone");
    ASSERT_NE(microphone, nullptr);
    EXPECT_EQ(find<QLabel>(microphone, "driverPhase")->text(), "已就绪");
    EXPECT_EQ(find<QLabel>(microphone, "driverBuild")->text(), "已安装 42 · 已加载 42");
    auto* speaker = panel->findChild<QWidget*>("driver.speaker");
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(find<QLabel>(speaker, "driverBuild")->text(), "已安装 42 · 已加载 尚未确认");
    EXPECT_EQ(find<QLabel>(speaker, "driverDetail")->text(), "驱动已安装，请重启 Mac 后再次检查。");

    // Coming on screen again checks again.
    panel->hide();
    panel->show();
    settle();
    EXPECT_EQ(inspections.size(), 2u);

    find<QPushButton>(panel.get(), "openInstaller")->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), "https");
    EXPECT_EQ(opened[0].toString(), QString::fromLatin1(kInstallerPageURL));
}

// The loaded build alone is not enough: with 42 loaded but no installed build the line stays
// empty.
TEST(DriverStatusPanelTest, BuildLineOnlyWithAnInstalledBuild) {
    EXPECT_EQ(DriverStatusPanel::buildLine(
                  AudioDriverStatus(AudioDriverKind::microphone, "42", std::nullopt, "42", true, std::nullopt)),
              "");
}

// The delegate over a scripted runtime port; where asked, a real receiving service (never started, its
// output on an audio server that does not run) stands behind it for the widget publisher and the spectrum.
struct DelegateFixture : ::testing::Test {
    // With none there is no service at all; noContainer has a service but a factory that returns
    // no widget store; container adds a store writing to a file in the test folder.
    enum class Widget { none, noContainer, container };
    features::testing::ScriptedRuntime runtime;
    // The answers to quit requests in order: true lets the application end, false cancels the
    // quit.
    std::vector<bool> replies;
    // Whether the widget publisher still followed the service when the reply came.
    std::vector<bool> observingAtReply;
    int activations = 0;
    int flushes = 0;
    // The service keeps a raw pointer to this client, so the client must outlive it. The
    // declaration order and TearDown both see to that.
    std::unique_ptr<platform::AudioHardwareClient> audio;
    std::shared_ptr<MacAudioRuntime> service;
    std::filesystem::path widgetFile;
    std::unique_ptr<MacAppDelegate> delegate;

    void make(bool withRuntime, Widget widget = Widget::none) {
        MacAppDelegate::Parts parts;
        // Without a runtime the part keeps its default, and the delegate then has nothing to shut
        // down on quitting.
        if (withRuntime) parts.runtime = runtime.port();
        if (widget != Widget::none) {
            platform::AudioHardwareClient::Options options;
            options.socketPath = (testFolder() / "no-audio-server.sock").string();
            options.startServer = false;
            audio = std::make_unique<platform::AudioHardwareClient>(options);
            MacAudioRuntime::Dependencies d;
            d.main = platform::MainExecutor::executor();
            d.output.hardware = audio.get();
            d.trace = [](const StateTraceRecord&) {};
            service = MacAudioRuntime::create(std::move(d));
            parts.service = service;
            widgetFile = testFolder() / "group" / std::string(SessionWidgetStore::fileName);
            // Clears what an earlier run may have left, so a file found later was written by this
            // delegate's publisher.
            std::filesystem::remove_all(widgetFile.parent_path());
            std::filesystem::create_directories(widgetFile.parent_path());
            // The mode and the path are captured by value, because the delegate may call the
            // factory after make has returned.
            parts.widgetStore = [widget, file = widgetFile]() -> std::shared_ptr<SessionWidgetStore> {
                if (widget == Widget::noContainer) return nullptr;
                return std::make_shared<SessionWidgetStore>(platform::MainExecutor::executor(), file);
            };
        }
        parts.drivers = DriverStatusPort([]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
            co_return std::vector<AudioDriverStatus>{};
        });
        parts.activate = [this] { ++activations; };
        parts.reply = [this](bool value) {
            replies.push_back(value);
            // Read at the moment of the reply, since the order of stopping the publisher and
            // replying is what the test is after. Without a publisher nothing is added, so this
            // list can be shorter than replies.
            if (delegate && delegate->widgetPublisher()) observingAtReply.push_back(delegate->widgetPublisher()->observing());
        };
        parts.flush = [this]() -> asio::awaitable<void> {
            ++flushes;
            co_return;
        };
        delegate = std::make_unique<MacAppDelegate>(std::move(parts));
    }
    void TearDown() override {
        // The delegate goes first and the loops run once more while the service and its audio
        // client still exist; then the service goes before the client it points to.
        delegate.reset();
        settle();
        service.reset();
        audio.reset();
    }
};

// Two quit requests during one held shutdown must lead to a single shutdown, flush and reply.
TEST_F(DelegateFixture, LaunchPreparesAndAQuitTwiceShutsDownOnce) {
    make(true);
    delegate->applicationDidFinishLaunching();
    // Waiting for a recorded operation as well keeps the check from passing before the launch
    // command has even started, when nothing is pending yet.
    ASSERT_TRUE(eventually([&] { return !runtime.operations.empty() && !delegate->store().state().pending; }));
    // A held command is recorded but does not finish until release(), which keeps the first quit
    // open while the second arrives.
    runtime.held = {AudioCommand::Kind::shutdown};
    delegate->requestQuit();
    delegate->requestQuit();
    settle();
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(delegate->terminating());
    runtime.release();
    ASSERT_TRUE(eventually([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_EQ(flushes, 1);
    int shutdowns = 0;
    // The comparison adds 1 for a shutdown and 0 for any other operation.
    for (const auto& op : runtime.operations) shutdowns += op.command == AudioCommand::shutdown();
    EXPECT_EQ(shutdowns, 1);
}

// A delegate dropped while its quit waits for the service's stop leaves nothing behind that reads it: the
// stop's end, the flush and the reply never come to the dropped delegate.
TEST_F(DelegateFixture, ADelegateDroppedWhileItsQuitIsPendingIsNeverReadAgain) {
    make(true);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(eventually([&] { return !runtime.operations.empty() && !delegate->store().state().pending; }));
    runtime.held = {AudioCommand::Kind::shutdown};
    delegate->requestQuit();
    // The delegate may be dropped only once the shutdown has reached the runtime; otherwise the
    // test would not cover a quit that is already waiting.
    ASSERT_TRUE(eventually([&] {
        for (const auto& op : runtime.operations) {
            if (op.command == AudioCommand::shutdown()) return true;
        }
        return false;
    }));
    delegate.reset();
    // Lets the held shutdown finish after the delegate is gone, and the settle then runs whatever
    // was still to follow.
    runtime.release();
    settle();
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(flushes, 0);
}

TEST_F(DelegateFixture, AFailedShutdownCancelsTheQuitAndALaterOneStartsOver) {
    make(true);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(eventually([&] { return !delegate->store().state().pending; }));
    // The scripted runtime fails a shutdown with this exception until the entry is cleared.
    runtime.failures[AudioCommand::Kind::shutdown] =
        std::make_exception_ptr(AudioFailure(AudioFailure::Kind::recovery, "停止失败"));
    delegate->requestQuit();
    ASSERT_TRUE(eventually([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, std::vector<bool>{false});
    // The failure takes the delegate out of its terminating state, without which the second
    // request below could not start a new shutdown. The flush comes only after a successful one.
    EXPECT_FALSE(delegate->terminating());
    EXPECT_EQ(flushes, 0);
    runtime.failures.clear();
    delegate->requestQuit();
    ASSERT_TRUE(eventually([&] { return replies.size() == 2; }));
    EXPECT_TRUE(replies[1]);
}

TEST_F(DelegateFixture, TheWidgetPublisherFollowsTheServiceFromLaunchUntilASuccessfulQuit) {
    make(true, Widget::container);
    // The publisher is made at launch, not in the constructor, while the service's waveform is
    // available from the start.
    EXPECT_EQ(delegate->widgetPublisher(), nullptr);
    EXPECT_EQ(delegate->waveform(), service->waveform().get());
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->widgetPublisher(), nullptr);
    EXPECT_TRUE(delegate->widgetPublisher()->observing());
    // The idle service is published as it is: disconnected.
    ASSERT_TRUE(eventually([&] { return SessionWidgetStore::readFile(widgetFile).has_value(); }));
    EXPECT_EQ(SessionWidgetStore::readFile(widgetFile)->state, SessionWidgetSnapshot::State::disconnected);
    ASSERT_TRUE(eventually([&] { return !delegate->store().state().pending; }));

    // A failed quit keeps the publisher going; the next one stops it before the reply.
    runtime.failures[AudioCommand::Kind::shutdown] =
        std::make_exception_ptr(AudioFailure(AudioFailure::Kind::recovery, "停止失败"));
    delegate->requestQuit();
    ASSERT_TRUE(eventually([&] { return replies.size() == 1; }));
    runtime.failures.clear();
    delegate->requestQuit();
    ASSERT_TRUE(eventually([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<bool>{false, true}));
    // At the failed quit's reply the publisher was still following the service; at the successful
    // one it had already stopped.
    EXPECT_EQ(observingAtReply, (std::vector<bool>{true, false}));
    EXPECT_EQ(flushes, 1);
    // Stopping the publisher leaves the file in place, still saying disconnected.
    EXPECT_EQ(SessionWidgetStore::readFile(widgetFile)->state, SessionWidgetSnapshot::State::disconnected);
}

// A factory that returns no store must cost only the publisher: launch, flush and reply go on as
// usual and no file is written.
TEST_F(DelegateFixture, WithoutAWidgetContainerTheApplicationRunsAndQuitsWithoutAPublisher) {
    make(true, Widget::noContainer);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->widgetPublisher(), nullptr);
    ASSERT_TRUE(eventually([&] { return !delegate->store().state().pending; }));
    delegate->requestQuit();
    ASSERT_TRUE(eventually([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_EQ(flushes, 1);
    EXPECT_FALSE(std::filesystem::exists(widgetFile));
}

TEST_F(DelegateFixture, WithoutARuntimeQuitIsImmediate) {
    make(false);
    EXPECT_EQ(delegate->waveform(), nullptr);
    delegate->requestQuit();
    // Checked without settling, so the reply comes from within requestQuit itself.
    EXPECT_EQ(replies, std::vector<bool>{true});
    // Closing the last window does not end the application.
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(DelegateFixture, OnlyTheHomeAddressActivates) {
    make(true);
    // Each address misses in one way: another host, another scheme with the familiar words, the
    // right start with a longer path, and an empty string.
    for (const char* url : {"jorvale-mac://other", "https://jorvale-mac/home", "jorvale-mac://home/../x", ""}) {
        delegate->openURL(url);
    }
    // Gives a wrongly accepted address time to take effect before the count is compared with zero.
    settle();
    EXPECT_EQ(activations, 0);
    delegate->openURL("jorvale-mac://home");
    settle();
    EXPECT_EQ(activations, 1);
    // The accepted address also reaches the runtime, as a request to dismiss the device list;
    // back() reads the latest event.
    EXPECT_EQ(runtime.events("app.control").back(), "connection.dismissDevices");
}

TEST(MenuBarSymbolTest, ByAudioPhaseAndMode) {
    struct Row {
        AudioPhase phase;
        AudioUseMode mode;
        const char* symbol;
    };
    // Only a running phase looks at the mode. Stopping and idle are both given duplex, which would
    // show headphones while running, and still get the plain waveform.
    for (const Row row : {Row{AudioPhase::running, AudioUseMode::microphone, "mic.fill"},
                          Row{AudioPhase::running, AudioUseMode::speaker, "speaker.wave.2.fill"},
                          Row{AudioPhase::running, AudioUseMode::duplex, "headphones"},
                          Row{AudioPhase::stopping, AudioUseMode::duplex, "waveform"},
                          Row{AudioPhase::idle, AudioUseMode::duplex, "waveform"}}) {
        AppState state(AudioPlatform::mac);
        state.audio.phase = row.phase;
        state.audio.mode = row.mode;
        EXPECT_EQ(MacAppDelegate::menuBarSymbol(state), row.symbol);
    }
}

} // namespace
} // namespace jorvale::app
