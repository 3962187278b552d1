// The speaker sender end to end: a real session over TLS 1.3 on loopback with the scripted phone, the real capture
// of the virtual speaker in a private audio server process, and the real route helper Quennet switching and
// restoring that server's default output. Time is the system's continuous clock throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "Apps/macOS/Audio/MacSpeakerSender.h"
#include "Apps/macOS/Routing/SpeakerRouteClient.h"
#include "Platform/AudioHardware/RealTimePriority.h"
#include "Shared/Networking/SpeakerMediaChannel.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Tests/Routing/RouteTestWorld.h"
#include "Tests/Session/Support/SessionHarness.h"
#include "Tests/Support/PhoneMediaReceiver.h"

namespace jorvale {
namespace {

using testing::PhoneMediaReceiver;
using testing::ScriptedMicPeer;
using testing::SessionHarness;
using K = ControlMessage::Kind;
using namespace std::chrono_literals;

constexpr std::uint64_t kEpoch = 77;

// The calling thread at a real-time priority below the audio threads' while it lives (best effort: without the
// right it keeps its own).
class RealTimeThread {
public:
    RealTimeThread() { (void)platform::audioserver::requestRealTimePriority(sched_get_priority_min(SCHED_FIFO) + 5); }
    ~RealTimeThread() {
        sched_param normal{};
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
    RealTimeThread(const RealTimeThread&) = delete;
    RealTimeThread& operator=(const RealTimeThread&) = delete;
};

class SpeakerSenderEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        world.adoptEnvironment();
        defaults.setInteger("speakerHALBufferFrames", 0);
        h.customizeDependencies = [](MicSession::Dependencies& d) {
            d.continuousClock = &platform::SystemContinuousClock::shared();
            d.pipelines.codec.continuousClock = d.continuousClock;
            d.pipelines.sendJob.continuousClock = d.continuousClock;
            d.pipelines.receiveJob.continuousClock = d.continuousClock;
            d.diagnosticCountersAcceptEvents = [] { return true; };
        };
        h.customizeHandlers = [this](SessionHandlers& handlers) {
            handlers.onSpeakerControl = [this](ControlMessage message) -> asio::awaitable<void> {
                co_await sender->receive(std::move(message), port);
            };
            handlers.onSpeakerExpired = [this](SpeakerExpiry expiry) -> asio::awaitable<void> {
                co_await sender->expired(expiry);
            };
            handlers.onSpeakerDatagramSubmitted = [this](std::uint64_t epoch,
                                                          std::uint64_t through) -> asio::awaitable<void> {
                co_await sender->datagramSubmitted(epoch, through);
            };
        };
        route = SpeakerRouteClient::make(h.io.get_executor(), std::filesystem::path(JORVALE_TEST_QUENNET),
                                         SpeakerRouteTarget::standard);
        MacSpeakerSender::Dependencies d = MacSpeakerSender::Dependencies::live(h.io.get_executor(), h.io.get_executor());
        d.defaults = &defaults;
        d.trace = [this](const StateTraceRecord& record) {
            std::lock_guard lock(mutex);
            traces.push_back(record);
        };
        d.tracingActive = TraceGate::fixed(true);
        d.verbose = [] { return false; };
        d.console = [](const std::string&) {};
        d.leaseJournal = [this] { return world.journal(); };
        sender = MacSpeakerSender::make(makeSpeakerSenderRoute(route),
                                        MacSpeakerSender::defaultCaptureFactory(h.io.get_executor(), defaults, captureDependencies()), d);
        MacSpeakerSender::Callbacks callbacks;
        callbacks.onPhase = [this](SpeakerSenderPhase phase) { phases.push_back(phase); };
        callbacks.onState = [this](std::string text, bool) { states.push_back(text); };
        run(sender->setCallbacks(callbacks));
    }
    void TearDown() override {
        phoneRunning = false;
        if (phone.joinable()) phone.join();
        if (sender) run(sender->stop("扬声器已停止", false, false));
    }

    // The capture talks to this world's server through the world's own client, which never starts a server.
    VirtualSpeakerCapture::Dependencies captureDependencies() {
        VirtualSpeakerCapture::Dependencies dependencies;
        dependencies.hardware = &world.client();
        return dependencies;
    }

    template <typename T>
    void run(asio::awaitable<T> work) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(h.io, std::move(work), [done](std::exception_ptr, auto&&...) { *done = true; });
        ASSERT_TRUE(h.eventually([&] { return *done; }, 20s));
    }

    enum class Credit { receipts, datagrams, progressOnly };
    ScriptedMicPeer& pairedPhone(Credit credit = Credit::receipts) {
        if (credit == Credit::datagrams) h.switches.speakerFragmentedMediaEnabled = true;
        std::vector<std::string> capabilities = SessionCapabilities::offer(h.switches);
        if (credit == Credit::progressOnly) {
            // A phone without deadlines and receipts: its playback progress alone moves the send credit.
            std::erase(capabilities, std::string(capability::speakerDeadline));
            std::erase(capabilities, std::string(capability::speakerReceipt));
            phoneSendsReceipts = false;
            // It reports every 2 ms: only the stall it is told to make spends the 80 ms budget. The budget is the
            // whole path's (the sender's executor, which this thread runs, and the phone's reports), so both run at
            // the priority a real audio path has, and a busy machine takes none of it.
            phonePeriod = 2ms;
            phoneRealTime = true;
            realTime.emplace();
        }
        ScriptedMicPeer& peer = h.connectPeer();
        SessionHarness::Run& r = h.start(peer);
        EXPECT_TRUE(h.pair(peer, r, capabilities));
        session = r.session;
        port = makeSpeakerSenderSession(r.session);
        return peer;
    }
    DiagnosticAudioCounters::Values counters() { return session->diagnosticCounters().read(kEpoch, false); }
    void startSpeaker(ScriptedMicPeer& peer, std::optional<std::uint16_t> mediaPort = std::nullopt) {
        ControlMessage start;
        start.kind = K::speakerStart;
        start.session = kEpoch;
        start.rate = 48'000;
        start.channels = 2;
        start.mediaPort = mediaPort;
        peer.send(start);
    }
    // The frames of the speaker stream the phone received, as the end of the furthest packet.
    std::uint64_t receivedThrough(const ScriptedMicPeer& peer) {
        if (media) return media->through();
        std::uint64_t through = 0;
        for (const auto& payload : peer.audioPayloads(3)) {
            // 1,440-frame blocks where the phone takes no aligned 1,280-frame ones.
            const ALACBlockDuration largest = phoneSendsReceipts ? ALACBlockDuration::speakerAligned1280
                                                                 : ALACBlockDuration::thirtyMilliseconds;
            if (auto packet = ALACAudioPacket::parse(payload, largest)) {
                through = std::max<std::uint64_t>(through, packet->frameIndex + packet->frameCount);
            }
        }
        return through;
    }
    // The phone: acknowledges the first speakerReady at once, then holds back its reports until `holdReadies`
    // more readies arrived, then reports playback and receipt every 10 ms.
    void playPhone(ScriptedMicPeer& peer, std::size_t holdReadies) {
        phoneRunning = true;
        phone = std::thread([this, &peer, holdReadies] {
            std::optional<RealTimeThread> realTimePhone;
            if (phoneRealTime) realTimePhone.emplace();
            bool acknowledged = false;
            std::size_t readiesAtAck = 0;
            while (phoneRunning) {
                const std::size_t readies = peer.count(K::speakerReady);
                if (!acknowledged && readies > 0) {
                    acknowledged = true;
                    readiesAtAck = readies;
                    report(peer, 0, std::nullopt);
                } else if (acknowledged && readies - readiesAtAck >= holdReadies) {
                    if (!warmupCounted) {
                        readiesBeforeProgress = readies - readiesAtAck;
                        warmupCounted = true;
                    }
                    if (phonePlays) {
                        const std::uint64_t through = receivedThrough(peer);
                        std::optional<std::uint64_t> receipt;
                        if (through > 0 && !media && phoneSendsReceipts) receipt = through;
                        // A phone whose playback stalls keeps reporting the frame it stalled at.
                        if (!phoneHolds) heldAt = through;
                        report(peer, phoneHolds ? heldAt.load() : through, receipt);
                        lastPlayedReport = std::chrono::steady_clock::now();
                    }
                }
                std::this_thread::sleep_for(phonePeriod);
            }
        });
    }
    void report(ScriptedMicPeer& peer, std::uint64_t played, std::optional<std::uint64_t> through) {
        ControlMessage progress;
        progress.kind = K::speakerProgress;
        progress.session = kEpoch;
        progress.playedFrames = played;
        progress.receivedThrough = through;
        peer.send(progress);
    }
    SpeakerSendMachine::Phase phase() {
        std::optional<MacSpeakerSender::Snapshot> out;
        asio::co_spawn(h.io, sender->snapshot(), [&](std::exception_ptr, MacSpeakerSender::Snapshot s) { out = s; });
        h.eventually([&] { return out.has_value(); });
        return out->flow.phase;
    }
    // The marker after which no further stop can come: the sender's teardown has ended (every stop of the epoch
    // is written before it ends), and the session answered a probe of the phone's, so whatever it wrote before
    // that answer has reached the phone.
    bool everyStopArrived(ScriptedMicPeer& peer) {
        if (!h.eventually([&] { return phase().kind != SpeakerSendMachine::Phase::Kind::stopping; }, 10s)) return false;
        return h.roundTrip(peer);
    }
    std::optional<StateTraceRecord> tracedFailure() {
        std::lock_guard lock(mutex);
        for (const auto& r : traces) {
            if (r.machine == "speaker.send" && r.event == "failed") return r;
        }
        return std::nullopt;
    }
    bool tracedAdvance(const std::string& step) {
        std::lock_guard lock(mutex);
        for (const auto& r : traces) {
            if (r.event == "advance." + step) return true;
        }
        return false;
    }

    testing::RouteTestWorld world;
    testing::TemporaryFolder folder;
    platform::UserDefaults defaults{"com.jorvale.test.sender-e2e", folder.path()};
    SessionHarness h;
    std::shared_ptr<SpeakerRouteClient> route;
    std::shared_ptr<MacSpeakerSender> sender;
    std::shared_ptr<MicSession> session;
    std::shared_ptr<SpeakerSenderSession> port;
    std::mutex mutex;
    std::vector<StateTraceRecord> traces;
    std::vector<SpeakerSenderPhase> phases;
    std::vector<std::string> states;
    std::thread phone;
    std::atomic<bool> phoneRunning{false};
    std::atomic<bool> phonePlays{true};
    std::atomic<bool> phoneSendsReceipts{true};
    std::atomic<bool> phoneHolds{false};
    std::chrono::milliseconds phonePeriod{10};
    std::atomic<bool> phoneRealTime{false};
    std::optional<RealTimeThread> realTime;
    std::atomic<std::uint64_t> heldAt{0};
    std::atomic<bool> warmupCounted{false};
    std::atomic<std::size_t> readiesBeforeProgress{0};
    std::atomic<std::chrono::steady_clock::time_point> lastPlayedReport{};
    std::unique_ptr<PhoneMediaReceiver> media;
};

TEST_F(SpeakerSenderEndToEnd, AcknowledgedStreamSwitchesTheOutputSendsAudioAndAStopRestoresIt) {
    ScriptedMicPeer& peer = pairedPhone();
    ASSERT_EQ(world.defaultOutputUID(), testing::kBuiltInUID);
    playPhone(peer, 15);
    startSpeaker(peer);
    ASSERT_TRUE(h.eventually([&] { return warmupCounted.load(); }, 10s));
    EXPECT_EQ(readiesBeforeProgress.load(), 15u) << "the warm-up's fifteen readies come before progress counts";
    ASSERT_TRUE(h.eventually([&] { return phase().kind == SpeakerSendMachine::Phase::Kind::running; }, 15s))
        << phase().text() << " " << (states.empty() ? "" : states.back());
    EXPECT_EQ(world.defaultOutputUID(), testing::kSpeakerUID) << "the helper switched the output";
    ASSERT_TRUE(h.eventually([&] { return receivedThrough(peer) >= 48'000; }, 10s)) << "a second of audio arrives";
    EXPECT_EQ(phases.back(), SpeakerSenderPhase::running());
    // The watchdog's second-by-second metrics reach the session's per-epoch counters.
    EXPECT_TRUE(h.eventually([&] { return counters().queued.has_value(); }, 3s));
    EXPECT_FALSE(counters().finalSendExpiry);

    run(sender->stop("扬声器已停止", true, false));
    EXPECT_TRUE(counters().finalSendExpiry) << "the stop hands the epoch's final send counters to the session";
    EXPECT_EQ(phase().kind, SpeakerSendMachine::Phase::Kind::idle);
    EXPECT_TRUE(world.outputBecomes(testing::kBuiltInUID)) << "the stop restored the output";
    EXPECT_TRUE(h.eventually([&] { return peer.count(K::speakerStop) == 1; }, 5s));
    EXPECT_EQ(peer.control(K::speakerStop)->audioFailed, false);
}

TEST_F(SpeakerSenderEndToEnd, PlaybackThatFallsBehindFailsWithTheBacklogBeforeAnyStall) {
    ScriptedMicPeer& peer = pairedPhone(Credit::progressOnly);
    playPhone(peer, 15);
    startSpeaker(peer);
    ASSERT_TRUE(h.eventually([&] { return phase().kind == SpeakerSendMachine::Phase::Kind::running; }, 15s))
        << phase().text() << " " << (states.empty() ? "" : states.back()) << " received " << receivedThrough(peer);
    ASSERT_TRUE(h.eventually([&] { return receivedThrough(peer) >= 24'000; }, 10s));
    EXPECT_EQ(world.defaultOutputUID(), testing::kSpeakerUID);
    EXPECT_EQ(peer.count(K::speakerStop), 0u);
    // The phone goes on reporting, fresh, but its playback no longer moves: captured audio piles up.
    phoneHolds = true;
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::speakerStop) > 0; }, 10s));
    const auto stop = peer.control(K::speakerStop);
    EXPECT_EQ(stop->reason, "未播放音频积压超过 80 ms，已停止");
    EXPECT_EQ(stop->audioFailed, true);
    // The backlog ended the stream, not a stall: the sender's own record of the failure names no stalled
    // progress, its credit had last advanced less than the shortest stall limit (1.2 s) before, by the
    // sender's clock, and no more than 80 ms of sent audio was unplayed.
    ASSERT_TRUE(h.eventually([&] { return tracedFailure().has_value(); })) << "the sender records its failure";
    const std::optional<StateTraceRecord> failed = tracedFailure();
    EXPECT_EQ(failed->reason, "speakerUnavailable") << *failed;
    EXPECT_LT(std::stoll(failed->fields.at("creditAgeMS")), 1'200) << *failed;
    EXPECT_LE(std::stoull(failed->fields.at("sent")) - std::stoull(failed->fields.at("retired")), 3'840u) << *failed;
    // The phone may read the stop before the sender has told its owner.
    EXPECT_TRUE(h.eventually([&] {
        return !phases.empty() && phases.back() == SpeakerSenderPhase::failed("未播放音频积压超过 80 ms，已停止");
    })) << "the owner is told of the failure";
    EXPECT_TRUE(world.outputBecomes(testing::kBuiltInUID)) << "the failed stop restored the output";
    ASSERT_TRUE(everyStopArrived(peer));
    EXPECT_EQ(peer.count(K::speakerStop), 1u);
}

TEST_F(SpeakerSenderEndToEnd, PauseForReconnectKeepsTheOutputSwitchedUntilTheStop) {
    ScriptedMicPeer& peer = pairedPhone();
    playPhone(peer, 15);
    startSpeaker(peer);
    ASSERT_TRUE(h.eventually([&] { return phase().kind == SpeakerSendMachine::Phase::Kind::running; }, 15s));
    run(sender->pauseForReconnect());
    EXPECT_EQ(phase().kind, SpeakerSendMachine::Phase::Kind::idle);
    EXPECT_EQ(states.back(), "正在重新连接");
    // Well past the helper's heartbeat limit: the output stays on the virtual speaker.
    h.eventually([] { return false; }, 2'500ms);
    EXPECT_EQ(world.defaultOutputUID(), testing::kSpeakerUID);
    run(sender->stop("扬声器已停止", false, false));
    EXPECT_TRUE(world.outputBecomes(testing::kBuiltInUID));
}

TEST_F(SpeakerSenderEndToEnd, PhoneThatNeverAcknowledgesFailsWithOneFailedStopAndTheOutputNeverSwitches) {
    ScriptedMicPeer& peer = pairedPhone();
    startSpeaker(peer);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::speakerStop) > 0; }, 10s));
    const auto stop = peer.control(K::speakerStop);
    EXPECT_EQ(stop->reason, "iPhone 未确认接收就绪");
    EXPECT_EQ(stop->audioFailed, true);
    // About one ready per 20 ms pass until the 1.5 s or 2.25 s deadline; a loaded machine stretches the passes.
    EXPECT_GE(peer.count(K::speakerReady), 40u);
    EXPECT_EQ(world.defaultOutputUID(), testing::kBuiltInUID);
    ASSERT_TRUE(everyStopArrived(peer));
    EXPECT_EQ(peer.count(K::speakerStop), 1u);
}

TEST_F(SpeakerSenderEndToEnd, DatagramStreamWhoseProgressStopsStallsNoEarlierThanFiveSecondsAfter) {
    ScriptedMicPeer& peer = pairedPhone(Credit::datagrams);
    media = std::make_unique<PhoneMediaReceiver>(PhoneMediaReceiver::Keep::reachOnly);
    const std::uint16_t mediaPort = media->open(kEpoch, peer.channelBinding());
    playPhone(peer, 15);
    startSpeaker(peer, mediaPort);
    ASSERT_TRUE(h.eventually([&] { return phase().kind == SpeakerSendMachine::Phase::Kind::running; }, 15s))
        << phase().text() << " " << (states.empty() ? "" : states.back());
    ASSERT_TRUE(h.eventually([&] { return media->through() >= 24'000; }, 10s)) << "audio arrives as datagrams";
    EXPECT_TRUE(peer.audioPayloads(3).empty()) << "nothing on the session stream";
    phonePlays = false;
    const auto stoppedReporting = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::speakerStop) > 0; }, 10s));
    const auto failedAt = std::chrono::steady_clock::now();
    EXPECT_GE(failedAt - lastPlayedReport.load(), 5s) << "no earlier than 5 s after the last advance";
    EXPECT_LE(failedAt - stoppedReporting, 7s);
    const auto stop = peer.control(K::speakerStop);
    EXPECT_EQ(stop->reason, "iPhone 播放进度持续停滞");
    EXPECT_EQ(stop->audioFailed, true);
    EXPECT_TRUE(world.outputBecomes(testing::kBuiltInUID)) << "the failed stop restored the output";
}

} // namespace
} // namespace jorvale
