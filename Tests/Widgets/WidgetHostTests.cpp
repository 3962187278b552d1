// The widget host as a separate program, with the real widget extension.

#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/WallClock.h"
#include "Platform/Widgets/WidgetCenter.h"
#include "Tests/Foundation/FoundationTestSupport.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Widgets/WidgetTestSupport.h"

namespace jorvale {
namespace {

using Json = nlohmann::json;
using State = SessionWidgetSnapshot::State;

// Uses the same base as `updatedAt`, seconds since 1970, so publications can be dated relative to
// the present and expire at a known moment in the host.
double now() { return platform::WallClock::system().secondsSince1970(); }

// Lines of a child's standard output, read with a deadline.
class LineReader {
public:
    // The descriptor is borrowed and not closed here, so the process that owns the pipe must
    // outlive the reader.
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The deadline is fixed once for the whole call, so output that arrives in small pieces
        // does not extend it. The steady clock keeps changes of the system time out of it.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The buffer is searched before polling because one read may bring several lines.
            // Polling first could wait for output that has already been received.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // An unfinished line stays in the buffer, and a later call continues it.
            if (left.count() <= 0) return std::nullopt;
            pollfd watched{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the remaining time
            // is worked out again and decides whether to stop.
            if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof(chunk));
            // The end of the output or a read error ends the wait at once. Text without a closing
            // newline is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next event of the given name (events in between are skipped).
    std::optional<Json> event(const std::string& name) {
        // The limit of 20 seconds applies to each line, not to the whole search. Skipped events
        // are consumed, so callers must ask for events in the order in which the host prints them.
        while (auto line = next()) {
            // With exceptions turned off, a line that is not JSON becomes a discarded value, fails
            // `is_object` and is skipped.
            Json json = Json::parse(*line, nullptr, false);
            if (json.is_object() && json.value("event", std::string()) == name) return json;
        }
        return std::nullopt;
    }

private:
    int fd_;
    std::string buffer_;
};

// Ends a host that a failed assertion left running.
struct HostGuard {
    // Holds a reference, so the guard must be declared after the process; it is then destroyed
    // first, while the process object still exists.
    platform::Process& process;
    ~HostGuard() {
        if (!process.exitStatus()) {
            // SIGKILL also ends a process that is stopped, which matters if the flood test fails
            // between SIGSTOP and SIGCONT. The wait afterwards collects the child.
            process.sendSignal(SIGKILL);
            process.wait();
        }
    }
};

class WidgetHostTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    // Both variables are set before a host is spawned, and the test's own calls use them too. The
    // test and its host therefore meet at the same container and socket inside the temporary
    // folder.
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (folder.path() / "data").string()};
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", folder.path().string()};
    std::filesystem::path container = folder.path() / "data" / "jorvale" / "groups" / std::string(SessionWidgetStore::groupIdentifier);
    // The images go to a path fixed at build time, not into `folder`, so they are not removed
    // along with it.
    std::filesystem::path screenshots = std::filesystem::path(JORVALE_SCREENSHOT_DIR) / "widget-host";
    asio::io_context io;

    platform::Process host(std::vector<std::string> arguments) {
        platform::ProcessOptions options;
        options.executable = JORVALE_WIDGET_HOST;
        options.arguments = std::move(arguments);
        // Copied at the time of the call, so it includes the folder variables the fixture has set.
        options.environment = platform::Process::currentEnvironment();
        // Lets Qt render without a display.
        options.environment.push_back("QT_QPA_PLATFORM=offscreen");
        options.standardOutput = platform::ProcessStream::pipe;
        return platform::Process::spawn(options);
    }
    // Runs the host to its end; its standard output.
    std::string run(std::vector<std::string> arguments, int expectedStatus = 0) {
        auto process = host(std::move(arguments));
        // The output is read to its end before waiting for the exit. In the opposite order a host
        // that printed more than the pipe holds would block on writing while the test blocked on
        // waiting.
        std::string output;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(process.standardOutput(), chunk, sizeof(chunk))) > 0) output.append(chunk, static_cast<std::size_t>(n));
        platform::ProcessExit exit = process.wait();
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, expectedStatus);
        return output;
    }
    bool publish(std::optional<SessionWidgetPeer> peer, State state, AudioUseMode mode, double at) {
        // A new store for each call has no basis of its own, so every publication here is compared
        // with what the file holds at that moment.
        auto store = SessionWidgetStore::appGroup(io.get_executor());
        // Fails loudly when neither the test nor a host has created the container yet, instead of
        // silently publishing nothing.
        if (!store) throw std::runtime_error("no container");
        return testing::runAwaitable(io, store->publish(std::move(peer), state, mode, at));
    }
};

TEST_F(WidgetHostTest, PrintsTheTimelineOfTheWrittenSnapshot) {
    // The container does not exist yet, so this is the answer without a snapshot: one disconnected
    // entry and no planned reload, because nothing can expire.
    Json fallback = Json::parse(run({"--print-timeline"}));
    ASSERT_EQ(fallback["entries"].size(), 1u);
    EXPECT_EQ(fallback["entries"][0]["accessibility"], (Json{{"label", "连接状态"}, {"value", "未连接"}}));
    EXPECT_EQ(fallback["policy"], (Json{{"reload", "never"}}));
    EXPECT_EQ(fallback["kind"], "com.jorvale.mac.connection-status");

    std::filesystem::create_directories(container);
    // 100 seconds of the snapshot's 300 are used up. It is still fresh for 200 more, which is why
    // the timeline holds a current entry and a second one for the expiry.
    double written = now() - 100;
    ASSERT_TRUE(publish(SessionWidgetPeer{"客厅的 iPad", SessionPeerKind::iPad}, State::active, AudioUseMode::speaker, written));
    Json timeline = Json::parse(run({"--print-timeline"}));
    ASSERT_EQ(timeline["entries"].size(), 2u);
    EXPECT_EQ(timeline["entries"][0]["accessibility"], (Json{{"label", "客厅的 iPad"}, {"value", "已连接，扬声器"}}));
    EXPECT_EQ(timeline["entries"][0]["content"]["state"], "active");
    EXPECT_EQ(timeline["entries"][1]["accessibility"]["value"], "未连接");
    // The expiry entry is the disconnected form of the snapshot, so the published speaker mode has
    // become duplex.
    EXPECT_EQ(timeline["entries"][1]["content"]["mode"], "duplex");
    // The tolerance absorbs the rounding that comes from moving the time to the 2001 base for the
    // file and back again.
    EXPECT_NEAR(timeline["entries"][1]["date"].get<double>(), written + 300, 1e-3);
    EXPECT_EQ(timeline["policy"]["reload"], "after");
    EXPECT_NEAR(timeline["policy"]["date"].get<double>(), written + 300, 1e-3);

    // The preview shows sample content: the device and mode differ from what was just published.
    Json gallery = Json::parse(run({"--print-snapshot", "--preview"}));
    EXPECT_EQ(gallery["accessibility"], (Json{{"label", "iPad Pro"}, {"value", "已连接，麦克风与扬声器"}}));
    Json configuration = Json::parse(run({"--print-configuration"}));
    EXPECT_EQ(configuration["displayName"], "连接状态");
    EXPECT_EQ(configuration["description"], "查看 Jorvale 当前连接的设备和音频模式。");
    EXPECT_EQ(configuration["url"], "jorvale-mac://home");
    EXPECT_EQ(configuration["families"], Json::array({"small"}));
}

TEST_F(WidgetHostTest, RendersEntriesAsPNG) {
    std::filesystem::create_directories(screenshots);
    std::filesystem::create_directories(container);
    // Only 5 seconds old, so the timeline has the entries 0 and 1 that the shots below ask for.
    ASSERT_TRUE(publish(SessionWidgetPeer{"我的 iPhone", SessionPeerKind::iPhone}, State::reconnecting, AudioUseMode::duplex, now() - 5));
    struct Shot {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Shot shots[] = {
        {"timeline-0.png", {"--entry", "0"}},
        {"timeline-1-dark.png", {"--entry", "1", "--dark"}},
        {"placeholder.png", {"--placeholder"}},
        {"gallery.png", {"--preview", "--scale", "3"}},
    };
    for (const Shot& shot : shots) {
        std::filesystem::path file = screenshots / shot.name;
        // Removes an image from an earlier run, which would otherwise pass the check even if the
        // host wrote nothing.
        std::filesystem::remove(file);
        std::vector<std::string> arguments{"--render", file.string()};
        arguments.insert(arguments.end(), shot.arguments.begin(), shot.arguments.end());
        run(arguments);
        std::ifstream png(file, std::ios::binary);
        // Starts as eight NUL bytes, so a file that is missing or too short cannot match the PNG
        // signature.
        std::string magic(8, '\0');
        png.read(magic.data(), 8);
        EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << file;
    }
    // The timeline has two entries, so index 5 is out of range. A request that cannot be carried
    // out ends with status 1, as does a missing extension, while an unknown option gives 2.
    run({"--render", (screenshots / "none.png").string(), "--entry", "5"}, 1);
    run({"--extension", (folder.path() / "missing.so").string(), "--print-timeline"}, 1);
    run({"--bogus"}, 2);
}

TEST_F(WidgetHostTest, ReloadsWhenTheApplicationPublishes) {
    std::filesystem::path renders = folder.path() / "renders";
    auto process = host({"--events", "--render-dir", renders.string()});
    HostGuard guard(process);
    LineReader events(process.standardOutput());
    // Waiting for this event ensures that the socket exists before a request is sent; earlier, the
    // request would be lost.
    auto listening = events.event("listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->value("socket", std::string()), platform::WidgetCenter::socketPath().string());
    auto first = events.event("show");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["entry"]["accessibility"]["value"], "未连接");
    // Installing the widget made its group container, so the application's store exists now.
    EXPECT_TRUE(std::filesystem::is_directory(container));
    // The host must create the container with mode 0700, open to its owner alone.
    EXPECT_EQ(std::filesystem::status(container).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    // The application publishes a change and asks for a reload, as its publisher does.
    ASSERT_TRUE(publish(SessionWidgetPeer{"书房的 iPad", SessionPeerKind::iPad}, State::active, AudioUseMode::duplex, now()));
    EXPECT_TRUE(platform::WidgetCenter::reloadTimelines(SessionSurfaceRoute::kind));
    // The events are taken in the order reload, timeline, show. Asking for "show" first would
    // consume the other two.
    auto reload = events.event("reload");
    ASSERT_TRUE(reload);
    EXPECT_EQ((*reload)["reason"], "application");
    auto timeline = events.event("timeline");
    ASSERT_TRUE(timeline);
    EXPECT_EQ((*timeline)["timeline"]["entries"].size(), 2u);
    auto shown = events.event("show");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["entry"]["accessibility"], (Json{{"label", "书房的 iPad"}, {"value", "已连接，麦克风与扬声器"}}));
    ASSERT_TRUE(shown->contains("png"));
    EXPECT_TRUE(std::filesystem::exists((*shown)["png"].get<std::string>()));

    // A reload of another kind is not ours; a disconnect is shown after the next request.
    EXPECT_TRUE(platform::WidgetCenter::reloadTimelines("com.example.other"));
    // No peer is given, so the store keeps the one from the file. That is why the widget still
    // carries the device's name below, now with the disconnected text.
    ASSERT_TRUE(publish(std::nullopt, State::disconnected, AudioUseMode::duplex, now()));
    EXPECT_TRUE(platform::WidgetCenter::reloadTimelines(SessionSurfaceRoute::kind));
    auto next = events.event("reload");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["reason"], "application");
    auto gone = events.event("show");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["entry"]["accessibility"], (Json{{"label", "书房的 iPad"}, {"value", "未连接"}}));

    // SIGTERM asks for an orderly end: the exit must count as a success and the socket file must
    // be gone.
    process.sendSignal(SIGTERM);
    platform::ProcessExit exit = process.wait();
    EXPECT_TRUE(exit.succeeded());
    EXPECT_FALSE(std::filesystem::exists(platform::WidgetCenter::socketPath()));
}

// Another program of the user's may flood the socket: the host takes every request and asks for one
// timeline per answer, not one per request.
TEST_F(WidgetHostTest, AFloodOfReloadRequestsIsCoalesced) {
    auto process = host({"--events"});
    HostGuard guard(process);
    LineReader events(process.standardOutput());
    ASSERT_TRUE(events.event("listening"));
    // Waits until the first timeline is on show, so that the start of the host does not mix with
    // the flood.
    ASSERT_TRUE(events.event("show"));
    const std::filesystem::path socketPath = platform::WidgetCenter::socketPath();
    struct stat info {};
    ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The flood waits in the host's queue as a whole: the host is held (SIGSTOP) while requests are sent
    // until its queue is full, then let go, so it finds all of them at once however busy the machine is.
    int flood = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(flood, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const std::string request = "reload " + std::string(SessionSurfaceRoute::kind);
    // An upper bound for the loop; a full queue normally ends it sooner.
    constexpr int kRequests = 200;
    ASSERT_TRUE(process.sendSignal(SIGSTOP));
    int queued = 0;
    // The flood socket does not block, so a full queue makes `sendto` fail and ends the loop. A
    // blocking socket would wait forever here, because the stopped host reads nothing.
    while (queued < kRequests && ::sendto(flood, request.data(), request.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
                                     static_cast<ssize_t>(request.size())) {
        ++queued;
    }
    ASSERT_TRUE(process.sendSignal(SIGCONT));
    // With only a few requests, the limit of two reloads below would say little about coalescing.
    ASSERT_GE(queued, 5) << "the flood did not fill the host's queue";
    // The host has read every request once nothing it was sent waits in its queue.
    EXPECT_TRUE(testing::eventually([&] {
        // On a Unix socket SIOCOUTQ reports what this sender has sent and the receiver has not yet
        // read. Starting at -1 keeps an untouched value from passing for an empty queue.
        int waiting = -1;
        return ::ioctl(flood, SIOCOUTQ, &waiting) == 0 && waiting == 0;
    }));
    ::close(flood);

    // A last change, asked for once: when it is shown, the flood has had every chance to reload.
    ASSERT_TRUE(publish(SessionWidgetPeer{"书房的 iPad", SessionPeerKind::iPad}, State::active, AudioUseMode::duplex, now()));
    EXPECT_TRUE(platform::WidgetCenter::reloadTimelines(SessionSurfaceRoute::kind));
    int reloads = 0;
    bool shown = false;
    // Reads line by line because `event("show")` would skip the reload events that have to be
    // counted.
    while (!shown) {
        auto line = events.next();
        ASSERT_TRUE(line) << "the last change was never shown; reloads " << reloads;
        Json event = Json::parse(*line);
        const std::string name = event.value("event", std::string());
        // Counts reloads caused by requests and leaves out those with another reason.
        if (name == "reload" && event["reason"] == "application") ++reloads;
        // Nothing was published before, so earlier shows carry another label and the loop goes on
        // until the last change arrives.
        if (name == "show") shown = event["entry"]["accessibility"]["label"] == "书房的 iPad";
    }
    // One for the whole flood, and one for the last change unless the flood's answer already showed it.
    EXPECT_GE(reloads, 1);
    EXPECT_LE(reloads, 2) << "one timeline per request (" << queued << " requests)";

    process.sendSignal(SIGTERM);
    EXPECT_TRUE(process.wait().succeeded());
}

TEST_F(WidgetHostTest, ShowsTheExpiryEntryAtItsTimeAndReloadsByPolicy) {
    std::filesystem::create_directories(container);
    // Fresh for one more second: the second entry is due then, and so is the policy's reload.
    ASSERT_TRUE(publish(SessionWidgetPeer{"iPad", SessionPeerKind::iPad}, State::ready, AudioUseMode::duplex, now() - 299));
    auto process = host({"--events"});
    HostGuard guard(process);
    LineReader events(process.standardOutput());
    auto first = events.event("show");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["entry"]["accessibility"]["value"], "已连接，音频未开启");
    // The expiry entry and the policy's reload fall due together, in either order; the reload brings a
    // timeline that waits for the application.
    bool shownExpired = false, reloadedByPolicy = false, waits = false;
    while (!(shownExpired && reloadedByPolicy && waits)) {
        auto line = events.next();
        ASSERT_TRUE(line) << "shown " << shownExpired << ", reloaded " << reloadedByPolicy << ", waits " << waits;
        Json event = Json::parse(*line);
        std::string name = event.value("event", std::string());
        if (name == "show") shownExpired |= event["entry"]["accessibility"]["value"] == "未连接";
        if (name == "reload") reloadedByPolicy |= event["reason"] == "policy";
        // The first timeline still plans a reload at the expiry. "never" can appear only once a
        // timeline has been built from the expired snapshot, which has no further change to wait
        // for.
        if (name == "timeline") waits |= event["timeline"]["policy"]["reload"] == "never";
    }
    process.sendSignal(SIGTERM);
    EXPECT_TRUE(process.wait().succeeded());
}

} // namespace
} // namespace jorvale
