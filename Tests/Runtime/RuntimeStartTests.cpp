// A service start that fails: what the runtime shows depends on what failed.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Network/ServicePublisher.h"
#include "Platform/Security/FileKeychain.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Security/FakeKeychain.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

// Both overrides are empty, so a runtime given this publisher by quietDependencies can start and
// stop its service without any announcement leaving the test.
class SilentPublisher final : public platform::ServicePublisher {
public:
    void advertise(const platform::ServiceAdvertisement&, std::uint16_t) override {}
    void withdraw() override {}
};

// A copy of the state fields that the failure test compares. The copy is made inside a coroutine
// run through io.await, so the test thread does not read the live RuntimeState. The defaults, idle
// and listening, are the opposite of what the poll waits for, so an unfilled Seen cannot end it.
struct Seen {
    ConnectionPhase phase = ConnectionPhase::idle;
    bool listening = true;
    std::optional<AudioFailure> failure;
    std::string status;
};

struct StartRow {
    const char* name;
    // Breaks one part of the start.
    std::function<void(MacAudioRuntime::Dependencies&, asio::ip::tcp::acceptor&)> breakStart;
    // Both prefixes are matched at position 0, which leaves the rest of the text free to carry a
    // detail the row does not fix.
    std::string failurePrefix;
    // An empty prefix matches any string, so a row that leaves it empty checks just that the
    // status is not blank.
    std::string statusPrefix;
};

// A runtime that starts no audio: its hardware client finds no server, its keychain and driver folders are the
// test's own, and it publishes nothing.
MacAudioRuntime::Dependencies quietDependencies(const testing::TemporaryFolder& folder,
                                               platform::AudioHardwareClient& client, testing::IOThread& io) {
    MacAudioRuntime::Dependencies d;
    // The io thread plays the main executor. That is why the helpers below create, call and drop
    // the runtime inside coroutines run there instead of on the test thread.
    d.main = io.executor();
    DriverInspector::Options inspector;
    inspector.applicationBundle = folder.path() / "App.app";
    inspector.plugInDirectory = folder.path() / "PlugIns";
    // A raw pointer, handed to the output settings below as well. The client must outlive the
    // runtime, so the tests declare it before the runtime and it is destroyed after it.
    inspector.client = &client;
    d.driverInspector = std::make_shared<DriverInspector>(inspector);
    d.store = SecureStore(std::make_shared<platform::FileKeychain>(folder.path() / "keychain"));
    d.listener.publisher = std::make_shared<SilentPublisher>();
    d.serviceName = "测试 Mac";
    d.output.hardware = &client;
    d.output.tracingActive = TraceGate::fixed(false);
    d.output.trace = [](const StateTraceRecord&) {};
    d.trace = [](const StateTraceRecord&) {};
    return d;
}

platform::AudioHardwareClient::Options serverlessClient(const testing::TemporaryFolder& folder) {
    platform::AudioHardwareClient::Options options;
    // The path lies in the test's own folder, where nothing creates a socket, so a server that
    // happens to run on the machine is not reached through it.
    options.socketPath = (folder.path() / "no-server.sock").string();
    options.startServer = false;
    return options;
}

std::shared_ptr<MacAudioRuntime> makeRuntime(testing::IOThread& io, MacAudioRuntime::Dependencies d) {
    // The coroutine takes the dependencies by value, so its frame owns them while create runs.
    // io.await blocks the test thread until the new runtime is handed back.
    auto make = [](MacAudioRuntime::Dependencies deps) -> asio::awaitable<std::shared_ptr<MacAudioRuntime>> {
        co_return MacAudioRuntime::create(std::move(deps));
    };
    return io.await(make(std::move(d)));
}

std::string prepareRuntime(testing::IOThread& io, const std::shared_ptr<MacAudioRuntime>& runtime) {
    // Returns the outcome as text, "ok" when the command finished without an error. The runtime is
    // passed by value, so the coroutine's own reference keeps it alive across the suspension.
    auto prepare = [](std::shared_ptr<MacAudioRuntime> r) -> asio::awaitable<void> {
        auto executing = r->execute(AudioCommand::prepare(), UUID::random());
        co_await std::move(executing);
    };
    return io.outcome(prepare(runtime));
}

// Stops the service (once the start has waited for the output recovery) and drops the runtime on its thread.
void releaseRuntime(testing::IOThread& io, std::shared_ptr<MacAudioRuntime>& runtime) {
    auto stop = [](std::shared_ptr<MacAudioRuntime> r) -> asio::awaitable<void> {
        auto stopping = r->stopService();
        co_await std::move(stopping);
    };
    // The outcome is ignored on purpose of cleanup: the runtime is dropped below even when
    // stopping reports an error.
    io.outcome(stop(runtime));
    // Taking the pointer by reference makes reset clear the caller's own one. With a copy, the
    // caller would still hold the runtime and its destructor would run later on the test thread.
    // The reference stays valid because io.outcome returns after the coroutine has ended.
    auto release = [](std::shared_ptr<MacAudioRuntime>& r) -> asio::awaitable<void> {
        r.reset();
        co_return;
    };
    io.outcome(release(runtime));
}

// A route whose recovery run holds until it is cancelled or its threads end.
class HeldRecoveryRoute final : public SpeakerSenderRoute {
public:
    // Atomic because the recovery writes it while the test thread polls it.
    std::atomic<bool> recovering{false};

    asio::awaitable<void> prepare(bool) override {
        // Set before the wait, so a test that sees true knows the recovery has entered prepare and
        // not merely been scheduled.
        recovering = true;
        asio::steady_timer held(co_await asio::this_coro::executor, std::chrono::hours(1));
        // The hour is far longer than a test runs, so the wait ends by cancellation. With
        // use_awaitable a cancelled wait throws here, which ends prepare with an error instead of
        // a normal return.
        co_await held.async_wait(asio::use_awaitable);
    }
    asio::awaitable<void> check() override { co_return; }
    asio::awaitable<void> activate() override { co_return; }
    asio::awaitable<RouteFailureStream> activeFailures() override {
        // The feed goes out of scope when this returns, so the route reports no failure of its own
        // through the stream.
        auto [stream, feed] = RouteFailureStream::make([] {});
        co_return std::move(stream);
    }
    asio::awaitable<void> stop() override { co_return; }
    asio::awaitable<std::optional<std::string>> restorationFailure() override { co_return std::nullopt; }
    asio::awaitable<void> keepRestorationPending(std::string, std::filesystem::path) override { co_return; }
};

// A speaker sender over `route` that captures nothing and keeps its lease journal at `journal`.
MacAudioRuntime::Dependencies::Speaker quietSpeaker(std::shared_ptr<SpeakerSenderRoute> route, std::filesystem::path journal,
                                                    const asio::any_io_executor& speaker, const asio::any_io_executor& main) {
    // Starts from the live dependencies on the two executors the runtime passed in, then replaces
    // the parts that would trace, print or use the real journal.
    MacSpeakerSender::Dependencies s = MacSpeakerSender::Dependencies::live(speaker, main);
    s.trace = [](const StateTraceRecord&) {};
    s.tracingActive = TraceGate::fixed(false);
    s.verbose = [] { return false; };
    s.console = [](const std::string&) {};
    s.leaseJournal = [journal] { return journal; };
    MacAudioRuntime::Dependencies::Speaker parts;
    // The capture factory yields a null source. That is enough here because the tests using this
    // sender create and drop a runtime but start no speaker audio.
    parts.sender = MacSpeakerSender::make(std::move(route), [] { return std::shared_ptr<SpeakerCaptureSource>(); }, s);
    return parts;
}

// The runtime is dropped while its recovery is suspended in prepare. Unlike releaseRuntime,
// nothing stops the service first, so the destructor meets work still in progress.
TEST(RuntimeStart, DroppingTheRuntimeDuringItsOutputRecoveryLeavesNothingBehindForTheMainExecutor) {
    testing::TemporaryFolder folder;
    platform::AudioHardwareClient client(serverlessClient(folder));
    testing::IOThread io;
    // An earlier run left the output switched, so the recovery asks the route.
    const std::filesystem::path journal = folder.path() / "lease";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the runtime is created and can read it.
    std::ofstream(journal) << "switched";
    auto route = std::make_shared<HeldRecoveryRoute>();
    MacAudioRuntime::Dependencies d = quietDependencies(folder, client, io);
    // The route is captured as a shared pointer, so the test keeps hold of the same object the
    // sender uses and can watch its flag.
    d.speaker = [route, journal](const asio::any_io_executor& speaker, const asio::any_io_executor& main) {
        return quietSpeaker(route, journal, speaker, main);
    };
    std::shared_ptr<MacAudioRuntime> runtime = makeRuntime(io, std::move(d));
    // Without this wait the drop could come before the recovery starts, and the test would pass
    // without covering the case it is named for.
    ASSERT_TRUE(testing::eventually([&] { return route->recovering.load(); }));

    auto release = [](std::shared_ptr<MacAudioRuntime>& r) -> asio::awaitable<void> {
        r.reset();
        co_return;
    };
    EXPECT_EQ(io.outcome(release(runtime)), "ok");
    // Whatever the drop left for the main executor runs now; the address sanitizer watches it.
    auto idle = []() -> asio::awaitable<void> { co_return; };
    // Each round blocks until an empty coroutine has run on the io executor, giving work queued
    // earlier its turn. Repeating it also reaches handlers that such work posts in turn.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(io.outcome(idle()), "ok");
}

// The nice value of the calling thread.
int threadNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// The speaker sender's threads run ahead of a busy machine's ordinary work, where this user may raise them.
TEST(RuntimeStart, TheSpeakersThreadsRunAheadOfOrdinaryWork) {
    bool mayRaise = false;
    // The probe runs on a thread that ends at once. On Linux a nice value belongs to a thread and
    // is inherited by the threads it creates, so probing on the test thread would change the
    // baseline read below and everything started after it.
    std::thread([&] {
        mayRaise = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                                 MacAudioRuntime::kSpeakerPathNice) == 0;
    }).join();
    if (!mayRaise) GTEST_SKIP() << "this user may not raise a thread's priority";
    // Read before the runtime exists, so the comparison at the end shows whether creating it
    // changed the calling thread.
    const int ordinary = threadNice();
    testing::TemporaryFolder folder;
    platform::AudioHardwareClient client(serverlessClient(folder));
    testing::IOThread io;
    const std::filesystem::path journal = folder.path() / "lease";
    auto route = std::make_shared<HeldRecoveryRoute>();
    // Filled by the factory below, which must have run by the time makeRuntime returns: posting to
    // an executor that is still empty would throw.
    asio::any_io_executor speakerThreads;
    MacAudioRuntime::Dependencies d = quietDependencies(folder, client, io);
    d.speaker = [&speakerThreads, route, journal](const asio::any_io_executor& speaker, const asio::any_io_executor& main) {
        speakerThreads = speaker;
        return quietSpeaker(route, journal, speaker, main);
    };
    std::shared_ptr<MacAudioRuntime> runtime = makeRuntime(io, std::move(d));

    // The thread behind the strand the runtime gives the sender (the sessions' thread).
    std::promise<int> nice;
    // The job reads the nice value on whichever thread runs it, so the result describes the
    // speaker's thread and not the test's. The promise carries it back.
    asio::post(speakerThreads, [&nice] { nice.set_value(threadNice()); });
    std::future<int> seen = nice.get_future();
    // The bounded wait turns a strand that never runs into a test failure, where get alone would
    // block forever.
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(seen.get(), MacAudioRuntime::kSpeakerPathNice);
    speakerThreads = {};  // the strand lives on the runtime's pool
    // The test's own threads keep theirs.
    EXPECT_EQ(threadNice(), ordinary);
    auto release = [](std::shared_ptr<MacAudioRuntime>& r) -> asio::awaitable<void> {
        r.reset();
        co_return;
    };
    EXPECT_EQ(io.outcome(release(runtime)), "ok");
}

TEST(RuntimeStart, TheSharedMixTrialSwitchPicksTheSpeakerRouteOfTheLiveSender) {
    for (const bool trial : {false, true}) {
        SCOPED_TRACE(trial ? "trial on" : "trial off");
        testing::TemporaryFolder folder;
        platform::AudioHardwareClient client(serverlessClient(folder));
        testing::IOThread io;
        // The defaults are kept in the test's folder, so the result does not depend on settings of
        // the machine. The off pass writes no key at all, which also checks that a missing switch
        // means the standard route.
        platform::UserDefaults defaults("com.jorvale.test", folder.path() / "defaults");
        if (trial) defaults.setBool("enableSpeakerSharedBridgeTrial", true);
        MacAudioRuntime::Dependencies d = quietDependencies(folder, client, io);
        // Another raw pointer, so the defaults are declared before the runtime that uses them. No
        // speaker factory is set in this test; the route is the runtime's own choice.
        d.speakerDefaults = &defaults;
        std::shared_ptr<MacAudioRuntime> runtime = makeRuntime(io, std::move(d));
        ASSERT_TRUE(runtime->speakerRoute());
        EXPECT_EQ(runtime->speakerRoute()->target(),
                  trial ? SpeakerRouteTarget::sharedMixTrial : SpeakerRouteTarget::standard);
        // Preparing must succeed on both routes, not just select the right target.
        EXPECT_EQ(prepareRuntime(io, runtime), "ok");
        releaseRuntime(io, runtime);
    }
}

TEST(RuntimeStart, AnIdentityFaultSaysSoAndOnlyAListenerFaultPointsAtTheNetwork) {
    const std::vector<StartRow> rows = {
        {"identityCannotBeRead",
         [](MacAudioRuntime::Dependencies& d, asio::ip::tcp::acceptor&) {
             // The failure and the status differ in this row. The failure message names the TLS
             // identity and then the keychain error, while the status begins directly with the
             // keychain error.
             auto keychain = std::make_shared<testing::FakeKeychain>();
             keychain->copyStatus = platform::keychainStatus::interactionNotAllowed;
             d.store = SecureStore(keychain);
         },
         "无法建立本机 TLS 身份：钥匙串读取失败：", "钥匙串读取失败："},
        {"listenerPortTaken",
         [](MacAudioRuntime::Dependencies& d, asio::ip::tcp::acceptor& taken) {
             // The runtime is told to listen on the port that the test's acceptor already holds,
             // so its own listener cannot take it.
             d.listener.port = taken.local_endpoint().port();
         },
         "无法开始连接，请检查本地网络权限后重试。", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TemporaryFolder folder;
        // Audio is never started here; a client that finds no server fails instead of starting one.
        platform::AudioHardwareClient client(serverlessClient(folder));
        testing::IOThread io;
        // This context is never run: the acceptor's constructor already opens, binds and listens.
        // Port 0 lets the system choose a free port, which the row reads back from local_endpoint.
        // The acceptor lives to the end of the iteration, so the port stays taken throughout.
        asio::io_context acceptorContext;
        asio::ip::tcp::acceptor taken(acceptorContext,
                                      asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));

        MacAudioRuntime::Dependencies d = quietDependencies(folder, client, io);
        // Applied after the quiet dependencies are filled in and before they are moved into the
        // runtime, so the broken part replaces the working one.
        row.breakStart(d, taken);
        std::shared_ptr<MacAudioRuntime> runtime = makeRuntime(io, std::move(d));
        // The command itself ends with "ok" even though the start fails. The failure is seen in
        // the state, possibly later, which is why the test polls for it.
        ASSERT_EQ(prepareRuntime(io, runtime), "ok");
        // state() is read and copied within the coroutine, so the strings in Seen belong to the
        // test once it returns.
        auto read = [](std::shared_ptr<MacAudioRuntime> r) -> asio::awaitable<Seen> {
            const RuntimeState& s = r->state();
            co_return Seen{s.connectionPhase, s.listening, s.failure, s.status};
        };
        Seen seen;
        // Both conditions are required together, so a sample taken after the phase failed but
        // before listening was cleared is not accepted. The last sample stays in seen for the
        // checks below.
        EXPECT_TRUE(testing::eventually([&] {
            seen = io.await(read(runtime));
            return seen.phase == ConnectionPhase::failed && !seen.listening;
        })) << seen.status;
        // Must hold before the optional is dereferenced, hence an assertion that ends the test.
        ASSERT_TRUE(seen.failure.has_value());
        EXPECT_EQ(seen.failure->kind, AudioFailure::Kind::connection);
        // rfind with position 0 looks at the start of the text alone: it gives 0 when the message
        // begins with the prefix and npos otherwise.
        EXPECT_EQ(seen.failure->message.rfind(row.failurePrefix, 0), 0u) << seen.failure->message;
        EXPECT_EQ(seen.status.rfind(row.statusPrefix, 0), 0u) << seen.status;
        // Needed for the listener row, whose empty status prefix would match an empty status too.
        EXPECT_FALSE(seen.status.empty());

        releaseRuntime(io, runtime);
    }
}

} // namespace
} // namespace jorvale
