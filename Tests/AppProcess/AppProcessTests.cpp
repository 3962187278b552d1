// The application's executable as a user starts it: its windows (the main window and, without a tray, the
// frameless menu-bar window) offscreen or on an X display of the test's own that takes a user's keys, a home
// and an audio server of the test's own, its log lines in a file.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/Process.h"
#include "Tests/AppProcess/VirtualDisplay.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often `word` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// A line of the log holding every one of `words`.
bool logHas(const std::string& log, const std::vector<std::string>& words) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const auto& word : words) all = all && line.find(word) != std::string::npos;
        if (all) return true;
    }
    return false;
}

class AppWorld {
public:
    // `display`: an X display to show the windows on; offscreen without one.
    explicit AppWorld(std::string display = {})
        : display_(std::move(display)), server_(folder_.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR) {}

    const fs::path& home() const { return folder_.path(); }
    fs::path log() const { return folder_.path() / "app.log"; }
    fs::path configHome() const { return folder_.path() / "config"; }
    fs::path dataHome() const { return folder_.path() / "data"; }

    platform::Process launch(std::vector<std::string> arguments = {"--state-trace-stderr"}) {
        std::vector<std::string> environment = {"HOME=" + home().string(),
                                                "XDG_CONFIG_HOME=" + configHome().string(),
                                                "XDG_DATA_HOME=" + dataHome().string(),
                                                "XDG_CACHE_HOME=" + (home() / "cache").string(),
                                                "XDG_RUNTIME_DIR=" + (home() / "run").string(),
                                                "JORVALE_AUDIO_SERVER_SOCKET=" + server_.socket(),
                                                "JORVALE_AUDIO_SERVER_PATH=" JORVALE_TEST_AUDIO_SERVER,
                                                "JORVALE_HAL_PLUGIN_DIR=" JORVALE_TEST_PLUGIN_DIR,
                                                "JORVALE_LOG_FILE=" + log().string(),
                                                "PATH=/usr/bin:/bin"};
        if (display_.empty()) {
            environment.push_back("QT_QPA_PLATFORM=offscreen");
        } else {
            environment.push_back("QT_QPA_PLATFORM=xcb");
            environment.push_back("DISPLAY=" + display_);
            // No session bus: the desktop has no tray, so the menu-bar window is the frameless one.
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home() / "no-bus").string());
        }
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* value = std::getenv(keep);
            if (!value) continue;
            std::string kept = std::string(keep) + "=" + value;
            // On a real X display, strict_string_checks flags the X keyboard library's strndup of a counted,
            // unterminated atom name (outside our code); the other sanitizer options stay as they are.
            if (!display_.empty() && std::string_view(keep) == "ASAN_OPTIONS") kept += ":strict_string_checks=0";
            environment.push_back(std::move(kept));
        }
        platform::ProcessOptions options;
        options.executable = JORVALE_TEST_APP;
        options.arguments = std::move(arguments);
        options.environment = std::move(environment);
        options.standardError = platform::ProcessStream::inherit;
        return platform::Process::spawn(options);
    }

    // The service of a launch listens (its launch and its start are in the log).
    bool serviceStarted() const { return logHas(readAll(log()), {"mac.lifecycle", "launched"}); }

    static std::optional<platform::ProcessExit> exitWithin(platform::Process& process, std::chrono::milliseconds limit) {
        std::optional<platform::ProcessExit> exit;
        eventually([&] { return (exit = process.tryWait()).has_value(); }, limit);
        return exit;
    }

private:
    std::string display_;
    testing::TemporaryFolder folder_;
    testing::AudioServerProcess server_;
};

// The line of the log holding every one of `words`, counted from the start; nothing when none does.
std::optional<std::size_t> lineOf(const std::string& log, const std::vector<std::string>& words) {
    std::istringstream lines(log);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        if (logHas(line, words)) return number;
    }
    return std::nullopt;
}

// The application's two windows on the display: the main window and the frameless menu-bar window.
struct AppWindows {
    testing::VirtualDisplay::Window main;
    testing::VirtualDisplay::Window menu;
};

std::optional<AppWindows> appWindows(const testing::VirtualDisplay& display) {
    std::optional<testing::VirtualDisplay::Window> main;
    std::optional<testing::VirtualDisplay::Window> menu;
    for (const auto& window : display.windows()) {
        if (window.title != "Jorvale" || window.overrideRedirect) continue;
        (window.frameless ? menu : main) = window;
    }
    if (!main || !menu) return std::nullopt;
    return AppWindows{*main, *menu};
}

// A window that bypasses the window manager is up: a menu that dropped down.
bool aMenuIsOpen(const testing::VirtualDisplay& display) {
    const auto windows = display.windows();
    return std::any_of(windows.begin(), windows.end(), [](const auto& window) { return window.overrideRedirect; });
}

enum class QuitWay { sigterm, ctrlQ, menuItem };

struct QuitRow {
    const char* name;
    QuitWay way;
    bool mainShown;
};

// A launch the case left running (its quit failed) is killed and reaped, so it holds nothing of the next.
struct EndsWithTheCase {
    platform::Process& process;
    ~EndsWithTheCase() {
        if (process.exitStatus() || process.tryWait()) return;
        process.sendSignal(SIGKILL);
        process.wait();
    }
};

void quitAndWatchTheProcessEnd(const QuitRow& row) {
    using Display = testing::VirtualDisplay;
    Display display;
    ASSERT_TRUE(display.ready()) << "no X display";
    AppWorld world(display.name());
    platform::Process app = world.launch();
    EndsWithTheCase reaper{app};
    ASSERT_TRUE(eventually([&] { return world.serviceStarted(); })) << readAll(world.log());
    std::optional<AppWindows> windows;
    ASSERT_TRUE(eventually([&] { return (windows = appWindows(display)).has_value(); }))
        << "the main window and the frameless menu-bar window are not both shown";
    // The launch brings the main window to the front; input comes after it.
    ASSERT_TRUE(eventually([&] { return display.focused() == windows->main.id; }));
    if (!row.mainShown) {
        ASSERT_TRUE(display.close(windows->main.id));
        ASSERT_TRUE(eventually([&] {
            const auto shown = display.windows();
            return std::none_of(shown.begin(), shown.end(), [&](const auto& w) { return w.id == windows->main.id; });
        })) << "the main window stays after its close";
        ASSERT_TRUE(eventually([&] { return logHas(readAll(world.log()), {"mac.lifecycle", "lastWindowClosed"}); }));
        ASSERT_FALSE(app.tryWait().has_value()) << "closing the main window ended the application";
    }

    switch (row.way) {
    case QuitWay::sigterm:
        ASSERT_TRUE(app.sendSignal(SIGTERM));
        break;
    case QuitWay::ctrlQ:
        ASSERT_TRUE(display.focus(windows->main.id));
        ASSERT_TRUE(display.press({Display::kControl, Display::kQ}));
        break;
    case QuitWay::menuItem:
        // By keyboard: back from the first control to the last one, the actions button; Space opens its
        // menu, and the quit item is the menu's last.
        ASSERT_TRUE(display.focus(windows->menu.id));
        ASSERT_TRUE(display.press({Display::kShift, Display::kTab}));
        ASSERT_TRUE(display.press({Display::kSpace}));
        ASSERT_TRUE(eventually([&] { return aMenuIsOpen(display); })) << "the actions menu did not open";
        ASSERT_TRUE(display.press({Display::kUp}));
        ASSERT_TRUE(display.press({Display::kReturn}));
        break;
    }
    const auto exit = AppWorld::exitWithin(app, 15s);
    ASSERT_TRUE(exit.has_value()) << "the process lives on after the quit\n" << readAll(world.log());
    EXPECT_TRUE(exit->succeeded()) << exit->code << " " << exit->signal;
    const std::string log = readAll(world.log());
    // The reply came after the service had stopped, its output route included.
    const auto routeStopped = lineOf(log, {"route.client", "stop.end"});
    const auto replied = lineOf(log, {"mac.lifecycle", "quit.result", "terminated"});
    ASSERT_TRUE(routeStopped.has_value()) << log;
    ASSERT_TRUE(replied.has_value()) << log;
    EXPECT_LT(*routeStopped, *replied) << log;
    // A later launch is the instance again (nothing hands off to the ended one).
    platform::Process next = world.launch();
    EndsWithTheCase nextReaper{next};
    ASSERT_TRUE(eventually([&] { return occurrences(readAll(world.log()), "\"launched\"") == 2; })) << readAll(world.log());
    EXPECT_FALSE(next.tryWait().has_value()) << "the second launch handed off to an ended instance";
    next.sendSignal(SIGTERM);
    const auto nextExit = AppWorld::exitWithin(next, 15s);
    ASSERT_TRUE(nextExit.has_value());
    EXPECT_TRUE(nextExit->succeeded());
}

// Each way a user quits, with the main window shown and with only the menu-bar window left (the main window
// closed as a window manager closes it): the process ends by itself with status 0, and only after the
// service and its output route had stopped.
TEST(AppProcessTest, EachWayOfQuittingEndsTheProcessAfterTheServiceStopped) {
    // Ctrl+Q belongs to the main window's menu, so it has no row without it.
    const std::vector<QuitRow> rows = {
        {"sigtermWithTheMainWindow", QuitWay::sigterm, true},
        {"sigtermMenuBarWindowAlone", QuitWay::sigterm, false},
        {"ctrlQWithTheMainWindow", QuitWay::ctrlQ, true},
        {"menuItemWithTheMainWindow", QuitWay::menuItem, true},
        {"menuItemMenuBarWindowAlone", QuitWay::menuItem, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        quitAndWatchTheProcessEnd(row);
    }
}

TEST(AppProcessTest, TwoLaunchesAtOnceMakeOneInstance) {
    AppWorld world;
    platform::Process first = world.launch();
    platform::Process second = world.launch();
    // One of them hands off to the other and ends; the other runs on.
    std::optional<platform::ProcessExit> firstExit;
    std::optional<platform::ProcessExit> secondExit;
    ASSERT_TRUE(eventually([&] {
        if (!firstExit) firstExit = first.tryWait();
        if (!secondExit) secondExit = second.tryWait();
        return firstExit.has_value() != secondExit.has_value() && world.serviceStarted();
    })) << "both launches run";
    platform::Process& running = firstExit ? second : first;
    const auto handedOff = firstExit ? firstExit : secondExit;
    EXPECT_TRUE(handedOff->succeeded());
    // The running one quits cleanly, and it was the only one that launched.
    running.sendSignal(SIGTERM);
    const auto exit = AppWorld::exitWithin(running, 15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->succeeded());
    EXPECT_EQ(occurrences(readAll(world.log()), "\"launched\""), 1u) << readAll(world.log());
}

TEST(AppProcessTest, AStoredLogModeRecordsTheLaunchIntoTheDatabase) {
    AppWorld world;
    fs::create_directories(world.configHome() / "jorvale");
    std::ofstream(world.configHome() / "jorvale" / "com.jorvale.mac.json") << R"({"diagnosticRecordingEnabled": true})";
    platform::Process app = world.launch({});
    const fs::path folder = world.dataHome() / "com.jorvale.mac" / "LocalDiagnostics";
    // The quit flushes the diagnostics: afterwards the database holds the launch's traces.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder); })) << "no diagnostics folder was made";
    ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) {
            if (entry.path().extension() == ".sqlite" || entry.path().extension() == ".db") return true;
        }
        return false;
    })) << "no database";
    app.sendSignal(SIGTERM);
    const auto exit = AppWorld::exitWithin(app, 15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->succeeded());
    std::string database;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".sqlite" || entry.path().extension() == ".db") database = entry.path();
    }
    ASSERT_FALSE(database.empty());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string all;
    sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type = 'table'",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + ",";
            return 0;
        },
        &all, nullptr);
    std::string rows;
    for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
        end = all.find(',', start);
        const std::string table = all.substr(start, end - start);
        const std::string query = "SELECT * FROM \"" + table + "\"";
        sqlite3_exec(
            db, query.c_str(),
            [](void* out, int count, char** values, char**) {
                for (int i = 0; i < count; ++i) *static_cast<std::string*>(out) += values[i] ? values[i] : "";
                *static_cast<std::string*>(out) += "\n";
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(db);
    EXPECT_TRUE(logHas(rows, {"mac.lifecycle", "launched"})) << rows.substr(0, 4000);
}

} // namespace
} // namespace jorvale
