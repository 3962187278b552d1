// The application's route client against the real Quennet and against small stand-in helpers that
// misbehave on purpose (silent, failing, noisy, never exiting).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "Apps/macOS/Routing/SpeakerRouteClient.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/ManualClock.h"
#include "Tests/Routing/RouteTraceCapture.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/Routing/RouteTestWorld.h"

namespace jorvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServeUntilStop = R"(echo '{"kind":"prepared"}'
while IFS= read -r line; do
  case "$line" in
    stop) echo '{"kind":"restored"}'; exit 0;;
  esac
done
)";

class RouteClientTest : public ::testing::Test {
protected:
    RouteClientTest() : work_(asio::make_work_guard(io_)) {
        world.adoptEnvironment();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RouteClientTest() override {
        clients_.clear();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::shared_ptr<SpeakerRouteClient> client(std::filesystem::path executable = JORVALE_TEST_QUENNET,
                                               SpeakerRouteTarget target = SpeakerRouteTarget::standard,
                                               platform::Clock* clock = nullptr) {
        auto made = SpeakerRouteClient::make(io_.get_executor(), std::move(executable), target, clock);
        clients_.push_back(made);
        return made;
    }

    // A stand-in helper: a shell script with the given body.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        auto path = world.folder() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    template <typename T>
    T run(asio::awaitable<T> operation) {
        return asio::co_spawn(io_, std::move(operation), asio::use_future).get();
    }
    // Runs an operation of a client on `clock`: the clock moves 10 ms for every 10 ms or more that the
    // operation takes, so its polls go on and its limits are never reached sooner than in real time.
    template <typename T>
    T driven(asio::awaitable<T> operation) {
        auto done = asio::co_spawn(io_, std::move(operation), asio::use_future);
        while (done.wait_for(10ms) != std::future_status::ready) clock.advance(Duration::milliseconds(10));
        return done.get();
    }
    // Moves `clock` to the client's next heartbeat and waits until it went out and the next one is due.
    void nextHeartbeat() {
        const auto due = clock.nextDeadline();
        ASSERT_TRUE(due);
        clock.advanceTo(*due);
        ASSERT_TRUE(eventually([&] { return clock.nextDeadline() > due; }));
    }
    // Waits until a heartbeat has been traced and the trace log's fold window of the last one has closed.
    void afterTheHeartbeatsTraceWindow() {
        std::optional<std::uint64_t> last;
        ASSERT_TRUE(eventually([&] { return (last = capture.lastStamp("route.client", "command.heartbeat")).has_value(); }));
        const auto uptime = [] { return platform::SystemUptimeClock::shared().now().sinceOrigin().toNanoseconds(); };
        const auto closes = static_cast<std::int64_t>(*last + StateTraceLog::kAggregationIntervalNS);
        ASSERT_TRUE(eventually([&] { return uptime() >= closes; }));
    }
    // The message of the MicError (or other error) the operation throws. It is read on the io thread, where the
    // error was thrown, and only the text comes back: a rethrown exception is shared between the two threads by a
    // reference count ThreadSanitizer does not see, so a read here while the io thread drops its reference would
    // look like a race.
    template <typename T>
    std::string failureOf(asio::awaitable<T> operation) {
        return run(describeFailure(std::move(operation)));
    }
    template <typename T>
    static asio::awaitable<std::string> describeFailure(asio::awaitable<T> operation) {
        try {
            co_await std::move(operation);
        } catch (const MicError& error) {
            co_return error.message();
        } catch (const std::exception& error) {
            co_return std::string("other: ") + error.what();
        }
        co_return "<no failure>";
    }

    std::vector<StateTraceRecord> clientRecords() { return capture.records("route.client"); }
    std::vector<std::string> events(const std::string& prefix = "") {
        std::vector<std::string> lines;
        for (auto& r : clientRecords()) {
            if (r.event == "command.heartbeat") continue;
            if (!prefix.empty() && r.event.rfind(prefix, 0) != 0) continue;
            lines.push_back(r.event + " " + r.from + ">" + r.to + " " + std::string(rawValue(r.outcome)));
        }
        return lines;
    }

    RouteTestWorld world;
    RouteTraceCapture capture;
    platform::ManualClock clock;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<std::shared_ptr<SpeakerRouteClient>> clients_;
};

TEST_F(RouteClientTest, TheRealHelperSwitchesOnActivationAndRestoresOnStop) {
    // The client's timers run on a clock the test moves; the helper's two seconds without heartbeats
    // are its own (QuennetTest.OnItsOwnClockTheHelperEndsAfterTwoSecondsWithoutAHeartbeatAndNotBefore).
    auto route = client(JORVALE_TEST_QUENNET, SpeakerRouteTarget::standard, &clock);
    driven(route->prepare(false));
    // The trace log folds a frequent record into the one before while that one's window (on the log's own
    // uptime clock) is open: each stepped heartbeat goes out once the window of the last traced one closed.
    for (int i = 0; i < 3; ++i) {
        afterTheHeartbeatsTraceWindow();
        nextHeartbeat();
    }
    driven(route->activate());
    EXPECT_EQ(world.defaultOutputUID(), kSpeakerUID);
    EXPECT_EQ(failureOf(route->check()), "<no failure>");
    const UUID before = run(route->currentGeneration());

    driven(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    EXPECT_NE(run(route->currentGeneration()), before);
    EXPECT_EQ(failureOf(route->check()), "输出恢复程序已退出");

    EXPECT_EQ(events(), (std::vector<std::string>{
                            "prepare.reset idle>idle accepted", "helper.launched idle>idle accepted",
                            "event.prepared idle>prepared transition", "command.activate prepared>prepared accepted",
                            "event.active prepared>active transition", "stop.request active>active accepted",
                            "command.stop active>active accepted", "event.restored active>restored transition",
                            "stop.end restored>restored end"}));
    std::size_t heartbeats = 0;
    for (auto& r : clientRecords()) {
        if (r.event == "command.heartbeat") {
            EXPECT_EQ(r.frequency, StateTraceFrequency::frequent);
            heartbeats += r.occurrences.value_or(1);
        }
    }
    // The one at the launch and the three stepped ones, each in a window of its own (more may go out while
    // activate and stop are driven). Their pace is HeartbeatsGoOutEveryQuarterSecond's.
    EXPECT_GE(heartbeats, 4u);
}

TEST_F(RouteClientTest, TheFailureStreamDeliversTheUsersSwitchOnce) {
    auto route = client();
    run(route->prepare(false));
    run(route->activate());
    auto failures = run(route->activeFailures());
    world.chooseOutputAsUser(kHeadsetUID);
    EXPECT_EQ(run(failures.next()), "Mac 输出已被手动切换，已停止无线扬声器。");
    EXPECT_EQ(run(failures.next()), std::nullopt);
    EXPECT_EQ(failureOf(route->check()), "Mac 输出已被手动切换，已停止无线扬声器。");
    run(route->stop());
    EXPECT_EQ(world.defaultOutputUID(), kHeadsetUID);
}

TEST_F(RouteClientTest, TheFailureStreamEndsAtOnceWhenNotActiveAndWithoutValueOnStop) {
    auto route = client();
    run(route->prepare(false));
    auto early = run(route->activeFailures());
    EXPECT_EQ(run(early.next()), "输出恢复程序已退出");
    EXPECT_EQ(run(early.next()), std::nullopt);

    run(route->activate());
    auto first = run(route->activeFailures());
    auto second = run(route->activeFailures());
    EXPECT_EQ(run(first.next()), std::nullopt);
    run(route->stop());
    EXPECT_EQ(run(second.next()), std::nullopt);
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
}

TEST_F(RouteClientTest, ARestoredEventWhileActiveEndsTheFailureStream) {
    // The stand-in reports "restored" half a second after "active" and keeps its output open until
    // its input ends.
    auto route = client(script("gives-up", R"(echo '{"kind":"prepared"}'
while IFS= read -r line; do
  case "$line" in
    activate) echo '{"kind":"active"}'; sleep 0.5; echo '{"kind":"restored"}'; cat > /dev/null; exit 0;;
  esac
done
)"));
    run(route->prepare(false));
    run(route->activate());
    auto failures = run(route->activeFailures());
    auto next = asio::co_spawn(route->executor(), failures.next(), asio::use_future);
    ASSERT_EQ(next.wait_for(3s), std::future_status::ready) << "the stream must end without the output's end";
    EXPECT_EQ(next.get(), "输出恢复程序已退出");
    EXPECT_EQ(failureOf(route->check()), "输出恢复程序已退出");
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
}

TEST_F(RouteClientTest, HeartbeatsGoOutEveryQuarterSecond) {
    const auto beats = world.folder() / "beats";
    auto route = client(script("counter", "echo '{\"kind\":\"prepared\"}'\n"
                                          "while IFS= read -r line; do\n"
                                          "  case \"$line\" in\n"
                                          "    heartbeat) echo >> " + beats.string() + ";;\n"
                                          "    stop) echo '{\"kind\":\"restored\"}'; exit 0;;\n"
                                          "  esac\n"
                                          "done\n"),
                        SpeakerRouteTarget::standard, &clock);
    auto count = [&] {
        std::ifstream in(beats);
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    // One heartbeat at the launch; time stands still until the helper's "prepared" has arrived.
    const Instant launched = clock.now();
    auto prepared = asio::co_spawn(route->executor(), route->prepare(false), asio::use_future);
    ASSERT_TRUE(eventually([&] { return !events("event.prepared").empty(); }));
    while (prepared.wait_for(10ms) != std::future_status::ready) clock.advance(Duration::milliseconds(10));
    prepared.get();
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    // Then one every quarter second of the client's clock, and none in between.
    Instant previous = launched;
    for (int beat = 2; beat <= 9; ++beat) {
        ASSERT_EQ(clock.sleeperCount(), 1u);
        EXPECT_EQ(*clock.nextDeadline() - previous, Duration::milliseconds(250)) << beat;
        previous = *clock.nextDeadline();
        nextHeartbeat();
        ASSERT_TRUE(eventually([&] { return count() == beat; })) << beat;
    }
    driven(route->stop());
    EXPECT_EQ(count(), 9);
}

TEST_F(RouteClientTest, RecoverModeRestoresALeaseLeftBehind) {
    world.chooseOutputAsUser(kSpeakerUID);
    std::filesystem::create_directories(world.leaseFolder());
    std::ofstream(world.journal()) << R"({"originalUID":"com.jorvale.test.usb-headset","targetUID":"com.jorvale.speaker.device"})";
    auto route = client();
    run(route->prepare(true));
    EXPECT_EQ(world.defaultOutputUID(), kHeadsetUID);
    EXPECT_FALSE(std::filesystem::exists(world.journal()));
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
    // The instance is finished: no command goes out, and another run may start.
    EXPECT_EQ(failureOf(route->activate()), "输出恢复程序已结束");
    EXPECT_TRUE(events("command.").empty());
    run(route->prepare(true));
}

TEST_F(RouteClientTest, RecoverModeReportsALeaseHeldByAnotherHelper) {
    HelperProcess holder(world, {});
    ASSERT_EQ(holder.nextKind(), "prepared");
    auto route = client();
    EXPECT_EQ(failureOf(route->prepare(true)), "已有输出恢复进程，请先结束当前扬声器会话");
    // Nothing confirmed a restoration: it stays pending, and the next stop retries it.
    EXPECT_EQ(run(route->restorationFailure()), "已有输出恢复进程，请先结束当前扬声器会话");
    holder.line("stop");
    EXPECT_EQ(holder.nextKind(), "restored");
    EXPECT_EQ(holder.waitExit(), 0);
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
}

TEST_F(RouteClientTest, TheLaunchPassesTheArgumentsAndTheRouteIdentifier) {
    ::setenv("JORVALE_TRACE_ROUTE_ID", "inherited", 1);
    const auto seen = world.folder() / "seen";
    auto helper = script("recorder", "printf '%s|%s\\n' \"$*\" \"$JORVALE_TRACE_ROUTE_ID\" >> " + seen.string() +
                                         "\n[ \"$1\" = --recover ] && { echo '{\"kind\":\"restored\"}'; exit 0; }\n" +
                                         kServeUntilStop);
    struct Row {
        SpeakerRouteTarget target;
        bool recoverOnly;
        std::string arguments;
    };
    const Row rows[] = {
        {SpeakerRouteTarget::standard, false, ""},
        {SpeakerRouteTarget::sharedMixTrial, false, "--shared-mix-trial"},
        {SpeakerRouteTarget::standard, true, "--recover"},
        {SpeakerRouteTarget::sharedMixTrial, true, "--recover"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(seen);
        auto route = client(helper, row.target);
        run(route->prepare(row.recoverOnly));
        std::string line;
        std::getline(std::ifstream(seen) >> std::noskipws, line);
        const auto bar = line.find('|');
        EXPECT_EQ(line.substr(0, bar), row.arguments);
        const std::string id = line.substr(bar + 1);
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(UUID::parse(id).value_or(UUID()).uuidString(), id);
        // The launch's records carry the same identifier.
        bool launched = false;
        for (auto& r : clientRecords()) {
            if (r.event == "helper.launched" && r.context.connectionID == id) launched = true;
        }
        EXPECT_TRUE(launched) << id;
        if (!row.recoverOnly) {
            EXPECT_EQ(run(route->currentGeneration()).uuidString(), id);
            run(route->stop());
        }
        EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
    }
}

TEST_F(RouteClientTest, WaitsFailWithTheHelpersTextOrTimeOut) {
    struct Row {
        const char* name;
        std::string body;
        std::string failure;
        std::string restorationFailure;
        std::string firstEvent; // the record of the first event, empty when none came
    };
    const std::vector<Row> rows = {
        {"error without message", "echo '{\"kind\":\"error\"}'\nexit 1\n", "输出恢复程序失败", "输出恢复程序失败",
         "event.error idle>error failed"},
        {"error with message", "echo '{\"kind\":\"error\",\"message\":\"坏了\"}'\nexit 1\n", "坏了", "坏了",
         "event.error idle>error failed"},
        {"output changed", "echo '{\"kind\":\"outputChanged\",\"message\":\"换了\"}'\necho '{\"kind\":\"restored\"}'\n",
         "换了", "", "event.outputChanged idle>outputChanged transition"},
        {"silent exit", "exit 0\n", "输出恢复程序响应超时", "输出恢复程序未确认恢复，请重试。", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        capture.reset();
        auto route = client(script(std::string("wait-") + std::to_string(&row - rows.data()), row.body));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf(route->prepare(false)), row.failure);
        if (row.failure == "输出恢复程序响应超时") {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
        }
        // The failed launch stopped its instance.
        EXPECT_EQ(run(route->restorationFailure()).value_or(""), row.restorationFailure);
        const auto seen = events("event.");
        EXPECT_EQ(seen.empty() ? std::string() : seen.front(), row.firstEvent);
    }
}

TEST_F(RouteClientTest, LinesThatAreNotEventsAreSkippedAndUnknownKindsTraced) {
    auto route = client(script("noisy", std::string("echo 'not json'\necho '{\"message\":\"no kind\"}'\n"
                                                    "echo '{\"kind\":\"mystery\"}'\n") +
                                            kServeUntilStop));
    run(route->prepare(false));
    EXPECT_EQ(events("event."), (std::vector<std::string>{"event.unknown idle>unknown transition",
                                                          "event.prepared unknown>prepared transition"}));
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
}

TEST_F(RouteClientTest, AHelperThatDoesNotExitIsLeftRunningAndFinishedByTheNextStop) {
    auto route = client(script("stubborn", "echo '{\"kind\":\"prepared\"}'\nexec sleep 60\n"));
    run(route->prepare(false));
    pid_t pid = 0;
    for (auto& r : clientRecords()) {
        if (r.event == "helper.launched") pid = std::stoi(r.fields.at("helperPID"));
    }
    ASSERT_GT(pid, 0);
    const UUID generation = run(route->currentGeneration());

    const auto start = std::chrono::steady_clock::now();
    run(route->stop());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_EQ(run(route->restorationFailure()), "Mac 输出尚未恢复，请重试恢复输出。");
    EXPECT_EQ(::kill(pid, 0), 0) << "the client must never end the helper";
    EXPECT_EQ(events("stop."), (std::vector<std::string>{"stop.request prepared>prepared accepted",
                                                         "stop.timeout prepared>prepared failed",
                                                         "stop.end prepared>prepared failed"}));
    EXPECT_EQ(failureOf(route->prepare(false)), "输出恢复程序已经运行");
    EXPECT_EQ(run(route->currentGeneration()), generation);

    ::kill(pid, SIGKILL);
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), "输出恢复程序未确认恢复，请重试。");
    EXPECT_NE(run(route->currentGeneration()), generation);
}

TEST_F(RouteClientTest, APendingRestorationBlocksPreparationUntilARecoverRunConfirmsIt) {
    auto route = client(script("forgetful", "[ \"$1\" = --recover ] && { echo '{\"kind\":\"restored\"}'; exit 0; }\n"
                                            "echo '{\"kind\":\"prepared\"}'\ncat > /dev/null\n"));
    run(route->prepare(false));
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), "输出恢复程序未确认恢复，请重试。");
    EXPECT_EQ(failureOf(route->prepare(false)), "请先重试恢复 Mac 输出");

    run(route->stop()); // the retry in recover mode
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
    run(route->prepare(false));
    // The retry's instance left "restored" behind; the new launch starts from "idle" again.
    EXPECT_EQ(events("prepare.reset").back(), "prepare.reset restored>idle transition");
    run(route->stop());
}

TEST_F(RouteClientTest, ALaunchRecoveryThatFailedBeforeAHelperRanStaysPendingWhileItsJournalExists) {
    // An earlier run left its lease journal; the recovery at launch could not even start a helper.
    std::filesystem::create_directories(world.leaseFolder());
    std::ofstream(world.journal()) << "{}";
    const auto helper = world.folder() / "late-helper";
    auto route = client(helper);
    EXPECT_EQ(failureOf(route->prepare(true)), "App 缺少 Quennet，请重新构建安装");
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt) << "the launch error alone records nothing";
    run(route->keepRestorationPending("App 缺少 Quennet，请重新构建安装", world.journal()));
    EXPECT_EQ(run(route->restorationFailure()), "App 缺少 Quennet，请重新构建安装");
    EXPECT_EQ(failureOf(route->prepare(false)), "请先重试恢复 Mac 输出");

    // A stop retries in recover mode; while no helper can run the failure stays.
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), "App 缺少 Quennet，请重新构建安装");
    // Once the helper is there, the next stop's retry restores and clears it.
    script("late-helper", "[ \"$1\" = --recover ] && { echo '{\"kind\":\"restored\"}'; exit 0; }\nexit 1\n");
    run(route->stop());
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
    EXPECT_EQ(events("helper.launched").size(), 1u);

    // A pending failure whose journal has gone (someone restored the output) is dropped without a launch.
    auto other = client(world.folder() / "absent-helper");
    run(other->keepRestorationPending("输出恢复程序未确认恢复，请重试。", world.journal()));
    std::filesystem::remove(world.journal());
    run(other->stop());
    EXPECT_EQ(run(other->restorationFailure()), std::nullopt);
    EXPECT_EQ(events("helper.launched").size(), 1u);
    // An earlier failure is never replaced by a later pending text.
    auto third = client(world.folder() / "absent-helper");
    std::ofstream(world.journal()) << "{}";
    run(third->keepRestorationPending("第一", world.journal()));
    run(third->keepRestorationPending("第二", world.journal()));
    EXPECT_EQ(run(third->restorationFailure()), "第一");
}

TEST_F(RouteClientTest, ConcurrentStopsShareOneStop) {
    auto route = client(script("serve", kServeUntilStop));
    run(route->prepare(false));
    // Both stops begin in one handler on the client's strand, so the second always finds the first under way
    // (it waits at least for the helper's last event, which the same strand reads). Started from this thread one
    // after the other, the first could end before the second began when this thread was held up.
    asio::co_spawn(
        route->executor(),
        [route]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            co_await (route->stop() && route->stop());
        },
        asio::use_future)
        .get();
    auto stops = events("stop.");
    EXPECT_EQ(std::count_if(stops.begin(), stops.end(), [](auto& s) { return s.rfind("stop.request", 0) == 0; }), 2);
    EXPECT_EQ(std::count_if(stops.begin(), stops.end(), [](auto& s) { return s.rfind("stop.end", 0) == 0; }), 1);
    EXPECT_EQ(run(route->restorationFailure()), std::nullopt);
}

TEST_F(RouteClientTest, CallsWithoutAHelper) {
    auto route = client();
    EXPECT_EQ(failureOf(route->activate()), "输出恢复程序已结束");
    EXPECT_EQ(failureOf(route->check()), "输出恢复程序已退出");
    run(route->stop());
    EXPECT_EQ(events(), (std::vector<std::string>{"stop.request idle>idle accepted", "stop.end idle>idle end"}));

    auto missing = client(world.folder() / "no-such-helper");
    EXPECT_EQ(failureOf(missing->prepare(false)), "App 缺少 Quennet，请重新构建安装");

    run(route->prepare(false));
    const UUID generation = run(route->currentGeneration());
    EXPECT_EQ(failureOf(route->prepare(false)), "输出恢复程序已经运行");
    EXPECT_EQ(run(route->currentGeneration()), generation);
    run(route->stop());
}

TEST(SpeakerRouteClient, TheDefaultHelperLivesInTheApplicationBundle) {
    asio::io_context io;
    auto route = SpeakerRouteClient::make(io.get_executor(), std::nullopt, SpeakerRouteTarget::standard);
    EXPECT_EQ(route->executable(), platform::Bundle::main().bundlePath() / "Contents/Helpers/Quennet");
}

} // namespace
} // namespace jorvale::testing
