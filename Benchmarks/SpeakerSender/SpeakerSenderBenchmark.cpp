// A running speaker stream end to end: the real capture of the virtual speaker in a private audio server process,
// the speaker sender, the session's encoder and datagram sealing over loopback to the phone's receiving role, and
// the real route helper. Measured per second of stream: the CPU time of this process, and the delay from the
// capture of a block's first sample to the session's report that its datagrams left the socket.
// The reference, in the same run: the bare path of the same 20 ms stereo blocks without capture, session or the
// sender's pacing: a block every 20 ms encoded to ALAC, sealed into fragment datagrams and sent over a plain UDP
// socket to the same phone receiving role, with the same two figures (the delay from the block's first sample,
// i.e. 20 ms of filling included, to its last datagram handed to the socket).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Apps/macOS/Audio/MacSpeakerSender.h"
#include "Apps/macOS/Routing/SpeakerRouteClient.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Shared/Security/SpeakerMediaFragments.h"
#include "Tests/Routing/RouteTestWorld.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Session/Support/SessionHarness.h"
#include "Tests/Support/PhoneMediaReceiver.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using K = ControlMessage::Kind;
// One epoch number ties the two ends together: it goes into the phone's receiving role,
// speakerStart, every progress message and the reference's sealing, so changing it in one place
// alone would split them.
constexpr std::uint64_t kEpoch = 5;

// CPU time of the whole process in seconds, summed over its threads. The phone's side runs in this
// process too, so its work is part of both benchmarks' figures.
double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The session port with the capture instant of every block's first sample noted by the block's end frame.
class TimedPort final : public SpeakerSenderSession {
public:
    // Wraps the real session port and forwards every call to it; sendSpeakerAudio also notes a
    // time on the way. The sender must be given this wrapper rather than the inner port, or no
    // block is ever measured.
    explicit TimedPort(std::shared_ptr<SpeakerSenderSession> inner) : inner_(std::move(inner)) {}
    const std::string& traceID() const override { return inner_->traceID(); }
    const void* identity() const override { return inner_->identity(); }
    asio::awaitable<Capabilities> speakerCapabilities() override { co_return co_await inner_->speakerCapabilities(); }
    asio::awaitable<std::optional<ALACBlockDuration>> shorterDuplexSpeakerDuration() override {
        co_return co_await inner_->shorterDuplexSpeakerDuration();
    }
    asio::awaitable<LinkQualityMonitor> linkQualityMonitor() override { co_return co_await inner_->linkQualityMonitor(); }
    asio::awaitable<Health> health() override { co_return co_await inner_->health(); }
    asio::awaitable<void> send(ControlMessage message) override { co_await inner_->send(std::move(message)); }
    asio::awaitable<void> sendSpeakerAudio(SpeakerPacket packet, std::optional<Instant> expiresAt) override {
        // A packet without an expiry gives no capture instant, so it is sent but never counted
        // among the delays.
        if (expiresAt) {
            std::lock_guard lock(mutex_);
            // The capture instant is worked back from the expiry, taken as 80 ms after the block's
            // first sample. If the sender's expiry allowance changes, this constant must change
            // with it, or all delays shift by the difference. The key is the end frame: a block of
            // 960 frames starting at 1920 is stored under 2880.
            captured_[packet.frameIndex + packet.frameCount()] = *expiresAt - Duration::milliseconds(80);
        }
        // The lock's scope has ended by here, so the mutex is not held while the coroutine is
        // suspended.
        co_await inner_->sendSpeakerAudio(std::move(packet), expiresAt);
    }
    asio::awaitable<bool> speakerStallIndicatesTransportLoss(Instant since) override {
        co_return co_await inner_->speakerStallIndicatesTransportLoss(since);
    }
    asio::awaitable<void> abandonTransport() override { co_await inner_->abandonTransport(); }
    void submitDiagnostics(std::uint64_t epoch, const DiagnosticAudioCounters::Values& values) override {
        inner_->submitDiagnostics(epoch, values);
    }
    // Turns a report that datagrams through this end frame were sent into one delay. The clock is
    // read before the lock is taken, so waiting for the mutex does not lengthen the delay.
    void submitted(std::uint64_t through) {
        const Instant now = platform::SystemContinuousClock::shared().now();
        std::lock_guard lock(mutex_);
        auto found = captured_.find(through);
        // Only an exact end frame matches; a report for an unknown or already removed block is
        // ignored.
        if (found == captured_.end()) return;
        delaysMS_.push_back(speakerMilliseconds(now - found->second));
        // Earlier blocks go together with the reported one, which keeps the map from growing when
        // some are never reported. With 960, 1920 and 2880 noted, a report of 1920 adds one delay
        // and leaves only 2880; a later report of 960 then finds nothing.
        captured_.erase(captured_.begin(), std::next(found));
    }
    // Hands over the delays gathered so far and leaves the list empty, so each call returns only
    // what came after the previous one.
    std::vector<double> takeDelays() {
        std::lock_guard lock(mutex_);
        return std::exchange(delaysMS_, {});
    }

private:
    std::shared_ptr<SpeakerSenderSession> inner_;
    std::mutex mutex_;
    std::map<std::uint64_t, Instant> captured_;
    std::vector<double> delaysMS_;
};

struct StreamWorld {
    // Declared first and therefore destroyed last: the sender, route and session below are gone
    // before the audio world they use.
    testing::RouteTestWorld world;
    testing::TemporaryFolder folder;
    platform::UserDefaults defaults{"com.jorvale.bench.sender", folder.path()};
    testing::SessionHarness h;
    std::shared_ptr<SpeakerRouteClient> route;
    std::shared_ptr<MacSpeakerSender> sender;
    std::shared_ptr<TimedPort> port;
    std::unique_ptr<testing::PhoneMediaReceiver> media;
    testing::ScriptedMicPeer* peer = nullptr;
    std::thread phone;
    std::atomic<bool> running{true};
    bool ready = false;

    // The capture talks to this world's server through the world's own client, which never starts a server.
    VirtualSpeakerCapture::Dependencies captureDependencies() {
        VirtualSpeakerCapture::Dependencies dependencies;
        dependencies.hardware = &world.client();
        return dependencies;
    }

    StreamWorld() {
        world.adoptEnvironment();
        defaults.setInteger("speakerHALBufferFrames", 0);
        h.switches.speakerFragmentedMediaEnabled = true;
        // The session and its pipeline stages get the real continuous clock, the same one that
        // TimedPort::submitted reads when it works out a delay.
        h.customizeDependencies = [](MicSession::Dependencies& d) {
            d.continuousClock = &platform::SystemContinuousClock::shared();
            d.pipelines.codec.continuousClock = d.continuousClock;
            d.pipelines.sendJob.continuousClock = d.continuousClock;
            d.pipelines.receiveJob.continuousClock = d.continuousClock;
        };
        // These handlers are installed before sender and port exist. They look the members up
        // through this when they run, so both must be set before the phone sends speakerStart.
        h.customizeHandlers = [this](SessionHandlers& handlers) {
            handlers.onSpeakerControl = [this](ControlMessage message) -> asio::awaitable<void> {
                // Passing port here, not the bare session, is what routes the sender's audio
                // through the timing wrapper.
                co_await sender->receive(std::move(message), port);
            };
            handlers.onSpeakerExpired = [this](SpeakerExpiry expiry) -> asio::awaitable<void> {
                co_await sender->expired(expiry);
            };
            handlers.onSpeakerDatagramSubmitted = [this](std::uint64_t epoch,
                                                          std::uint64_t through) -> asio::awaitable<void> {
                // The delay is taken before the sender handles the same report, so the sender's
                // own bookkeeping is not counted in it.
                port->submitted(through);
                co_await sender->datagramSubmitted(epoch, through);
            };
        };
        route = SpeakerRouteClient::make(h.io.get_executor(), std::filesystem::path(JORVALE_TEST_QUENNET),
                                         SpeakerRouteTarget::standard);
        auto d = MacSpeakerSender::Dependencies::live(h.io.get_executor(), h.io.get_executor());
        d.defaults = &defaults;
        // With tracing fixed off and console lines dropped, neither adds to the measured CPU time.
        d.tracingActive = TraceGate::fixed(false);
        d.console = [](const std::string&) {};
        d.leaseJournal = [this] { return world.journal(); };
        sender = MacSpeakerSender::make(makeSpeakerSenderRoute(route),
                                        MacSpeakerSender::defaultCaptureFactory(h.io.get_executor(), defaults, captureDependencies()), d);
        peer = &h.connectPeer();
        testing::SessionHarness::Run& run = h.start(*peer);
        // A failed pairing leaves ready false and the phone thread unstarted; the benchmark then
        // skips, and the destructor copes with the missing thread.
        if (!h.pair(*peer, run, SessionCapabilities::offer(h.switches))) return;
        port = std::make_shared<TimedPort>(makeSpeakerSenderSession(run.session));
        media = std::make_unique<testing::PhoneMediaReceiver>(testing::PhoneMediaReceiver::Keep::reachOnly);
        const std::uint16_t mediaPort = media->open(kEpoch, peer->channelBinding());
        // Plays the phone's part: every 10 ms it reports the frames received so far as played. It
        // stays silent until the peer has seen speakerReady.
        phone = std::thread([this] {
            while (running) {
                ControlMessage progress;
                progress.kind = K::speakerProgress;
                progress.session = kEpoch;
                progress.playedFrames = media->through();
                if (peer->count(K::speakerReady) > 0) peer->send(progress);
                std::this_thread::sleep_for(10ms);
            }
        });
        ControlMessage start;
        start.kind = K::speakerStart;
        start.session = kEpoch;
        start.rate = 48'000;
        start.channels = 2;
        start.mediaPort = mediaPort;
        peer->send(start);
        // Waits until 48,000 frames, one second at 48 kHz, have reached the phone, so that
        // starting up is over before anything is measured.
        ready = h.eventually([&] { return media->through() >= 48'000; }, 20s);
    }
    ~StreamWorld() {
        // The phone thread uses peer and media, so it is stopped and joined before any member is
        // destroyed. Only then is the sender's stop run on the session's io context and waited
        // for, while all it needs still exists.
        running = false;
        if (phone.joinable()) phone.join();
        bool done = false;
        asio::co_spawn(h.io, sender->stop("扬声器已停止", false, false), [&](std::exception_ptr) { done = true; });
        h.eventually([&] { return done; }, 10s);
    }
};

// Sorts the caller's vector in place and picks by index, rounding down. For 150 delays the median
// is element 75 and the 95th percentile element 142 (150 * 95 / 100). With no delays, no counters
// are set.
void reportDelays(benchmark::State& state, std::vector<double>& delays) {
    if (delays.empty()) return;
    std::sort(delays.begin(), delays.end());
    state.counters["captureToSocketMedianMS"] = delays[delays.size() / 2];
    state.counters["captureToSocketP95MS"] = delays[delays.size() * 95 / 100];
    state.counters["blocks"] = static_cast<double>(delays.size());
}

void BM_SpeakerStreamSecond(benchmark::State& state) {
    StreamWorld stream;
    if (!stream.ready) {
        state.SkipWithError("the speaker stream did not start");
        return;
    }
    // Drops the delays of the start-up second, which would otherwise be mixed into the first
    // iteration.
    stream.port->takeDelays();
    std::vector<double> delays;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuBefore = processCPUSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        // An io_context that has stopped would make run_for return at once, so restart clears that
        // state before each second. The session's handlers run on this thread inside run_for.
        stream.h.io.restart();
        stream.h.io.run_for(std::chrono::milliseconds(1'000));
        cpu += processCPUSeconds() - cpuBefore;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        auto taken = stream.port->takeDelays();
        delays.insert(delays.end(), taken.begin(), taken.end());
    }
    // Dividing by the measured wall time corrects for iterations that do not last exactly a
    // second: 0.15 s of CPU over 3.0 s gives 50 ms per stream second.
    state.counters["cpuMSPerStreamSecond"] = wall > 0 ? cpu / wall * 1000.0 : 0;
    reportDelays(state, delays);
}
BENCHMARK(BM_SpeakerStreamSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareEncodeSealSendReference(benchmark::State& state) {
    std::vector<std::uint8_t> binding(SpeakerDatagramKeys::kChannelBindingByteCount);
    // There is no handshake here to supply a channel binding, so the receiver and the sealer are
    // given the same filler bytes.
    for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<std::uint8_t>(i * 7 + 1);
    testing::PhoneMediaReceiver media(testing::PhoneMediaReceiver::Keep::reachOnly);
    const std::uint16_t mediaPort = media.open(kEpoch, binding);
    const std::optional<SpeakerMediaFragments> fragments = SpeakerMediaFragments::make(binding, kEpoch);
    auto codec = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::twentyMilliseconds);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mediaPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket only fixes its destination, which lets the loop use send without an
    // address.
    if (!fragments || fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        state.SkipWithError("no UDP path to the phone's receiving role");
        return;
    }
    // 20 ms at 48 kHz is 960 frames, or 1,920 interleaved samples in stereo.
    constexpr std::uint32_t kFrames = 960;
    constexpr auto kBlock = std::chrono::milliseconds(20);
    std::uint32_t sequence = 0;
    std::uint64_t frameIndex = 0;
    double phase = 0;
    std::vector<double> delays;
    double cpu = 0;
    double wall = 0;
    // Due times form a fixed 20 ms grid that carries on across iterations. A late block does not
    // push back the next ones; its lateness shows in its own delay.
    auto due = std::chrono::steady_clock::now() + kBlock;
    for (auto _ : state) {
        const double cpuBefore = processCPUSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        // 50 blocks of 20 ms make one iteration a second of stream, like the measured case.
        for (int block = 0; block < 50; ++block) {
            // The block is complete (its last sample captured) at `due`.
            std::this_thread::sleep_until(due);
            PipelineAudioBlock pcm;
            pcm.epoch = kEpoch;
            pcm.sequence = sequence++;
            pcm.frameIndex = frameIndex;
            pcm.rate = 48'000;
            pcm.channels = 2;
            pcm.samples.resize(kFrames * 2);
            for (std::uint32_t f = 0; f < kFrames; ++f) {
                // A 440 Hz tone with the right channel inverted. The phase runs on between blocks,
                // since each holds 8.8 cycles and restarting would put a jump at every boundary.
                const float v = static_cast<float>(0.25 * std::sin(phase));
                pcm.samples[f * 2] = v;
                pcm.samples[f * 2 + 1] = -v;
                phase += 2 * M_PI * 440.0 / 48'000.0;
            }
            frameIndex += kFrames;
            const ALACAudioPacket packet = codec->encodeInWorker(pcm, std::nullopt);
            if (auto datagrams = fragments->seal(packet)) {
                for (const auto& datagram : *datagrams) (void)::send(fd, datagram.data(), datagram.size(), 0);
            }
            const auto sent = std::chrono::steady_clock::now();
            // The first sample lies one block before due, so a block sent 0.3 ms after due counts
            // as 20.3 ms.
            delays.push_back(std::chrono::duration<double, std::milli>(sent - (due - kBlock)).count());
            due += kBlock;
        }
        cpu += processCPUSeconds() - cpuBefore;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    }
    ::close(fd);
    // Send results are ignored in the loop, so this check shows whether the datagrams arrived.
    // Three iterations make 144,000 frames, and the phone must have got to at least 72,000 within
    // 5 s.
    const bool delivered = testing::eventually([&] { return media.through() >= frameIndex / 2; }, 5s);
    if (!delivered) {
        state.SkipWithError("the phone's receiving role did not get the reference's datagrams");
        return;
    }
    state.counters["cpuMSPerStreamSecond"] = wall > 0 ? cpu / wall * 1000.0 : 0;
    reportDelays(state, delays);
}
BENCHMARK(BM_BareEncodeSealSendReference)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace jorvale
