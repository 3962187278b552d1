// The application end to end: its windows on an X display of the test's own (Xvfb), its stores and the
// real runtime on the Qt main loop, the audio server in a process of its own, and a scripted peer over TLS
// on loopback that pairs (confirmed in the main window by Ctrl+Return) and streams a sine. While it streams
// both windows' spectrum follows the sine and the desktop widget's snapshot file says the session is active;
// after the quit it says disconnected. A second run starts a duplex from the session card against the route
// helper and an audio server with both virtual devices: the computer's output goes to the virtual speaker
// while it streams, and the quit puts it back. Screenshots of the main window in the idle, pairing, streaming
// and duplex states and of the menu-bar window go under the build folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include "Apps/macOS/App/AppShell.h"
#include "Apps/macOS/App/MacAppDelegate.h"
#include "Apps/macOS/Features/MacDiagnosticsSettings.h"
#include "Apps/macOS/Features/MainLoopBridge.h"
#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/Routing/RouteTestWorld.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/DuplexSpeakerPlayer.h"
#include "Tests/Support/MicSineStreamer.h"
#include "Tests/Support/PhoneMediaReceiver.h"
#include "Tests/Support/RuntimeHarness.h"
#include "Tests/Support/RuntimeSetup.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::app {
namespace {

using namespace std::chrono_literals;
using jorvale::testing::MicSineStreamer;
using jorvale::testing::RecordingPublisher;
using jorvale::testing::ScriptedMicPeer;
using SpeakerPlayer = jorvale::testing::DuplexSpeakerPlayer;
using K = ControlMessage::Kind;

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Where the run is, for the watchdog's report.
std::atomic<const char*> stage{"start"};
// The audio server of the run, stopped by the watchdog too.
std::atomic<pid_t> serverProcess{-1};

void settle() {
    QCoreApplication::processEvents();
    MainLoopBridge::pump();
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        settle();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The runtime made on the application's main loop as the application makes it, its tracing going to the
// logger; null when the loop did not make it in time.
std::shared_ptr<MacAudioRuntime> makeOnMain(MacAudioRuntime::Dependencies d) {
    d.main = platform::MainExecutor::executor();
    d.trace = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
    std::shared_ptr<MacAudioRuntime> runtime;
    bool made = false;
    asio::post(platform::MainExecutor::executor(), [&] {
        runtime = MacAudioRuntime::create(std::move(d));
        made = true;
    });
    return eventually([&] { return made; }) ? runtime : nullptr;
}

// Drops the runtime on the main loop, as the application does at its end, and lets the loop settle.
void releaseOnMain(std::shared_ptr<MacAudioRuntime>& runtime) {
    bool released = false;
    asio::post(platform::MainExecutor::executor(), [&] {
        runtime.reset();
        released = true;
    });
    EXPECT_TRUE(eventually([&] { return released; }));
    for (int i = 0; i < 50; ++i) settle();
}

void screenshot(QWidget* widget, const std::string& name) {
    std::filesystem::create_directories(JORVALE_SCREENSHOT_DIR);
    widget->grab().save(QString::fromStdString(std::string(JORVALE_SCREENSHOT_DIR) + "/" + name + ".png"), "PNG");
}

// The loudest of the ten bars a session card's spectrum shows now (0 when it is not following a monitor).
float spectrumLevel(MacTevraAudioControl* control) {
    WaveformDisplayView& view = control->card()->spectrum().displayView();
    if (!view.subscribed()) return 0;
    const auto& levels = view.smoothed();
    return *std::max_element(levels.begin(), levels.end());
}

// The desktop widget's snapshot as the widget would read it.
std::optional<SessionWidgetSnapshot> widgetSnapshot(const std::filesystem::path& file) {
    return SessionWidgetStore::readFile(file);
}

TEST(AppEndToEnd, LaunchPairByKeyboardStreamAndQuit) {
    jorvale::testing::TemporaryFolder folder;
    // The audio server of this test.
    jorvale::testing::AudioServerProcess server(folder.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
    ASSERT_TRUE(server.running());
    serverProcess = server.pid();
    platform::AudioHardwareClient::Options clientOptions;
    clientOptions.socketPath = server.socket();
    clientOptions.startServer = false;
    auto client = std::make_unique<platform::AudioHardwareClient>(clientOptions);
    stage = "audio server";
    ASSERT_TRUE(eventually([&] { return client->deviceForUID(VirtualMicOutput::kDeviceUID) != 0; }));

    auto publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<MacAudioRuntime> runtime;
    {
        jorvale::testing::RuntimeSetup setup;
        setup.home = folder.path();
        setup.plugIns = JORVALE_TEST_PLUGIN_DIR;
        setup.hardware = client.get();
        setup.publisher = publisher;
        setup.serviceName = "测试 Mac";
        setup.applicationTracing = true;
        runtime = makeOnMain(jorvale::testing::runtimeDependencies(setup));
        ASSERT_NE(runtime, nullptr);
    }

    // The desktop widget is installed: its container exists, so the application publishes into it.
    const std::filesystem::path container =
        *platform::Locations::appGroupContainer(SessionWidgetStore::groupIdentifier);
    std::filesystem::remove_all(container);
    std::filesystem::create_directories(container);
    std::filesystem::permissions(container, std::filesystem::perms::owner_all);
    const std::filesystem::path widgetFile = container / std::string(SessionWidgetStore::fileName);

    std::vector<bool> replies;
    MacAppDelegate::Parts parts;
    parts.runtime = runtime->port();
    parts.service = runtime;
    parts.reply = [&](bool value) { replies.push_back(value); };
    parts.flush = []() -> asio::awaitable<void> { co_await DiagnosticCenter::shared().flush(); };
    auto delegate = std::make_unique<MacAppDelegate>(std::move(parts));
    auto shell = std::make_unique<AppShell>(*delegate, true);
    shell->showMainWindow();
    shell->showMenuWindow();
    QWidget* main = shell->mainWindow();
    auto state = [&]() -> const AppState& { return delegate->store().state(); };

    stage = "launch";
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(eventually([&] { return publisher->port().has_value() && state().connection.listening; }));
    ASSERT_NE(delegate->widgetPublisher(), nullptr);
    EXPECT_TRUE(delegate->widgetPublisher()->observing());
    EXPECT_TRUE(eventually([&] {
        auto widget = widgetSnapshot(widgetFile);
        return widget && widget->state == SessionWidgetSnapshot::State::disconnected;
    }));
    settle();
    EXPECT_EQ(main->size(), QSize(780, 620));
    screenshot(main, "e2e-main-idle");
    screenshot(shell->menuWindow(), "e2e-menu-bar-window");

    {
        stage = "peer connects";
        ScriptedMicPeer peer(*publisher->port(), {});
        ASSERT_TRUE(eventually([&] { return peer.count(K::hello) == 1; }));
        peer.send(peer.hello());
        auto* code = main->findChild<QLabel*>("pairingCode");
        ASSERT_TRUE(eventually([&] { return state().connection.pairingCode.has_value() && code->isVisible(); }));
        EXPECT_EQ(code->text().toStdString(), *state().connection.pairingCode);
        screenshot(main, "e2e-main-pairing");

        // The user compares the codes and confirms with the keyboard.
        main->activateWindow();
        stage = "confirm by keyboard";
        QTest::keyClick(main, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(eventually([&] { return state().connection.phase == ConnectionPhase::waitingForPeer; }));
        ControlMessage approve;
        approve.kind = K::approve;
        peer.send(approve);
        ASSERT_TRUE(eventually([&] { return state().connection.phase == ConnectionPhase::ready; }));
        EXPECT_FALSE(state().connection.pairingCode.has_value());

        {
        stage = "streaming";
            MicSineStreamer sine(peer, 5);
            sine.start();
            ASSERT_TRUE(eventually([&] { return peer.count(K::codecReady) == 1; }));
            ASSERT_TRUE(eventually([&] { return state().audio.phase == AudioPhase::running; }));
            settle();
            EXPECT_EQ(shell->menuSymbol(), "mic.fill");
            // The widget says who streams, and how.
            EXPECT_TRUE(eventually([&] {
                auto widget = widgetSnapshot(widgetFile);
                return widget && widget->state == SessionWidgetSnapshot::State::active &&
                       widget->mode == AudioUseMode::microphone && widget->peer &&
                       widget->peer->name == state().connection.peerName;
            })) << platform::FileIO::readIfExists(widgetFile).value_or("(no file)");
            // Both windows' spectrum follows the sine the peer speaks.
            EXPECT_TRUE(eventually([&] { return spectrumLevel(shell->screen()->sessionCardSlot()) > 0.05f; }))
                << spectrumLevel(shell->screen()->sessionCardSlot());
            EXPECT_TRUE(eventually([&] { return spectrumLevel(shell->menuContent()->sessionControl()) > 0.05f; }))
                << spectrumLevel(shell->menuContent()->sessionControl());
            screenshot(main, "e2e-main-streaming");
            screenshot(shell->menuWindow(), "e2e-menu-bar-streaming");
        }

        // Quit from the menu-bar window: the service stops before the application may end.
        stage = "quit";
        delegate->requestQuit();
        ASSERT_TRUE(eventually([&] { return !replies.empty(); }, 30s));
        EXPECT_EQ(replies, std::vector<bool>{true});
        EXPECT_EQ(state().lifecycle, AppLifecycle::terminated);
        EXPECT_TRUE(eventually([&] { return peer.ended(); }));
        EXPECT_FALSE(state().connection.listening);
        // The quit wrote the widget's last word before it replied.
        EXPECT_FALSE(delegate->widgetPublisher()->observing());
        auto widget = widgetSnapshot(widgetFile);
        ASSERT_TRUE(widget);
        EXPECT_EQ(widget->state, SessionWidgetSnapshot::State::disconnected);
        EXPECT_EQ(widget->mode, AudioUseMode::duplex);
    }
    stage = "teardown";
    shell.reset();
    delegate.reset();
    releaseOnMain(runtime);
}

TEST(AppEndToEnd, DuplexFromTheSessionCardAndQuitRestoresTheOutput) {
    // Its own home, audio server (both virtual devices) and route helper; the computer plays to the built-in
    // output at first.
    stage = "duplex audio server";
    jorvale::testing::RouteTestWorld route;
    jorvale::testing::DuplexRuntimeSetup setup;
    jorvale::testing::inRouteWorld(setup, route);
    ASSERT_EQ(route.defaultOutputUID(), jorvale::testing::kBuiltInUID);
    jorvale::testing::TemporaryFolder folder;
    platform::UserDefaults defaults("com.jorvale.test.app-duplex", folder.path());

    auto publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<MacAudioRuntime> runtime;
    {
        setup.home = folder.path();
        setup.defaults = &defaults;
        setup.publisher = publisher;
        setup.serviceName = "测试 Mac";
        setup.applicationTracing = true;
        runtime = makeOnMain(jorvale::testing::duplexRuntimeDependencies(setup));
        ASSERT_NE(runtime, nullptr);
    }

    std::vector<bool> replies;
    std::vector<std::string> outputAtReply;
    MacAppDelegate::Parts parts;
    parts.runtime = runtime->port();
    parts.service = runtime;
    parts.reply = [&](bool value) {
        replies.push_back(value);
        outputAtReply.push_back(route.defaultOutputUID());
    };
    parts.flush = []() -> asio::awaitable<void> { co_await DiagnosticCenter::shared().flush(); };
    auto delegate = std::make_unique<MacAppDelegate>(std::move(parts));
    auto shell = std::make_unique<AppShell>(*delegate, true);
    shell->showMainWindow();
    QWidget* main = shell->mainWindow();
    auto state = [&]() -> const AppState& { return delegate->store().state(); };

    stage = "duplex launch";
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(eventually([&] { return publisher->port().has_value() && state().connection.listening; }));
    {
        stage = "duplex pairing";
        ScriptedMicPeer peer(*publisher->port(), {});
        ASSERT_TRUE(eventually([&] { return peer.count(K::hello) == 1; }));
        peer.send(peer.hello(SessionCapabilities::offer(jorvale::testing::duplexSwitches())));
        ASSERT_TRUE(eventually([&] { return state().connection.pairingCode.has_value(); }));
        main->activateWindow();
        QTest::keyClick(main, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(eventually([&] { return state().connection.phase == ConnectionPhase::waitingForPeer; }));
        ControlMessage approve;
        approve.kind = K::approve;
        peer.send(approve);
        ASSERT_TRUE(eventually([&] { return state().connection.phase == ConnectionPhase::ready && state().canStart(); }));

        // The user starts audio with the session card's round control; the Mac asks the peer for a duplex.
        stage = "duplex request";
        auto* toggle = main->findChild<QAbstractButton*>("toggleAudio");
        ASSERT_NE(toggle, nullptr);
        ASSERT_TRUE(eventually([&] { return toggle->isVisible() && toggle->isEnabled(); }));
        QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
        ASSERT_TRUE(eventually([&] { return peer.count(K::duplexRequest) == 1; }, 20s));
        const std::uint64_t duplexID = *peer.control(K::duplexRequest)->session;
        ControlMessage start;
        start.kind = K::duplexStart;
        start.session = duplexID;
        peer.send(start);
        ASSERT_TRUE(eventually([&] { return runtime->lastDuplexID() == duplexID; }));

        // Both legs: the peer's microphone into the virtual microphone, the computer's output to the peer.
        stage = "duplex streaming";
        MicSineStreamer microphone(peer, 5, duplexID);
        microphone.start();
        ASSERT_TRUE(eventually([&] { return peer.count(K::codecReady) == 1; }));
        SpeakerPlayer speaker(peer);
        speaker.start(duplexID);
        ASSERT_TRUE(eventually([&] {
            return state().audio.phase == AudioPhase::running && state().audio.mode == AudioUseMode::duplex;
        }, 30s)) << state().subtitle();
        EXPECT_EQ(route.defaultOutputUID(), jorvale::testing::kSpeakerUID) << "the output goes to the virtual speaker";
        EXPECT_TRUE(eventually([&] { return speaker.through() >= MicSineStreamer::kRate / 2; }, 10s)) << "datagrams arrive";
        settle();
        EXPECT_EQ(shell->menuSymbol(), "headphones");
        screenshot(main, "e2e-main-duplex");

        // Quit: the service stops and the computer's output is back where it was before the application ends.
        stage = "duplex quit";
        delegate->requestQuit();
        ASSERT_TRUE(eventually([&] { return !replies.empty(); }, 30s));
        EXPECT_EQ(replies, std::vector<bool>{true});
        EXPECT_EQ(outputAtReply, std::vector<std::string>{jorvale::testing::kBuiltInUID});
        EXPECT_EQ(route.defaultOutputUID(), jorvale::testing::kBuiltInUID);
        EXPECT_TRUE(eventually([&] { return peer.ended(); }));
    }
    stage = "duplex teardown";
    shell.reset();
    delegate.reset();
    releaseOnMain(runtime);
}

} // namespace
} // namespace jorvale::app

// The X platform plug-in's D-Bus library keeps one buffer for the life of the process (not ours).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

// The display: an Xvfb of this test's own when one can be started, else Qt's offscreen platform.
int main(int argc, char** argv) {
    // strict_string_checks flags the X keyboard library's strndup of a counted buffer (outside our code);
    // the run starts again once with it off, the other sanitizer options unchanged.
    if (const char* options = std::getenv("ASAN_OPTIONS");
        options && std::string(options).find("strict_string_checks=1") != std::string::npos &&
        !std::getenv("JORVALE_E2E_REEXEC")) {
        const std::string relaxed = std::string(options) + ":strict_string_checks=0";
        ::setenv("ASAN_OPTIONS", relaxed.c_str(), 1);
        ::setenv("JORVALE_E2E_REEXEC", "1", 1);
        ::execv("/proc/self/exe", argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it to register them) starts no display, application or server.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    char home[] = "/tmp/jorvale-app-e2e-XXXXXX";
    const bool madeHome = ::mkdtemp(home) != nullptr;
    if (madeHome) {
        const std::string base(home);
        ::setenv("HOME", home, 1);
        ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    }
    pid_t xvfb = -1;
    int display = 200 + static_cast<int>(::getpid() % 700);
    // A display number nobody holds.
    while (::access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) ++display;
    const std::string name = ":" + std::to_string(display);
    if (::access("/usr/bin/Xvfb", X_OK) == 0) {
        if (auto pid = jorvale::testing::spawnTiedProcess({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"})) {
            xvfb = *pid;
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
            bool alive = true;
            for (int i = 0; i < 500 && alive && ::access(socket.c_str(), F_OK) != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                alive = ::waitpid(xvfb, nullptr, WNOHANG) == 0;
            }
            if (alive && ::waitpid(xvfb, nullptr, WNOHANG) == 0 && ::access(socket.c_str(), F_OK) == 0) {
                ::setenv("DISPLAY", name.c_str(), 1);
                ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            } else if (!alive) {
                xvfb = -1;
            }
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A run that hangs says where, well before the test's time limit.
    std::atomic<bool> finished{false};
    std::thread watchdog([&finished, xvfb] {
        for (int i = 0; i < 1800 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished.load()) {
            std::fprintf(stderr, "AppEndToEnd: still at stage \"%s\" after 180 s\n", jorvale::app::stage.load());
            if (jorvale::app::serverProcess.load() > 0) ::kill(jorvale::app::serverProcess.load(), SIGKILL);
            if (xvfb > 0) ::kill(xvfb, SIGKILL);
            std::_Exit(1);
        }
    });
    int result = 0;
    {
        QApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    finished.store(true);
    watchdog.join();
    jorvale::app::stop(xvfb);
    std::error_code ignored;
    if (madeHome) std::filesystem::remove_all(home, ignored);
    return result;
}
