// Duplex end to end: the runtime in this test program with the real speaker sender, the audio server with both
// virtual devices in a process of its own, the real route helper switching and restoring that server's default
// output, a scripted peer over TLS on loopback streaming its microphone and receiving the Mac's output as sealed
// datagrams, and the control tool playing a known signal into the default output from a third process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Routing/RouteTestWorld.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/RuntimeSetup.h"
#include "Tests/Support/DuplexSpeakerPlayer.h"
#include "Tests/Support/MicSineStreamer.h"
#include "Tests/Support/PhoneMediaReceiver.h"
#include "Tests/Support/RuntimeHarness.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPublisher;
using testing::ScriptedMicPeer;
using SpeakerPlayer = testing::DuplexSpeakerPlayer;
using K = ControlMessage::Kind;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kMicrophoneEpoch = 5;
constexpr std::uint64_t kSpeakerEpoch = testing::DuplexSpeakerPlayer::kEpoch;

// Frame n of the played signal: left = code(n), right = -code(n); every frame tells where it was played.
float code(std::uint64_t n) { return static_cast<float>(n % 32768 + 1) / 65536.0f; }

// The continuous clock moved on by what a test skips; a sleeper wakes once the moved time reaches its deadline.
class SkippingClock final : public platform::Clock {
public:
    Instant now() const override {
        return platform::SystemContinuousClock::shared().now() + Duration::nanoseconds(skew_.load());
    }
    asio::awaitable<void> sleepUntil(Instant deadline) override {
        for (Instant at = now(); at < deadline; at = now()) {
            co_await platform::SystemContinuousClock::shared().sleepFor(std::min(deadline - at, Duration::milliseconds(10)));
        }
    }
    void skip(Duration duration) { skew_.fetch_add(duration.toNanoseconds()); }

private:
    std::atomic<std::int64_t> skew_{0};
};

// The runtime against the route world's audio server and helper, with the real speaker sender.
class DuplexWorld {
public:
    explicit DuplexWorld(const ContinuityEvidence::Source& evidence = ContinuityEvidence::Source::standard()) {
        testing::DuplexRuntimeSetup setup;
        testing::inRouteWorld(setup, route_);
        setup.defaults = &defaults_;
        setup.publisher = publisher_;
        setup.serviceName = "测试 Mac";
        setup.continuousClock = &runtimeClock_;
        setup.continuityEvidence = evidence;
        runtime_.start(testing::duplexRuntimeDependencies(setup));
    }

    testing::RouteTestWorld& route() { return route_; }
    // The settings the sender and its capture read at each start.
    platform::UserDefaults& defaults() { return defaults_; }
    RecordingPublisher& publisher() { return *publisher_; }
    testing::RuntimeHarness& runtime() { return runtime_; }
    const std::filesystem::path& folder() const { return route_.folder(); }

    std::string execute(AudioCommand command) { return runtime_.execute(std::move(command)); }

    RuntimeSnapshot latest() { return runtime_.latest(); }
    bool waitFor(const std::function<bool(const RuntimeSnapshot&)>& condition, std::chrono::milliseconds limit = 20s) {
        return runtime_.waitFor(condition, limit);
    }
    std::vector<StateTraceRecord> traces() { return runtime_.traces(); }
    std::optional<std::uint64_t> lastDuplexID() { return runtime_.lastDuplexID(); }
    // Frames the speaker sender itself left out so far: discarded from the capture, overflowed, expired on
    // the way, or refused by the datagram path.
    std::uint64_t senderDroppedFrames() {
        const MacSpeakerSender::Snapshot s = senderSnapshot();
        return s.captureDiscardedFrames + s.captureOverflowFrames + s.expiredCaptureQueue + s.expiredBeforeEncoding +
               s.expiredBeforeNetworkSubmit + s.datagramUnavailable;
    }
    // Where the sender left frames out, for failure messages.
    std::string senderLosses() {
        const MacSpeakerSender::Snapshot s = senderSnapshot();
        return "discarded " + std::to_string(s.captureDiscardedFrames) + ", overflowed " +
               std::to_string(s.captureOverflowFrames) + ", expired in the capture queue " +
               std::to_string(s.expiredCaptureQueue) + ", before encoding " + std::to_string(s.expiredBeforeEncoding) +
               ", before the network " + std::to_string(s.expiredBeforeNetworkSubmit) + ", datagram unavailable " +
               std::to_string(s.datagramUnavailable);
    }
    // Whether the speaker sender has paused for the peer's return with the Mac's output kept switched: its
    // stream and its route watch are over, and only the recovery still watches the route.
    bool senderPausedKeepingTheOutput() {
        return runtime_.io().await(readSenderPausedKeepingTheOutput(runtime_.runtime()));
    }
    // Moves the recovery clock forward, as if that much time had passed.
    void skipRecoveryTime(Duration duration) { runtime_.skipRecoveryTime(duration); }
    // The runtime's own clock: its duplex watches and microphone watch.
    Instant runtimeNow() const { return runtimeClock_.now(); }
    // Moves the runtime's clock on in `step`s until the condition holds or `limit` was skipped.
    bool skipRuntimeTimeUntil(const std::function<bool()>& condition, Duration limit,
                              Duration step = Duration::milliseconds(250)) {
        for (Duration skipped = Duration::zero(); skipped <= limit; skipped = skipped + step) {
            if (testing::eventually(condition, 50ms)) return true;
            runtimeClock_.skip(step);
        }
        return testing::eventually(condition, 2s);
    }

private:
    MacSpeakerSender::Snapshot senderSnapshot() { return runtime_.io().await(readSenderSnapshot(runtime_.runtime())); }
    static asio::awaitable<MacSpeakerSender::Snapshot> readSenderSnapshot(std::shared_ptr<MacAudioRuntime> runtime) {
        auto reading = runtime->speakerSender()->snapshot();
        co_return co_await std::move(reading);
    }

    static asio::awaitable<bool> readSenderPausedKeepingTheOutput(std::shared_ptr<MacAudioRuntime> runtime) {
        auto reading = runtime->speakerSender()->snapshot();
        const MacSpeakerSender::Snapshot s = co_await std::move(reading);
        co_return s.retainingOutput && !s.flow.phase.isActive() && !s.routeWatchRunning && !s.pumpRunning &&
            !s.watchdogRunning;
    }

    SkippingClock runtimeClock_;
    testing::RouteTestWorld route_;
    testing::TemporaryFolder folder_;
    platform::UserDefaults defaults_{"com.jorvale.test.runtime-duplex", folder_.path()};
    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    testing::RuntimeHarness runtime_;  // last: the runtime goes before what it uses
};

// The snapshot's status and recent events, for failure messages.
std::string describe(const RuntimeSnapshot& s) {
    std::string text = s.detail;
    for (const auto& e : s.events) text += "\n  " + e;
    return text;
}

// Pairs `peer` through the runtime with the datagram capabilities: hello, the code shown, both confirm.
bool pair(DuplexWorld& world, ScriptedMicPeer& peer, std::optional<UUID> logicalSession = std::nullopt) {
    testing::PeerHello hello;
    hello.capabilities = SessionCapabilities::offer(testing::duplexSwitches());
    hello.logicalSession = logicalSession;
    return testing::pairPeer(world.runtime(), peer, hello);
}

// Writes `frames` of the stamped signal as a 48 kHz stereo float WAV file.
bool writeSignal(const std::filesystem::path& path, std::uint64_t frames) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<float> samples;
    samples.reserve(frames * 2);
    for (std::uint64_t n = 0; n < frames; ++n) {
        samples.push_back(code(n));
        samples.push_back(-code(n));
    }
    const bool written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames)) ==
                         static_cast<sf_count_t>(frames);
    sf_close(file);
    return written;
}

// The failure, or empty: from its first frame on, the received signal is the played one frame by frame,
// `wanted` frames long (one fixed delay, nothing lost, changed or inserted).
std::string checkSignal(const std::vector<float>& stereo, std::uint64_t wanted) {
    const std::size_t frames = stereo.size() / 2;
    std::size_t first = 0;
    while (first < frames && stereo[2 * first] == 0.0f && stereo[2 * first + 1] == 0.0f) ++first;
    if (first == frames) return "no signal arrived";
    if (stereo[2 * first] != code(0)) return "the signal starts at " + std::to_string(stereo[2 * first]);
    if (frames - first < wanted) return "only " + std::to_string(frames - first) + " frames of the signal arrived";
    for (std::uint64_t n = 0; n < wanted; ++n) {
        const float left = stereo[2 * (first + n)];
        const float right = stereo[2 * (first + n) + 1];
        if (left != code(n) || right != -code(n)) {
            std::size_t zeros = 0;
            while (first + n + zeros < frames && stereo[2 * (first + n + zeros)] == 0.0f) ++zeros;
            const std::size_t after = first + n + zeros;
            return "frame " + std::to_string(n) + " of the signal holds " + std::to_string(left) + " / " +
                   std::to_string(right) + " (" + std::to_string(zeros) + " silent frames, then " +
                   (after < frames ? std::to_string(stereo[2 * after] * 65536.0f - 1.0f) : std::string("nothing")) + ")";
        }
    }
    return "";
}

// Collects the continuity evidence lines of what it is passed to; it outlives them.
class EvidenceLines {
public:
    ContinuityEvidence::Source source() {
        ContinuityEvidence::Source source;
        source.switches.enabled = true;
        source.writer = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
        return source;
    }
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(RuntimeDuplexEndToEnd, ThePeerReceivesWhatAnotherProcessPlaysBitExactAndQuitRestoresTheOutput) {
    EvidenceLines evidence;
    DuplexWorld world(evidence.source());
    ASSERT_EQ(world.route().defaultOutputUID(), testing::kBuiltInUID);
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }, 20s));
    ScriptedMicPeer peer(*world.publisher().port(), {});
    ASSERT_TRUE(pair(world, peer));
    ASSERT_TRUE(world.latest().supportsDuplex);
    // The player below is an ordinary client of the device, so it plays in the device's cycles with the slack
    // the server gives every client (two cycles). A real player's 512-frame buffer, the size the capture asks
    // for here, gives it 21 ms; the 128 frames the capture runs at unconfigured leave a player 5 ms, which a
    // busy machine's scheduler takes from it now and then.
    world.defaults().setInteger("speakerHALBufferFrames", 512);

    // The Mac asks for the duplex; the peer starts it with the same id.
    ASSERT_EQ(world.execute(AudioCommand::startAudio()), "ok");
    EXPECT_EQ(world.latest().audio, AudioPhase::preparing);
    ASSERT_TRUE(testing::eventually([&] { return peer.count(K::duplexRequest) == 1; }));
    const std::uint64_t duplexID = *peer.control(K::duplexRequest)->session;
    ControlMessage start;
    start.kind = K::duplexStart;
    start.session = duplexID;
    peer.send(start);
    ASSERT_TRUE(testing::eventually([&] { return world.lastDuplexID() == duplexID; }));

    // Both legs: the peer's microphone into the virtual microphone, the Mac's output to the peer.
    testing::MicSineStreamer microphone(peer, kMicrophoneEpoch, duplexID);
    ASSERT_TRUE(testing::eventually([&] { return peer.count(K::codecReady) == 1; })) << describe(world.latest());
    microphone.start();
    SpeakerPlayer speaker(peer);
    speaker.start(duplexID);
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.mode == AudioUseMode::duplex && s.audio == AudioPhase::running;
    }, 30s)) << world.latest().detail;
    EXPECT_EQ(peer.control(K::duplexMicrophoneReady)->session, duplexID);
    EXPECT_EQ(world.route().defaultOutputUID(), testing::kSpeakerUID) << "the route helper switched the output";
    ASSERT_TRUE(testing::eventually([&] { return speaker.through() >= kRate / 2; }, 10s)) << "datagrams arrive";
    std::string devices;
    ASSERT_EQ(world.route().tool({"list"}, &devices), 0);
    const std::size_t speakerLine = devices.find(std::string("\t") + testing::kSpeakerUID + "\t");
    ASSERT_NE(speakerLine, std::string::npos) << devices;
    EXPECT_EQ(devices.substr(speakerLine, devices.find('\n', speakerLine) - speakerLine).find("\tbuffer=512\t") ==
                  std::string::npos,
              false)
        << "the device runs in 512-frame cycles: " << devices;

    // A third process plays the signal into the default output, which is now the virtual speaker.
    const std::uint64_t signalFrames = 2 * kRate;
    const auto file = world.folder() / "signal.wav";
    ASSERT_TRUE(writeSignal(file, signalFrames));
    // A play is made again only when it failed and the failure is accounted for: the player itself says the
    // audio server mixed some of its cycles without its output (a loaded machine held it up), the sender says
    // it left frames out during the play, or, for a gap in the stream's timeline, the peer's channel saw a
    // datagram missing on the wire. A failure that nothing accounts for fails the test at once.
    std::string failure = "not played";
    for (int attempt = 0; attempt < 5 && !failure.empty(); ++attempt) {
        const std::uint64_t before = speaker.through();
        const std::uint64_t droppedBefore = world.senderDroppedFrames();
        const std::uint64_t missingBefore = speaker.missingOnTheWire();
        std::string said;
        ASSERT_EQ(world.route().tool({"play", world.route().defaultOutputUID(), file.string()}, &said), 0);
        ASSERT_TRUE(testing::eventually([&] { return speaker.through() >= before + signalFrames + kRate / 2; }, 10s));
        std::vector<float> received;
        failure = speaker.decode(received, before);
        if (failure.empty()) failure = checkSignal(received, signalFrames);
        if (failure.empty()) break;
        const std::uint64_t dropped = world.senderDroppedFrames() - droppedBefore;
        const std::uint64_t missing = speaker.missingOnTheWire() - missingBefore;
        const bool playerLate = said.find("missed ") != std::string::npos && said.find("missed 0 cycles") == std::string::npos;
        const bool timelineGap = failure.find("timeline jumps") != std::string::npos;
        // Where frames went missing: left out by the sender, dropped by the system at the peer's socket, by
        // its queues, or as fragments that lay too far apart to make a packet.
        const auto channel = speaker.statistics();
        const std::string witnesses =
            "player: " + said + "sender left out " + std::to_string(dropped) + " frames (" + world.senderLosses() +
            "), the wire lost " + std::to_string(missing) + " datagrams; the peer's socket dropped " +
            std::to_string(speaker.droppedAtTheSocket()) + ", its queue " + std::to_string(channel.socketQueueDrops) +
            ", its ingress " + std::to_string(channel.ingressDrops) + ", fragments expired " +
            std::to_string(channel.expired) + ", largest gap between datagrams " +
            std::to_string(channel.largestSocketGap.toMillisecondsDouble()) + " ms";
        std::cerr << "attempt " << attempt << ": " << failure << " (" << witnesses << ")\n";
        ASSERT_TRUE(playerLate || dropped > 0 || (timelineGap && missing > 0))
            << failure << "; nothing accounts for it (" << witnesses << ")";
    }
    EXPECT_EQ(failure, "");
    // The metrics task samples the played microphone's continuity, and the line shows the steady-state share.
    EXPECT_TRUE(testing::eventually([&] { return evidence.contains("mediaContinuity stream=microphonePlayed epoch=5 "); }));
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.metrics.find(" · 稳态原始音频 ") != std::string::npos; }))
        << world.latest().metrics;
    // The speaker health saw the Mac's output go from silence to signal in this epoch.
    EXPECT_TRUE(testing::eventually([&] {
        for (const auto& r : world.traces()) {
            if (r.machine == "mac.speakerHealth" && r.event == "source.signal" && r.to == "present" &&
                r.context.epoch == std::to_string(kSpeakerEpoch)) {
                return true;
            }
        }
        return false;
    }));

    // Quit: the service stops, the peer's session ends, and the Mac's output is restored.
    ASSERT_EQ(world.execute(AudioCommand::shutdown()), "ok");
    EXPECT_TRUE(world.route().outputBecomes(testing::kBuiltInUID)) << "quit restored the output";
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.connection == ConnectionPhase::idle && !s.listening && s.audio == AudioPhase::idle;
    })) << world.latest().detail;
    EXPECT_TRUE(testing::eventually([&] { return peer.ended(); }));
}

// A paired peer that supports duplex, for the duplex control's own rules.
class RuntimeDuplexControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
        ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }, 20s));
        peer = std::make_unique<ScriptedMicPeer>(*world.publisher().port(), ScriptedMicPeer::Options{});
        ASSERT_TRUE(pair(world, *peer));
    }
    void sendDuplex(K kind, std::uint64_t id, std::optional<bool> audioFailed = std::nullopt) {
        ControlMessage message;
        message.kind = kind;
        message.session = id;
        message.audioFailed = audioFailed;
        peer->send(message);
    }
    // The Mac's duplexStop notices so far.
    std::vector<ControlMessage> stops() {
        std::vector<ControlMessage> out;
        for (const auto& c : peer->controls()) {
            if (c.kind == K::duplexStop) out.push_back(c);
        }
        return out;
    }
    bool declined(std::size_t index, std::uint64_t id) {
        if (!testing::eventually([&] { return stops().size() > index; })) return false;
        const ControlMessage stop = stops()[index];
        return stop.session == id && stop.reason == "Mac 已取消本次开启" && !stop.audioFailed.has_value();
    }

    DuplexWorld world;
    std::unique_ptr<ScriptedMicPeer> peer;
};

TEST_F(RuntimeDuplexControl, ThePeersFailedStopEndsItsDuplexWithTheDefaultReasonAndNoNoticeBack) {
    sendDuplex(K::duplexStart, 42);
    ASSERT_TRUE(testing::eventually([&] { return world.lastDuplexID() == std::optional<std::uint64_t>(42); }));
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.mode == AudioUseMode::duplex && s.audio == AudioPhase::preparing;
    }));
    // A stop naming another duplex is ignored; the peer's failed stop ends this one without a notice back.
    sendDuplex(K::duplexStop, 43, true);
    sendDuplex(K::duplexStop, 42, true);
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.detail == "无线音频已中断" && s.audio == AudioPhase::interrupted && s.failure.has_value() &&
               s.failure->message == "无线音频已中断";
    })) << describe(world.latest());
    EXPECT_TRUE(stops().empty()) << "no duplexStop goes back to the peer that stopped";
}

TEST_F(RuntimeDuplexControl, AStopWhileTheRequestIsPendingCancelsItAndALateStartIsDeclined) {
    ASSERT_EQ(world.execute(AudioCommand::startAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return peer->count(K::duplexRequest) == 1; }));
    const std::uint64_t id = *peer->control(K::duplexRequest)->session;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(world.execute(AudioCommand::startAudio()), "请先连接支持双向音频的移动设备。") << "one request at a time";
    ASSERT_EQ(world.execute(AudioCommand::stopAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return stops().size() == 1; }));
    EXPECT_EQ(stops()[0].session, id) << "the requested id is stopped as the duplex";
    EXPECT_EQ(stops()[0].audioFailed, false);
    EXPECT_FALSE(stops()[0].reason.has_value());
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.detail == "无线音频已停止，Mac 输出已恢复"; }))
        << world.latest().detail;
    sendDuplex(K::duplexStart, id);
    EXPECT_TRUE(declined(1, id));
    EXPECT_NE(world.lastDuplexID(), std::optional<std::uint64_t>(id));
}

TEST_F(RuntimeDuplexControl, ADuplexWhoseLegsNeverBecomeReadyIsInterruptedAtItsDeadlineAndThePeerIsTold) {
    const Instant started = world.runtimeNow();
    sendDuplex(K::duplexStart, 9);
    ASSERT_TRUE(testing::eventually([&] { return world.lastDuplexID() == std::optional<std::uint64_t>(9); }));
    ASSERT_TRUE(world.skipRuntimeTimeUntil([&] { return !stops().empty(); }, Duration::seconds(20)));
    EXPECT_GE(world.runtimeNow() - started, Duration::seconds(12));
    const ControlMessage stop = stops()[0];
    EXPECT_EQ(stop.session, 9u);
    EXPECT_EQ(stop.reason, "等待双向音频就绪超时");
    EXPECT_EQ(stop.audioFailed, true);
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.detail == "等待双向音频就绪超时" && s.audio == AudioPhase::interrupted;
    })) << world.latest().detail;
}

// The Mac's own request that the peer never answers is given up after 45 s on the runtime's clock, not before.
TEST_F(RuntimeDuplexControl, AnUnansweredRequestIsGivenUpAfterFortyFiveSeconds) {
    const Instant requested = world.runtimeNow();
    ASSERT_EQ(world.execute(AudioCommand::startAudio()), "ok");
    ASSERT_TRUE(testing::eventually([&] { return peer->count(K::duplexRequest) == 1; }));
    const std::uint64_t id = *peer->control(K::duplexRequest)->session;
    ASSERT_TRUE(world.skipRuntimeTimeUntil([&] { return !stops().empty(); }, Duration::seconds(60)));
    EXPECT_GE(world.runtimeNow() - requested, Duration::seconds(45));
    EXPECT_LE(world.runtimeNow() - requested, Duration::seconds(50));
    const ControlMessage stop = stops()[0];
    EXPECT_EQ(stop.session, id);
    EXPECT_EQ(stop.reason, "等待双向音频就绪超时");
    EXPECT_EQ(stop.audioFailed, true);
}

// The route helper this test program started (a child of ours running the helper program), if any.
std::optional<pid_t> routeHelper() {
    const std::filesystem::path helper = std::filesystem::canonical(JORVALE_TEST_QUENNET);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (error || exe != helper) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != 'Z') return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

// A resumable peer with a running duplex: both legs ready and the output on the virtual speaker.
class RuntimeDuplexRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
        ASSERT_TRUE(testing::eventually([&] { return world.publisher().port().has_value(); }, 20s));
        peer = std::make_unique<ScriptedMicPeer>(*world.publisher().port(), ScriptedMicPeer::Options{});
        ASSERT_TRUE(pair(world, *peer, UUID::random()));
        ControlMessage start;
        start.kind = K::duplexStart;
        start.session = kDuplexID;
        peer->send(start);
        ASSERT_TRUE(testing::eventually([&] { return world.lastDuplexID() == std::optional<std::uint64_t>(kDuplexID); }));
        microphone = std::make_unique<testing::MicSineStreamer>(*peer, kMicrophoneEpoch, kDuplexID);
        ASSERT_TRUE(testing::eventually([&] { return peer->count(K::codecReady) == 1; })) << describe(world.latest());
        microphone->start();
        speaker = std::make_unique<SpeakerPlayer>(*peer);
        speaker->start(kDuplexID);
        ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
            return s.mode == AudioUseMode::duplex && s.audio == AudioPhase::running;
        }, 30s)) << describe(world.latest());
        ASSERT_EQ(world.route().defaultOutputUID(), testing::kSpeakerUID);
    }
    void TearDown() override {
        speaker.reset();
        microphone.reset();
    }
    // The peer's link drops: the runtime recovers with the output kept on the virtual speaker.
    void dropPeer() {
        microphone.reset();
        peer->close();
        ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::reconnecting; }))
            << describe(world.latest());
    }

    static constexpr std::uint64_t kDuplexID = 1234;
    DuplexWorld world;
    std::unique_ptr<ScriptedMicPeer> peer;
    std::unique_ptr<testing::MicSineStreamer> microphone;
    std::unique_ptr<SpeakerPlayer> speaker;
};

TEST_F(RuntimeDuplexRecovery, ADroppedPeerKeepsTheOutputSwitchedUntilTheRecoveryEndsWhichRestoresIt) {
    dropPeer();
    // Past the helper's heartbeat limit the output still plays into the virtual speaker for the peer's return.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    bool kept = true;
    while (kept && std::chrono::steady_clock::now() < until) {
        kept = world.route().defaultOutputUID() == testing::kSpeakerUID;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(kept) << "the output left the virtual speaker during the recovery";
    EXPECT_EQ(world.latest().connection, ConnectionPhase::reconnecting);
    world.skipRecoveryTime(Duration::seconds(13));
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.connection == ConnectionPhase::discovering && s.detail == "连接已结束，等待手动连接";
    })) << describe(world.latest());
    EXPECT_TRUE(world.route().outputBecomes(testing::kBuiltInUID)) << "the end of the recovery restored the output";
}

TEST_F(RuntimeDuplexRecovery, ALostSpeakerOutputEndsTheRecoveryAtOnce) {
    dropPeer();
    const auto helper = routeHelper();
    ASSERT_TRUE(helper.has_value()) << "the route helper runs while the output is kept";
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);
    // Well before the recovery's deadline: the watch sees the route is gone and ends the recovery.
    std::optional<RuntimeSnapshot> ended;
    EXPECT_TRUE(world.waitFor([&](const RuntimeSnapshot& s) {
        if (s.connection != ConnectionPhase::discovering) return false;
        ended = s;
        return true;
    }, 8s))
        << describe(world.latest());
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
    bool endedAtOnce = false;
    bool expired = false;
    for (const auto& record : world.traces()) {
        endedAtOnce = endedAtOnce || (record.machine == "connection.attempt" && record.event == "connection.endIntent");
        expired = expired || record.event == "network.recoveryExpired";
    }
    EXPECT_TRUE(endedAtOnce);
    EXPECT_FALSE(expired) << "ended as a disconnect, not as an expired recovery";
    // Two orders are sound. The recovery's deadline watch sees the route gone first: the stop that ends the
    // recovery finds the helper dead and reports that the output was not restored. Or the sender's route watch
    // fails its stream first: the stop of the ending recovery then restores the output from the lease the dead
    // helper left, and no failure remains. The snapshot that ends the recovery tells which one ran.
    ASSERT_TRUE(ended.has_value());
    const bool notRestored = ended->failure.has_value() && ended->failure->kind == AudioFailure::Kind::recovery;
    if (notRestored) {
        // The helper died with the output switched: the stop reports that it was not restored.
        EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
            return s.failure.has_value() && s.failure->kind == AudioFailure::Kind::recovery;
        })) << describe(world.latest());
        EXPECT_EQ(world.route().defaultOutputUID(), testing::kSpeakerUID);
    } else {
        EXPECT_FALSE(ended->failure.has_value()) << describe(*ended);
        EXPECT_EQ(ended->detail, "连接已结束，等待手动连接") << describe(*ended);
        EXPECT_TRUE(world.route().outputBecomes(testing::kBuiltInUID, 10s)) << "the recovery's stop restored the output";
    }
    // The user's retry restores it (or finds it restored).
    EXPECT_EQ(world.execute(AudioCommand::stopAudio()), "ok");
    EXPECT_TRUE(world.route().outputBecomes(testing::kBuiltInUID, 10s)) << "the retry restored the output";
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return !s.failure.has_value(); })) << describe(world.latest());
}

// A recovery that ends without the Mac's output restored leaves the service offered as unavailable, and the
// status says why.
TEST_F(RuntimeDuplexRecovery, AnOutputLeftUnrestoredByTheRecoveryMakesTheServiceUnavailable) {
    dropPeer();
    // The helper dies once the sender has paused with the output kept, so that only the recovery's watch finds
    // the route gone and its stop cannot confirm the restore. Killed before that pause, the pause itself finds the
    // helper gone and the recovery's stop restores the output from the lease it left (the other outcome, which
    // ALostSpeakerOutputEndsTheRecoveryAtOnce accepts).
    ASSERT_TRUE(testing::eventually([&] { return world.senderPausedKeepingTheOutput(); }, 10s))
        << describe(world.latest());
    const auto helper = routeHelper();
    ASSERT_TRUE(helper.has_value()) << "the route helper runs while the output is kept";
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
        return s.connection == ConnectionPhase::discovering && s.failure.has_value() &&
               s.failure->kind == AudioFailure::Kind::recovery;
    })) << describe(world.latest());
    EXPECT_TRUE(testing::eventually([&] { return world.publisher().availability() == "unavailable"; }))
        << world.publisher().availability();
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.failure && s.detail == s.failure->message; }))
        << describe(world.latest());
}

} // namespace
} // namespace jorvale
