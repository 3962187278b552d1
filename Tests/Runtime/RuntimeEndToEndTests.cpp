// The runtime in this test program, the audio server in a process of its own, a scripted peer over TLS on
// loopback, and the control tool recording the virtual microphone in a third process.
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Network/ServicePublisher.h"
#include "Platform/Security/FileKeychain.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/MicSineStreamer.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using testing::MicSineStreamer;
using testing::ScriptedMicPeer;
using K = ControlMessage::Kind;

constexpr std::uint32_t kRate = MicSineStreamer::kRate;
constexpr float kAmplitude = MicSineStreamer::kAmplitude;

class RecordingPublisher final : public platform::ServicePublisher {
public:
    void advertise(const platform::ServiceAdvertisement& service, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        last_ = service;
        port_ = port;
    }
    void withdraw() override {
        std::lock_guard lock(mutex_);
        last_.reset();
    }
    std::optional<std::uint16_t> port() {
        std::lock_guard lock(mutex_);
        if (!last_) return std::nullopt;
        return port_;
    }
    std::optional<platform::ServiceAdvertisement> advertised() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::optional<platform::ServiceAdvertisement> last_;
    std::uint16_t port_ = 0;
};

// The runtime on a main loop of its own thread, with its snapshots collected by a subscriber on that loop.
class RuntimeWorld {
public:
    explicit RuntimeWorld(Duration pairingDeadline = MicSession::kPairingConfirmationDeadline)
        : server_(folder_.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR) {
        platform::AudioHardwareClient::Options options;
        options.socketPath = server_.socket();
        options.startServer = false;
        client_ = std::make_unique<platform::AudioHardwareClient>(options);
        ready_ = testing::eventually([&] { return client_->deviceForUID(VirtualMicOutput::kDeviceUID) != 0; });

        MacAudioRuntime::Dependencies d;
        d.main = io_.executor();
        DriverInspector::Options inspector;
        inspector.applicationBundle = folder_.path() / "App.app";
        inspector.plugInDirectory = JORVALE_TEST_PLUGIN_DIR;
        inspector.client = client_.get();
        d.driverInspector = std::make_shared<DriverInspector>(inspector);
        d.store = SecureStore(std::make_shared<platform::FileKeychain>(folder_.path() / "keychain"));
        d.listener.publisher = publisher_;
        d.serviceName = "测试 Mac";
        d.output.hardware = client_.get();
        d.output.tracingActive = TraceGate::fixed(false);
        d.output.trace = [](const StateTraceRecord&) {};
        d.trace = [this](const StateTraceRecord& record) {
            std::lock_guard lock(mutex_);
            traces_.push_back(record);
        };
        d.recoveryClock = ConnectionRecoveryClock(
            [this] { return platform::SystemContinuousClock::shared().now() + Duration::nanoseconds(skew_.load()); },
            [this](Instant deadline) {
                return platform::SystemContinuousClock::shared().sleepUntil(deadline -
                                                                            Duration::nanoseconds(skew_.load()));
            });
        d.sessionDependencies = [pairingDeadline](const asio::any_io_executor& executor) {
            auto live = MicSession::Dependencies::live(executor);
            live.pairingConfirmationDeadline = pairingDeadline;
            return live;
        };
        runtime_ = io_.await(make(d));
        io_.outcome(subscribe());
    }
    ~RuntimeWorld() {
        io_.outcome(shutdown());
        subscriber_.cancel();
        io_.outcome(release());
    }

    bool audioReady() const { return ready_; }
    RecordingPublisher& publisher() { return *publisher_; }
    const std::string& socket() const { return server_.socket(); }
    const std::filesystem::path& folder() const { return folder_.path(); }

    std::string execute(AudioCommand command) { return io_.outcome(run(std::move(command))); }
    std::optional<platform::Task<void>> executeLater(AudioCommand command) {
        std::optional<platform::Task<void>> task;
        io_.outcome(startLater(std::move(command), task));
        return task;
    }

    RuntimeSnapshot latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    bool waitFor(const std::function<bool(const RuntimeSnapshot&)>& condition, std::chrono::milliseconds limit = 20s) {
        return testing::eventually([&] { return condition(latest()); }, limit);
    }
    std::vector<StateTraceRecord> traces() {
        std::lock_guard lock(mutex_);
        return traces_;
    }
    VirtualMicOutput::Snapshot outputCounters() { return io_.await(counters()); }
    // Moves the recovery clock forward, as if that much time had passed.
    void skipRecoveryTime(Duration duration) { skew_.fetch_add(duration.toNanoseconds()); }

private:
    static asio::awaitable<std::shared_ptr<MacAudioRuntime>> make(MacAudioRuntime::Dependencies d) {
        co_return MacAudioRuntime::create(std::move(d));
    }
    asio::awaitable<void> subscribe() {
        auto port = runtime_->port();
        auto stream = std::make_shared<RuntimeSnapshotStream>(port.snapshots());
        subscriber_ = platform::Task<void>::start(io_.executor(), [this, stream]() -> asio::awaitable<void> {
            for (;;) {
                auto next = stream->next();
                auto snapshot = co_await std::move(next);
                if (!snapshot) co_return;
                std::lock_guard lock(mutex_);
                latest_ = *snapshot;
            }
        });
        co_return;
    }
    asio::awaitable<void> run(AudioCommand command) {
        AudioUseCases useCases(runtime_->port());
        AudioOperation operation{UUID::random(), std::move(command)};
        auto performing = useCases.perform(std::move(operation));
        co_await std::move(performing);
    }
    asio::awaitable<void> startLater(AudioCommand command, std::optional<platform::Task<void>>& task) {
        auto runtime = runtime_;
        task = platform::Task<void>::start(io_.executor(), [runtime, command]() -> asio::awaitable<void> {
            auto executing = runtime->execute(command, UUID::random());
            co_await std::move(executing);
        });
        co_return;
    }
    asio::awaitable<void> shutdown() {
        auto stopping = runtime_->stopService();
        co_await std::move(stopping);
    }
    asio::awaitable<void> release() {
        runtime_.reset();
        co_return;
    }
    asio::awaitable<VirtualMicOutput::Snapshot> counters() {
        auto reading = runtime_->output()->snapshot();
        co_return co_await std::move(reading);
    }

    std::atomic<std::int64_t> skew_{0};
    testing::TemporaryFolder folder_;
    testing::AudioServerProcess server_;
    std::unique_ptr<platform::AudioHardwareClient> client_;
    bool ready_ = false;
    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    testing::IOThread io_;
    std::shared_ptr<MacAudioRuntime> runtime_;
    platform::Task<void> subscriber_;
    std::mutex mutex_;
    RuntimeSnapshot latest_;
    std::vector<StateTraceRecord> traces_;
};

// Pairs `peer` through the runtime: hello, the code shown in a snapshot, confirmation on both ends.
bool pair(RuntimeWorld& world, ScriptedMicPeer& peer) {
    if (!testing::eventually([&] { return peer.count(K::hello) == 1; })) return false;
    peer.send(peer.hello());
    if (!world.waitFor([](const RuntimeSnapshot& s) {
            return s.connection == ConnectionPhase::pairing && s.pairingCode.has_value();
        })) {
        return false;
    }
    if (world.execute(AudioCommand::confirmPairing()) != "ok") return false;
    ControlMessage approve;
    approve.kind = K::approve;
    peer.send(approve);
    return world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::ready; });
}

// Records one second of the virtual microphone in another process; the failure, or empty.
std::string recordSine(const RuntimeWorld& world) {
    const std::string recording = (world.folder() / "recording.wav").string();
    auto recorder = testing::spawnProcess({JORVALE_TEST_AUDIOCTL, "--socket", world.socket(), "--no-start", "record",
                           VirtualMicOutput::kDeviceUID, recording, "--frames", std::to_string(kRate)});
    if (!recorder || testing::waitForExit(*recorder, 30s) != std::optional<int>(0)) return "the recorder failed";
    SF_INFO info{};
    SNDFILE* file = sf_open(recording.c_str(), SFM_READ, &info);
    if (file == nullptr) return "the recording cannot be read";
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    const std::size_t count = static_cast<std::size_t>(info.frames);
    std::size_t first = 0;
    while (first < count && std::fabs(frames[2 * first]) < 0.05f) ++first;
    if (first >= 4096 || count - first < 40'000) return "the recording starts with too much silence";
    const float maxStep = kAmplitude * static_cast<float>(2.0 * std::numbers::pi * 1000.0 / kRate) * 1.05f;
    std::size_t glitches = 0;
    std::size_t crossings = 0;
    for (std::size_t i = first + 1; i < count; ++i) {
        const float a = frames[2 * (i - 1)];
        const float b = frames[2 * i];
        if (std::fabs(b - a) > maxStep) ++glitches;
        if (a < 0.0f && b >= 0.0f) ++crossings;
    }
    const double frequency = static_cast<double>(crossings) / (static_cast<double>(count - first - 1) / kRate);
    if (glitches != 0) return "the recording has " + std::to_string(glitches) + " glitches";
    if (std::fabs(frequency - 1000.0) > 5.0) return "the recording runs at " + std::to_string(frequency) + " Hz";
    return "";
}

TEST(RuntimeEndToEnd, APeerPairsWithTheShownCodeAndItsSineIsRecordedFromTheVirtualMicrophone) {
    RuntimeWorld world;
    ASSERT_TRUE(world.audioReady());
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.listening && s.detail == "正在等待附近设备"; }));
    const auto advertised = world.publisher().advertised();
    ASSERT_TRUE(advertised.has_value());
    EXPECT_EQ(advertised->name, "测试 Mac");
    EXPECT_EQ(advertised->type, "_jorvale._tcp");
    EXPECT_EQ(advertised->txtRecord.at("availability"), "available");

    ScriptedMicPeer peer(*world.publisher().port(), {});
    ASSERT_TRUE(pair(world, peer));
    EXPECT_EQ(world.latest().peerName, "测试手机");
    EXPECT_TRUE(world.latest().supportsDuplex);

    // The peer's output route is kept, its name cut to 120 characters.
    ControlMessage route;
    route.kind = K::duplexRoute;
    std::string name;
    for (int i = 0; i < 130; ++i) name += "耳";
    route.name = name;
    route.routeUsesHeadphones = true;
    peer.send(route);
    EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
        return s.audioRoute == TevraAudioRoute(name.substr(0, 360), true);
    }));
    EXPECT_TRUE(testing::eventually(
        [&] { return world.publisher().advertised()->txtRecord.at("availability") == "occupied"; }));

    // A repeat of the last of several tries is allowed: a loaded machine can make the server miss a cycle.
    std::string failure = "not recorded";
    {
        MicSineStreamer sine(peer, 5);
        ASSERT_TRUE(testing::eventually([&] { return peer.count(K::codecReady) == 1; }));
        sine.start();
        ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
            return s.audio == AudioPhase::running && s.detail == "正在接收 48000 Hz / ALAC S24 / 单声道";
        }));
        EXPECT_EQ(world.latest().mode, AudioUseMode::microphone);
        ASSERT_TRUE(testing::eventually([&] { return world.outputCounters().original >= kRate / 5; }));
        for (int attempt = 0; attempt < 3 && !failure.empty(); ++attempt) failure = recordSine(world);
    }
    EXPECT_EQ(failure, "");

    // Shutting down ends the session, stops the output and withdraws the service.
    ASSERT_EQ(world.execute(AudioCommand::shutdown()), "ok");
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.connection == ConnectionPhase::idle && !s.listening && s.audio == AudioPhase::idle;
    }));
    EXPECT_TRUE(testing::eventually([&] { return peer.ended(); }));
    EXPECT_FALSE(world.publisher().advertised().has_value());
}

TEST(RuntimeEndToEnd, AStrangerThatNeverConfirmsIsEndedByItsDeadlineAndTheRealPeerThenPairs) {
    RuntimeWorld world(Duration::seconds(2));
    ASSERT_TRUE(world.audioReady());
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    const std::uint16_t port = *world.publisher().port();

    ScriptedMicPeer stranger(port, {});
    ASSERT_TRUE(testing::eventually([&] { return stranger.count(K::hello) == 1; }));
    stranger.send(stranger.hello());
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::pairing; }));

    // While the stranger holds the service, the real peer is refused.
    ScriptedMicPeer early(port, {});
    ASSERT_TRUE(testing::eventually([&] { return early.count(K::hello) == 1; }));
    early.send(early.hello());
    ASSERT_TRUE(testing::eventually([&] { return early.count(K::admissionResult) == 1; }));
    EXPECT_FALSE(early.control(K::admissionResult)->admissionDecision->accepted);

    // The stranger never confirms: its deadline ends it and the service is free again.
    EXPECT_TRUE(testing::eventually([&] { return stranger.ended(); }, 15s));
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::discovering; }));
    EXPECT_TRUE(testing::eventually(
        [&] { return world.publisher().advertised()->txtRecord.at("availability") == "available"; }));

    ScriptedMicPeer peer(port, {});
    EXPECT_TRUE(pair(world, peer));
}

// Pairs a peer whose hello names a logical session it can later resume.
bool pairResumable(RuntimeWorld& world, ScriptedMicPeer& peer, const UUID& logicalSession) {
    if (!testing::eventually([&] { return peer.count(K::hello) == 1; })) return false;
    ControlMessage hello = peer.hello();
    hello.logicalSessionID = logicalSession;
    hello.resumingSession = false;
    peer.send(hello);
    if (!world.waitFor([](const RuntimeSnapshot& s) { return s.pairingCode.has_value(); })) return false;
    if (world.execute(AudioCommand::confirmPairing()) != "ok") return false;
    ControlMessage approve;
    approve.kind = K::approve;
    peer.send(approve);
    return world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::ready; });
}

TEST(RuntimeEndToEnd, APeerThatDropsItsConnectionResumesWithinTheRecoveryDeadline) {
    RuntimeWorld world;
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    const std::uint16_t port = *world.publisher().port();
    const UUID logicalSession = UUID::random();
    auto first = std::make_unique<ScriptedMicPeer>(port, ScriptedMicPeer::Options{});
    const platform::P256SigningKey key = first->key();
    ASSERT_TRUE(pairResumable(world, *first, logicalSession));

    first->close();
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::reconnecting; }));
    EXPECT_TRUE(testing::eventually(
        [&] { return world.publisher().advertised()->txtRecord.at("availability") == "releasing"; }));

    // Another key naming the same logical session is refused.
    ScriptedMicPeer impostor(port, {});
    ASSERT_TRUE(testing::eventually([&] { return impostor.count(K::hello) == 1; }));
    ControlMessage forged = impostor.hello();
    forged.logicalSessionID = logicalSession;
    forged.resumingSession = true;
    impostor.send(forged);
    ASSERT_TRUE(testing::eventually([&] { return impostor.count(K::admissionResult) == 1; }));
    EXPECT_FALSE(impostor.control(K::admissionResult)->admissionDecision->accepted);
    EXPECT_EQ(world.latest().connection, ConnectionPhase::reconnecting);

    ScriptedMicPeer::Options same;
    same.key = key;
    ScriptedMicPeer second(port, same);
    ASSERT_TRUE(testing::eventually([&] { return second.count(K::hello) == 1; }));
    ControlMessage hello = second.hello();
    hello.logicalSessionID = logicalSession;
    hello.resumingSession = true;
    second.send(hello);
    ASSERT_TRUE(testing::eventually([&] { return second.count(K::admissionResult) == 1; }));
    EXPECT_TRUE(second.control(K::admissionResult)->admissionDecision->accepted);
    // A trusted peer is approved at once; its approval makes the link ready again.
    ASSERT_TRUE(testing::eventually([&] { return second.count(K::approve) == 1; }));
    ControlMessage approve;
    approve.kind = K::approve;
    second.send(approve);
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::ready; }));
    EXPECT_TRUE(testing::eventually(
        [&] { return world.publisher().advertised()->txtRecord.at("availability") == "occupied"; }));
}

TEST(RuntimeEndToEnd, ARecoveryThatReachesItsDeadlineReleasesTheService) {
    RuntimeWorld world;
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    ScriptedMicPeer peer(*world.publisher().port(), {});
    ASSERT_TRUE(pairResumable(world, peer, UUID::random()));
    peer.close();
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::reconnecting; }));
    world.skipRecoveryTime(Duration::seconds(13));
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.connection == ConnectionPhase::discovering && s.detail == "连接已结束，等待手动连接";
    })) << world.latest().detail;
    EXPECT_TRUE(testing::eventually(
        [&] { return world.publisher().advertised()->txtRecord.at("availability") == "available"; }));
    bool expired = false;
    for (const auto& record : world.traces()) expired = expired || record.event == "network.recoveryExpired";
    EXPECT_TRUE(expired);
}

TEST(RuntimeEndToEnd, APeerThatFallsSilentWithoutStoppingEndsTheMicrophoneWithAFailure) {
    RuntimeWorld world;
    ASSERT_TRUE(world.audioReady());
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    ScriptedMicPeer peer(*world.publisher().port(), {});
    ASSERT_TRUE(pair(world, peer));
    {
        MicSineStreamer sine(peer, 7);
        ASSERT_TRUE(testing::eventually([&] { return peer.count(K::codecReady) == 1; }));
        sine.start();
        ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.audio == AudioPhase::running; }));
        ASSERT_TRUE(testing::eventually([&] { return world.outputCounters().original >= kRate / 10; }));
    }
    // No stop from the peer: the playout watch gives up on the silent input and stops the audio itself,
    // telling the peer which stream ended.
    const std::string message = "麦克风持续没有收到音频，请重新开启。";
    EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
        return s.audio == AudioPhase::idle && s.failure && s.failure->message == message && s.detail == message;
    })) << world.latest().detail;
    EXPECT_EQ(world.latest().failure->kind, AudioFailure::Kind::audio);
    EXPECT_EQ(world.latest().connection, ConnectionPhase::ready);
    ASSERT_TRUE(testing::eventually([&] { return peer.count(K::stop) == 1; }));
    EXPECT_EQ(peer.control(K::stop)->session, std::optional<std::uint64_t>(7));
    bool watchFailed = false;
    for (const auto& record : world.traces()) {
        watchFailed = watchFailed || (record.machine == "mac.microphone" && record.event == "watch.failed" &&
                                      record.reason == "microphoneUnavailable" &&
                                      record.context.epoch == std::optional<std::string>("7"));
    }
    EXPECT_TRUE(watchFailed);
}

struct AudioEndRow {
    const char* name;
    // Ends the running microphone; returns how the command ended ("ok" for the peer's own stop).
    std::function<std::string(RuntimeWorld&, ScriptedMicPeer&)> end;
    ConnectionPhase connection;
    std::string detail;
    std::string event;     // the event line the end leaves, or empty
    bool stopNotice;       // the peer is told which stream ended
    bool peerReleased;     // the service is free again and the peer's connection ended
};

TEST(RuntimeEndToEnd, TheMicrophoneEndsByThePeersStopTheUsersStopOrTheUsersDisconnect) {
    const std::vector<AudioEndRow> rows = {
        {"peerStopsItsStream",
         [](RuntimeWorld&, ScriptedMicPeer& peer) {
             ControlMessage stop;
             stop.kind = K::stop;
             stop.session = 7;
             peer.send(stop);
             return std::string("ok");
         },
         ConnectionPhase::ready, "麦克风已停止，可在移动设备上重新开启", "收到停止麦克风请求，保留设备连接", false, false},
        {"userStopsAudio", [](RuntimeWorld& w, ScriptedMicPeer&) { return w.execute(AudioCommand::stopAudio()); },
         ConnectionPhase::ready, "麦克风已停止，Mac 输出已恢复", "操作：停止音频，保留设备连接", true, false},
        {"userDisconnects", [](RuntimeWorld& w, ScriptedMicPeer&) { return w.execute(AudioCommand::disconnect()); },
         ConnectionPhase::discovering, "连接已结束，等待手动连接", "操作：断开设备连接", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeWorld world;
        ASSERT_TRUE(world.audioReady());
        ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
        ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
        ScriptedMicPeer peer(*world.publisher().port(), {});
        ASSERT_TRUE(pair(world, peer));
        {
            MicSineStreamer sine(peer, 7);
            ASSERT_TRUE(testing::eventually([&] { return peer.count(K::codecReady) == 1; }));
            sine.start();
            ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.audio == AudioPhase::running; }));
        }
        EXPECT_EQ(row.end(world, peer), "ok");
        EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
            return s.audio == AudioPhase::idle && s.connection == row.connection && s.detail == row.detail;
        })) << world.latest().detail;
        EXPECT_FALSE(world.latest().failure.has_value());
        EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
            return std::find(s.events.begin(), s.events.end(), row.event) != s.events.end();
        }));
        if (row.stopNotice) {
            ASSERT_TRUE(testing::eventually([&] { return peer.count(K::stop) == 1; }));
            EXPECT_EQ(peer.control(K::stop)->session, std::optional<std::uint64_t>(7));
        } else {
            EXPECT_EQ(peer.count(K::stop), 0u);
        }
        if (row.peerReleased) {
            EXPECT_TRUE(testing::eventually([&] { return peer.ended(); }));
            EXPECT_TRUE(testing::eventually(
                [&] { return world.publisher().advertised()->txtRecord.at("availability") == "available"; }));
        } else {
            EXPECT_FALSE(peer.ended());
        }
    }
}

TEST(RuntimeEndToEnd, ASecondStartIsIgnoredAndTheServiceStartsAgainAfterAPause) {
    RuntimeWorld world;
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.detail == "正在等待附近设备"; }));
    const auto port = world.publisher().port();
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    // A second start would show its starting status and advertise anew.
    EXPECT_TRUE(testing::staysFalse([&] { return world.latest().detail != "正在等待附近设备"; }, 300ms));
    EXPECT_EQ(world.publisher().port(), port);
    ASSERT_EQ(world.execute(AudioCommand::pauseService()), "ok");
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.connection == ConnectionPhase::idle && !s.listening && s.audio == AudioPhase::idle &&
               (s.detail == "已停止" || s.detail == "无线音频已停止，Mac 输出已恢复");
    })) << world.latest().detail;
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.listening && s.detail == "正在等待附近设备"; }));
    // startAudio without a duplex peer is refused with its message.
    EXPECT_EQ(world.execute(AudioCommand::startAudio()), "请先连接支持双向音频的移动设备。");
}

// A stop in microphone mode tells the peer even when no stream is being played: after a first stop has
// ended stream 7 the mode stays microphone without an epoch, and a second stop sends the stream stop
// notice without naming a stream.
TEST(RuntimeEndToEnd, AMicrophoneStopWithoutAStreamStillTellsThePeerWithoutAnEpoch) {
    RuntimeWorld world;
    ASSERT_TRUE(world.audioReady());
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    ScriptedMicPeer peer(*world.publisher().port(), {});
    ASSERT_TRUE(pair(world, peer));
    {
        MicSineStreamer sine(peer, 7);
        ASSERT_TRUE(testing::eventually([&] { return peer.count(K::codecReady) == 1; }));
        sine.start();
        ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.audio == AudioPhase::running; }));
    }
    ASSERT_EQ(world.execute(AudioCommand::stopAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return peer.count(K::stop) == 1; }));
    ASSERT_EQ(peer.control(K::stop)->session, std::optional<std::uint64_t>(7));
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.audio == AudioPhase::idle && s.detail == "麦克风已停止，Mac 输出已恢复";
    })) << world.latest().detail;

    ASSERT_EQ(world.execute(AudioCommand::stopAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return peer.count(K::stop) == 2; }));
    EXPECT_EQ(peer.control(K::stop, 1)->session, std::nullopt);
}

} // namespace
} // namespace jorvale
