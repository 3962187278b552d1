/*
 * Follows runtime snapshots through the widget publisher to the file the widget reads, and checks
 * the file, the reload requests and the traces. A test publishes a snapshot into a stream, the
 * publisher turns it into a widget snapshot, has the store write it and then asks for a timeline
 * reload. The publisher and the snapshot source are created, used and destroyed on one I/O loop,
 * while the test thread reads counters and the file. Writes finish some time after a publish, so
 * tests poll for them; after a stop the result can be read at once.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Apps/macOS/Runtime/MacSessionWidgetPublisher.h"
#include "Shared/AppCore/Sources/Application/RuntimeSnapshots.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using State = SessionWidgetSnapshot::State;

// A publisher over a store in a private folder, a fan-out standing in for the runtime, all on one loop.
struct Fixture {
    // The order of these members matters: `file` is built from `folder`, and `store` from `io` and
    // `file`, so each must be declared after what it uses.
    testing::TemporaryFolder folder;
    testing::IOThread io;
    fs::path file = folder.path() / "group" / "SessionWidget.json";
    std::shared_ptr<SessionWidgetStore> store = std::make_shared<SessionWidgetStore>(io.executor(), file);
    std::unique_ptr<RuntimeSnapshots> snapshots;
    std::shared_ptr<MacSessionWidgetPublisher> publisher;
    // Guards `traces`, which the trace callback appends to on the loop while the test thread reads
    // it through recorded().
    std::mutex mutex;
    std::vector<StateTraceRecord> traces;
    std::atomic<int> reloads{0};
    // Counts only reloads requested when the file already said active, so reaching 1 shows that
    // the write came before the reload.
    std::atomic<int> activeReloads{0};
    std::atomic<int> publishes{0};
    // No test here moves this clock, so a passing second cannot make two otherwise equal snapshots
    // differ.
    std::atomic<double> clock{1'000'000.0};

    Fixture() {
        io.outcome(make());
    }
    // Runs the release on the loop and waits for it, while the members the callbacks use through
    // `this` still exist. The publisher goes first because it reads a stream of `snapshots`.
    ~Fixture() { io.outcome(release()); }

    asio::awaitable<void> make() {
        snapshots = std::make_unique<RuntimeSnapshots>(io.executor());
        MacSessionWidgetPublisher::Dependencies d;
        d.main = io.executor();
        d.trace = [this](const StateTraceRecord& r) {
            std::lock_guard lock(mutex);
            traces.push_back(r);
        };
        d.reloadTimelines = [this](std::string_view) {
            ++reloads;
            auto written = SessionWidgetStore::readFile(file);
            if (written && written->state == State::active) ++activeReloads;
        };
        d.now = [this] { return clock.load(); };
        publisher = std::make_shared<MacSessionWidgetPublisher>(store, d);
        co_return;
    }
    asio::awaitable<void> release() {
        publisher.reset();
        snapshots.reset();
        co_return;
    }
    // The first callback is the publisher's request for a snapshot. It is only counted here and
    // delivers nothing; tests supply snapshots through publish(). The second opens the stream to
    // read from.
    void start() {
        io.outcome(onLoop([this] {
            publisher->start([this] { ++publishes; }, [this] { return snapshots->stream(true); });
        }));
    }
    // Returns once the snapshot has been handed to the stream, which may be before the publisher
    // has written it.
    void publish(const RuntimeSnapshot& snapshot) {
        io.outcome(onLoop([this, snapshot] { snapshots->publish(snapshot, true); }));
    }
    std::string stop() { return io.outcome(stopping()); }
    // publisher->stop() is called on the loop as well as awaited there. Its last write is complete
    // when this ends, so tests check the file right after stop() without polling.
    asio::awaitable<void> stopping() {
        auto ending = publisher->stop();
        co_await std::move(ending);
    }
    // The callable is taken by value so that it lives in the coroutine's own frame; a reference to
    // a caller's temporary lambda could dangle by the time the body runs.
    template <typename F>
    asio::awaitable<void> onLoop(F f) {
        f();
        co_return;
    }
    std::optional<SessionWidgetSnapshot> onDisk() { return SessionWidgetStore::readFile(file); }
    // Returns a copy made under the lock, so callers can loop over it while the loop thread
    // appends more.
    std::vector<StateTraceRecord> recorded() {
        std::lock_guard lock(mutex);
        return traces;
    }
};

RuntimeSnapshot readyRunning() {
    RuntimeSnapshot s;
    s.connection = ConnectionPhase::ready;
    s.audio = AudioPhase::running;
    s.peerName = "客厅的手机";
    s.mode = AudioUseMode::duplex;
    return s;
}

TEST(MacSessionWidgetPublisher, PublishesTheWidgetsViewOfEachSnapshot) {
    Fixture f;
    f.start();
    f.start();  // a second start while observing does nothing
    ASSERT_TRUE(testing::eventually([&] { return f.publishes.load() == 1; }));
    f.publish(readyRunning());
    // The file may not exist yet, so the optional is tested before its state is read.
    ASSERT_TRUE(testing::eventually([&] { return f.onDisk() && f.onDisk()->state == State::active; }));
    auto written = *f.onDisk();
    ASSERT_TRUE(written.peer.has_value());
    EXPECT_EQ(written.peer->name, "客厅的手机");
    EXPECT_EQ(written.peer->kind, SessionPeerKind::mobile);
    EXPECT_EQ(written.mode, AudioUseMode::duplex);
    EXPECT_TRUE(testing::eventually([&] { return f.activeReloads.load() == 1; }));
    // Still 1 at this point: neither the second start nor the published snapshot led to another
    // request.
    EXPECT_EQ(f.publishes.load(), 1);

    // Audio stays at running and only the connection changes, so the connection phase alone is
    // enough to turn the widget to disconnected.
    RuntimeSnapshot idle = readyRunning();
    idle.connection = ConnectionPhase::idle;
    f.publish(idle);
    EXPECT_TRUE(testing::eventually([&] { return f.onDisk() && f.onDisk()->state == State::disconnected; }));
}

TEST(MacSessionWidgetPublisher, ThePeerKindFollowsTheFormFactor) {
    struct Row {
        const char* name;
        std::optional<MobileFormFactor> formFactor;
        SessionPeerKind kind;
    };
    const std::vector<Row> rows = {
        {"none", std::nullopt, SessionPeerKind::mobile},
        {"iPhone", MobileFormFactor::iPhone, SessionPeerKind::iPhone},
        {"iPad", MobileFormFactor::iPad, SessionPeerKind::iPad},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture per row starts without a file. With a shared one, the active snapshot left
        // by the previous row would satisfy the wait below before this row's write.
        Fixture f;
        f.start();
        RuntimeSnapshot snapshot = readyRunning();
        snapshot.mobileFormFactor = row.formFactor;
        f.publish(snapshot);
        ASSERT_TRUE(testing::eventually([&] { return f.onDisk() && f.onDisk()->state == State::active; }));
        ASSERT_TRUE(f.onDisk()->peer.has_value());
        EXPECT_EQ(f.onDisk()->peer->kind, row.kind);
        EXPECT_EQ(f.stop(), "ok");
    }
}

TEST(MacSessionWidgetPublisher, AnUnchangedSnapshotAsksForNoReload) {
    Fixture f;
    f.start();
    f.publish(readyRunning());
    // The reload that follows the active write is the last one of the pending work.
    ASSERT_TRUE(testing::eventually([&] { return f.activeReloads.load() == 1; }));
    // The baseline is taken only after the active reload, since a reload still pending from the
    // first write would otherwise look like one caused by the heartbeat.
    const int reloads = f.reloads.load();
    f.io.outcome(f.onLoop([&] { f.snapshots->publishHeartbeat(); }));
    // That something does not happen can only be watched for a while: the count must hold for 200
    // ms.
    EXPECT_TRUE(testing::staysFalse([&] { return f.reloads.load() != reloads; }, std::chrono::milliseconds(200)));
}

TEST(MacSessionWidgetPublisher, AFailedWriteIsTracedAndTheNextSuccessTracesTheRecoveryOnce) {
    Fixture f;
    // A file where the folder must be: every write fails.
    fs::create_directories(f.folder.path());
    { std::ofstream(f.folder.path() / "group") << "x"; }
    f.start();
    f.publish(readyRunning());
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& r : f.recorded()) {
            if (r.event == "snapshot.failed") return true;
        }
        return false;
    }));
    const auto failed = f.recorded().back();
    EXPECT_EQ(failed.machine, "system.widget");
    EXPECT_EQ(failed.outcome, StateTraceOutcome::failed);
    EXPECT_NE(failed.reason.find(':'), std::string::npos);

    // With the blocking file gone the folder can be created. No snapshot is published in between,
    // so the disconnected snapshot written by stop() is the first write to succeed and the one
    // that traces the recovery.
    fs::remove(f.folder.path() / "group");
    EXPECT_EQ(f.stop(), "ok");
    int recovered = 0;
    for (const auto& r : f.recorded()) recovered += r.event == "snapshot.recovered";
    EXPECT_EQ(recovered, 1);
    ASSERT_TRUE(f.onDisk().has_value());
    EXPECT_EQ(f.onDisk()->state, State::disconnected);
}

// The final write does not depend on having observed anything, so a stop replaces whatever an
// earlier run may have left for the widget to show.
TEST(MacSessionWidgetPublisher, StopWithoutStartWritesTheDisconnectedSnapshot) {
    Fixture f;
    EXPECT_EQ(f.stop(), "ok");
    ASSERT_TRUE(f.onDisk().has_value());
    EXPECT_EQ(f.onDisk()->state, State::disconnected);
    EXPECT_FALSE(f.publisher->observing());
}

} // namespace
} // namespace jorvale
