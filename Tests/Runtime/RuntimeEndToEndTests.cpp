// The runtime in this test program, the audio server in a process of its own, a scripted peer over TLS on
// loopback, and the control tool recording the virtual microphone in a third process.
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Network/ServicePublisher.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/MicSineStreamer.h"
#include "Tests/Support/MicrophoneServer.h"
#include "Tests/Support/RuntimeHarness.h"
#include "Tests/Support/RuntimeSetup.h"
#include "Tests/Support/VirtualMicrophoneRecording.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using testing::MicSineStreamer;
using testing::RecordingPublisher;
using testing::ScriptedMicPeer;
using K = ControlMessage::Kind;

constexpr std::uint32_t kRate = MicSineStreamer::kRate;

// The runtime against an audio server process of the test's own, advertising through a recording publisher.
class RuntimeWorld {
public:
    explicit RuntimeWorld(Duration pairingDeadline = MicSession::kPairingConfirmationDeadline) {
        testing::RuntimeSetup setup;
        setup.home = folder_.path();
        setup.plugIns = JORVALE_TEST_PLUGIN_DIR;
        setup.hardware = audio_.client.get();
        setup.publisher = publisher_;
        setup.serviceName = "测试 Mac";
        MacAudioRuntime::Dependencies d = testing::runtimeDependencies(setup);
        d.sessionDependencies = [pairingDeadline](const asio::any_io_executor& executor) {
            auto live = MicSession::Dependencies::live(executor);
            live.pairingConfirmationDeadline = pairingDeadline;
            return live;
        };
        runtime_.start(std::move(d));
    }

    bool audioReady() const { return audio_.ready; }
    RecordingPublisher& publisher() { return *publisher_; }
    testing::RuntimeHarness& runtime() { return runtime_; }
    const std::string& socket() const { return audio_.server.socket(); }
    const std::filesystem::path& folder() const { return folder_.path(); }

    std::string execute(AudioCommand command) { return runtime_.execute(std::move(command)); }
    RuntimeSnapshot latest() { return runtime_.latest(); }
    bool waitFor(const std::function<bool(const RuntimeSnapshot&)>& condition, std::chrono::milliseconds limit = 20s) {
        return runtime_.waitFor(condition, limit);
    }
    std::vector<StateTraceRecord> traces() { return runtime_.traces(); }
    VirtualMicOutput::Snapshot outputCounters() { return runtime_.outputCounters(); }
    void skipRecoveryTime(Duration duration) { runtime_.skipRecoveryTime(duration); }
    // One second of the virtual microphone recorded in another process; the failure, or empty.
    std::string recordSine() const { return testing::recordSine(JORVALE_TEST_AUDIOCTL, socket(), folder()); }

private:
    testing::TemporaryFolder folder_;
    testing::MicrophoneServer audio_{folder_.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR};
    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    testing::RuntimeHarness runtime_;  // last: the runtime goes before what it uses
};

bool pair(RuntimeWorld& world, ScriptedMicPeer& peer) { return testing::pairPeer(world.runtime(), peer); }

// Starts the service, pairs a new peer and streams its microphone `epoch` until the runtime plays it (and, when
// asked, until the output has played that many original frames); the stream has ended when this returns.
void pairAndPlay(RuntimeWorld& world, std::unique_ptr<ScriptedMicPeer>& peer, std::uint64_t epoch,
                 std::uint64_t originalFrames = 0) {
    ASSERT_TRUE(world.audioReady());
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }));
    peer = std::make_unique<ScriptedMicPeer>(*world.publisher().port(), ScriptedMicPeer::Options{});
    ASSERT_TRUE(pair(world, *peer));
    MicSineStreamer sine(*peer, epoch);
    ASSERT_TRUE(testing::eventually([&] { return peer->count(K::codecReady) == 1; }));
    sine.start();
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.audio == AudioPhase::running; }));
    if (originalFrames != 0) {
        ASSERT_TRUE(testing::eventually([&] { return world.outputCounters().original >= originalFrames; }));
    }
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
        for (int attempt = 0; attempt < 3 && !failure.empty(); ++attempt) failure = world.recordSine();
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
    testing::PeerHello hello;
    hello.logicalSession = logicalSession;
    return testing::pairPeer(world.runtime(), peer, hello);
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
    std::unique_ptr<ScriptedMicPeer> peer;
    ASSERT_NO_FATAL_FAILURE(pairAndPlay(world, peer, 7, kRate / 10));
    // No stop from the peer: the playout watch gives up on the silent input and stops the audio itself,
    // telling the peer which stream ended.
    const std::string message = "麦克风持续没有收到音频，请重新开启。";
    EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
        return s.audio == AudioPhase::idle && s.failure && s.failure->message == message && s.detail == message;
    })) << world.latest().detail;
    EXPECT_EQ(world.latest().failure->kind, AudioFailure::Kind::audio);
    EXPECT_EQ(world.latest().connection, ConnectionPhase::ready);
    ASSERT_TRUE(testing::eventually([&] { return peer->count(K::stop) == 1; }));
    EXPECT_EQ(peer->control(K::stop)->session, std::optional<std::uint64_t>(7));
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
        std::unique_ptr<ScriptedMicPeer> peer;
        ASSERT_NO_FATAL_FAILURE(pairAndPlay(world, peer, 7));
        EXPECT_EQ(row.end(world, *peer), "ok");
        EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
            return s.audio == AudioPhase::idle && s.connection == row.connection && s.detail == row.detail;
        })) << world.latest().detail;
        EXPECT_FALSE(world.latest().failure.has_value());
        EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
            return std::find(s.events.begin(), s.events.end(), row.event) != s.events.end();
        }));
        if (row.stopNotice) {
            ASSERT_TRUE(testing::eventually([&] { return peer->count(K::stop) == 1; }));
            EXPECT_EQ(peer->control(K::stop)->session, std::optional<std::uint64_t>(7));
        } else {
            EXPECT_EQ(peer->count(K::stop), 0u);
        }
        if (row.peerReleased) {
            EXPECT_TRUE(testing::eventually([&] { return peer->ended(); }));
            EXPECT_TRUE(testing::eventually(
                [&] { return world.publisher().advertised()->txtRecord.at("availability") == "available"; }));
        } else {
            EXPECT_FALSE(peer->ended());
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
    std::unique_ptr<ScriptedMicPeer> peer;
    ASSERT_NO_FATAL_FAILURE(pairAndPlay(world, peer, 7));
    ASSERT_EQ(world.execute(AudioCommand::stopAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return peer->count(K::stop) == 1; }));
    ASSERT_EQ(peer->control(K::stop)->session, std::optional<std::uint64_t>(7));
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.audio == AudioPhase::idle && s.detail == "麦克风已停止，Mac 输出已恢复";
    })) << world.latest().detail;

    ASSERT_EQ(world.execute(AudioCommand::stopAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return peer->count(K::stop) == 2; }));
    EXPECT_EQ(peer->control(K::stop, 1)->session, std::nullopt);
}

} // namespace
} // namespace jorvale
