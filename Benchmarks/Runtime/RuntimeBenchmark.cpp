// The microphone path of the receiving service end to end: the audio server in a process of its own with the
// virtual microphone driver, the runtime in this process, the test peer over TLS 1.3 on loopback, and a
// recording process (jorvale-bench-mark-recorder) that records "com.jorvale.device" like any program would.
// This process declares itself the application, so the runtime traces as it does there (nothing per packet
// while the user's log mode is off); a case is skipped when the log mode is on.
// The peer streams pre-encoded 24-bit mono ALAC in real time (10 ms packets): silence with a mark every
// 100 ms, a 1 ms plateau whose level tells the mark's number modulo 8.
//
// BM_RuntimeMicrophone: peer -> TLS -> session -> decoder -> runtime's audio gate -> VirtualMicOutput ->
//   device -> recording process. Each iteration is one second of audio.
// BM_BareDecodeToVirtualMicrophone (a reference run after the runtime cases in the same process, one after
//   the other, not interleaved): the same packets decoded on the pacing thread and pushed straight into a
//   VirtualMicOutput: no network, session or runtime.
// BM_RuntimeDuplex: the same microphone leg inside a duplex, while the runtime also captures the virtual
//   speaker (the route helper switched the output to it), encodes, seals and sends its 48 kHz stereo stream
//   to the peer's media receiver as datagrams, paced by the peer's progress reports.
// BM_RuntimeMicrophoneAgainstGStreamer (interleaved): the runtime as in BM_RuntimeMicrophone against
//   GStreamer's RTP L24 receiver with a 300 ms jitter buffer (gst-launch-1.0 in a process of its own:
//   udpsrc ! rtpjitterbuffer latency=300 ! rtpL24depay ! audioconvert ! fakesink sync=true) fed the same
//   signal as 24-bit PCM over RTP on loopback. Rounds of one window each, in random order per round; in a
//   window only that side is streamed to, 250 ms to settle, then one second measured. The runtime's
//   timeline goes on where its last window ended, so each of its windows begins with the playout catching
//   up; that is part of what is measured. Without gst-launch-1.0 the reference is skipped with a message.
// BM_RuntimeDuplexAgainstGStreamer (interleaved likewise): the runtime as in BM_RuntimeDuplex against the sum
//   of GStreamer's legs: the receiver above for the microphone leg plus a sender of a 48 kHz stereo speaker
//   leg (gst-launch-1.0 audiotestsrc is-live=true ! S24BE stereo ! rtpL24pay ! udpsink, held with SIGSTOP in
//   the runtime's windows). Both speaker legs carry the same signal, audiotestsrc's default tone (440 Hz at
//   0.8 of full scale): jorvale-audioctl plays it into the virtual speaker in a process of its own (not
//   counted), as a desktop program would. In the reference's windows the runtime's microphone stream is
//   paused while its speaker leg goes on. Counters of its own: gstreamer{Receiver,Sender}CPU{Mean,P50,P99}MSPerAudioSecond
//   (each leg; gstreamerCPU... is their sum per window), speakerFramesPerSecond and speakerPeak (the largest
//   sample the peer decoded from the runtime's speaker leg in the rounds: the tone's 0.8).
// BM_RuntimeMicrophoneThroughPipeWire: the microphone path as in BM_RuntimeMicrophone, with pipewire,
//   wireplumber and pipewire-pulse in a runtime folder of its own and the audio server's bridge publishing the
//   virtual microphone as "jorvale_microphone"; two recording processes read every mark at once, ours from the
//   device and jorvale-bench-pipewire-mark-recorder from the bridge's source, so both figures come from the
//   same marks of the same run. Counters of its own: ownLatency{Median,Mean,P99}MS and
//   pipewireLatency{Median,Mean,P99}MS (from the frame handed to the peer's socket thread to the mark read by
//   each recorder), bridgeAddedMedianMS (the difference of the medians), bridgeCPUMSPerAudioSecond (the bridge
//   process's CPU), ownMarks and pipewireMarks.
//
// Counters of the others (mean, p50 and p99 over the measured seconds or windows):
//   latency{Mean,P50,P99}MS        from the frame handed to the peer's socket thread (reference: to the
//                                  decoder) to the mark read by the recording process; the playout's 300 ms
//                                  jitter target is part of both
//   cpu{Mean,P50,P99}MSPerAudioSecond  CPU time of the runtime per second of audio: this process without the
//                                  peer's threads (its socket thread, the pacing thread, in duplex the
//                                  datagram receiver and the player) and the recorder's reader (and in the
//                                  interleaved cases the benchmark's own thread, which switches the sides
//                                  and reads the reference's CPU); the audio server, route helper and
//                                  recording process are not counted. For the
//                                  GStreamer reference, the gst-launch-1.0 process.
//   peerCPUMSPerAudioSecond        the peer's threads, measured apart (mean)
//   pausedRuntimeCPUMSPerSecond    (against GStreamer) the runtime during the reference's windows, its stream
//                                  paused while the output keeps rendering the device (mean)
//   marks                          marks matched; a mark lost or read at the wrong level is left out
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Benchmarks/Support/Statistics.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/PipeWireEndToEnd/RuntimeProcess.h"
#include "Tests/Routing/RouteTestWorld.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/DuplexSpeakerPlayer.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/MicrophoneServer.h"
#include "Tests/Support/PhoneMediaReceiver.h"
#include "Tests/Support/PipeWireDesktop.h"
#include "Tests/Support/RuntimeHarness.h"
#include "Tests/Support/RuntimeSetup.h"

// The runtime runs here as it runs in the application: not verbose, and tracing only while the user's log mode
// is on (a tool process would trace every packet's admission).
JORVALE_DEFINE_DIAGNOSTIC_APPLICATION();

namespace jorvale {
namespace {

using namespace std::chrono_literals;

// Empty when this process traces nothing, as the application with its log mode off; else why not.
std::string tracingOff() {
    if (!DiagnosticRun::isApp() || DiagnosticRun::verbose()) return "the process is not the quiet application";
    if (DiagnosticRun::tracingActive()) return "the diagnostic log mode is on (diagnosticRecordingEnabled)";
    return {};
}
using testing::RecordingPublisher;
using testing::ScriptedMicPeer;
using K = ControlMessage::Kind;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPacketFrames = 480;
constexpr std::uint64_t kEpoch = 5;
constexpr int kPacketsPerMark = 10;
constexpr int kMarkFrames = 48;
constexpr int kIterations = 8;

float markLevel(int code) { return 0.40f + 0.06f * static_cast<float>(code); }

std::uint64_t monotonicNS() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return seconds(t);
}

// The threads measured apart from the runtime (the peer's, the pacer's, the recorder's reader).
struct Apart {
    std::vector<pthread_t> threads;
    double seconds() const {
        double sum = 0;
        for (pthread_t t : threads) sum += bench::threadCPUSeconds(t);
        return sum;
    }
};

// Mean, p50 and p99 of a sample as counters named prefix + Mean/P50/P99 + suffix.
void statistics(benchmark::State& state, std::vector<double> values, const std::string& prefix,
                const std::string& suffix) {
    if (values.empty()) return;
    const bench::Summary summary = bench::summarize(std::move(values));
    state.counters[prefix + "Mean" + suffix] = summary.mean;
    state.counters[prefix + "P50" + suffix] = summary.p50;
    state.counters[prefix + "P99" + suffix] = summary.p99;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// The recording process, its output on a pipe of ours; stopped with SIGTERM at the end.
class RecorderProcess {
public:
    explicit RecorderProcess(const std::vector<std::string>& command) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (auto pid = testing::spawnProcess(command, out[1])) {
            pid_ = *pid;
        }
        ::close(out[1]);
        output_ = out[0];
    }
    ~RecorderProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            testing::waitForExit(pid_, 10s);
        }
        if (output_ >= 0) ::close(output_);
    }
    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;

    // One line of its output, or nothing when none came within `limit` or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || output_ < 0) return std::nullopt;
            pollfd one{output_, POLLIN, 0};
            if (::poll(&one, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(count));
        }
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
};

// The recording process and the marks it read, collected by a thread of ours.
class Recorder {
public:
    // Ours, recording the virtual microphone through the audio server on `socket`.
    explicit Recorder(const std::string& socket)
        : Recorder(std::vector<std::string>{JORVALE_BENCH_MARK_RECORDER, socket, VirtualMicOutput::kDeviceUID}) {}
    // Any recording process that prints "ready" and then "mark <ns> <level>" lines.
    explicit Recorder(const std::vector<std::string>& command) : child_(command) {
        ready_ = child_.readLine(20s) == std::optional<std::string>("ready");
        if (ready_) thread_ = std::thread([this] { collect(); });
    }
    ~Recorder() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    pthread_t nativeThread() { return thread_.native_handle(); }
    struct Mark {
        std::uint64_t ns;
        float level;
    };
    std::vector<Mark> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(marks_, {});
    }

private:
    void collect() {
        while (!stopping_.load()) {
            auto line = child_.readLine(50ms);
            if (!line) continue;
            std::istringstream fields(*line);
            std::string word;
            Mark mark{};
            if (fields >> word >> mark.ns >> mark.level && word == "mark") {
                std::lock_guard lock(mutex_);
                marks_.push_back(mark);
            }
        }
    }

    RecorderProcess child_;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Mark> marks_;
    std::thread thread_;
};

// Silence with a mark at the start of every tenth packet, encoded before the run.
struct Stream {
    std::shared_ptr<ALACCodec> encoder = ALACCodec::makeEncoder(kRate, 1, ALACBlockDuration::tenMilliseconds);
    std::vector<ALACAudioPacket> packets;
    std::vector<std::vector<float>> pcm;

    Stream() {
        for (int k = 0; k < 8 * kPacketsPerMark; ++k) {
            PipelineAudioBlock block;
            block.epoch = kEpoch;
            block.rate = kRate;
            block.channels = 1;
            block.samples.assign(kPacketFrames, 0.0f);
            if (k % kPacketsPerMark == 0) {
                std::fill_n(block.samples.begin(), kMarkFrames, markLevel(k / kPacketsPerMark));
            }
            pcm.push_back(block.samples);
            packets.push_back(encoder->encodeInWorker(block, std::nullopt));
        }
    }
    // The packet of stream position `index` with its place on the timeline.
    ALACAudioPacket at(std::uint64_t index) const {
        ALACAudioPacket packet = packets[index % packets.size()];
        packet.sequence = static_cast<std::uint32_t>(index);
        packet.frameIndex = index * kPacketFrames;
        return packet;
    }
};

// Paces the stream in real time through `deliver`, noting when each mark was handed on.
class Pacer {
public:
    using Deliver = std::function<void(std::uint64_t index)>;
    explicit Pacer(Deliver deliver) : deliver_(std::move(deliver)) {
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (std::uint64_t index = 0; running_.load(); ++index) {
                if (index % kPacketsPerMark == 0) {
                    std::lock_guard lock(mutex_);
                    sent_.push_back({monotonicNS(), static_cast<int>((index / kPacketsPerMark) % 8)});
                }
                deliver_(index);
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Pacer() { stop(); }
    pthread_t nativeThread() { return thread_.native_handle(); }
    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    struct Sent {
        std::uint64_t ns;
        int code;
    };
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    Deliver deliver_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::thread thread_;
};

// Each read mark matched to the latest sent mark of its level before it; the delays in ms.
std::vector<double> delaysMS(const std::vector<Pacer::Sent>& sent, const std::vector<Recorder::Mark>& read,
                             std::uint64_t from) {
    std::vector<double> delays;
    for (const auto& mark : read) {
        const int code = static_cast<int>(std::lround((mark.level - markLevel(0)) / 0.06f));
        if (code < 0 || code > 7 || std::fabs(mark.level - markLevel(code)) > 0.02f) continue;
        const Pacer::Sent* match = nullptr;
        for (const auto& s : sent) {
            if (s.code == code && s.ns < mark.ns && s.ns >= from) match = &s;
        }
        if (match == nullptr) continue;
        const double ms = static_cast<double>(mark.ns - match->ns) / 1e6;
        if (ms < 800.0) delays.push_back(ms);
    }
    return delays;
}

// The CPU of one measured stretch: this process without the threads measured apart, and those.
class CPUWindow {
public:
    explicit CPUWindow(const Apart& apart)
        : apart_(apart), process_(processCPUSeconds()), apartStart_(apart.seconds()), wall_(monotonicNS()) {}
    struct Result {
        double runtimeMSPerSecond;
        double apartMSPerSecond;
    };
    Result end() const {
        const double apartUsed = apart_.seconds() - apartStart_;
        const double used = processCPUSeconds() - process_ - apartUsed;
        const double wall = static_cast<double>(monotonicNS() - wall_) / 1e9;
        return {used * 1000.0 / wall, apartUsed * 1000.0 / wall};
    }

private:
    const Apart& apart_;
    double process_;
    double apartStart_;
    std::uint64_t wall_;
};

// Runs the measured seconds once the playout is steady: CPU per second of audio over each, then the marks
// sent within them.
void measure(benchmark::State& state, Recorder& recorder, Pacer& pacer, Apart apart) {
    apart.threads.push_back(recorder.nativeThread());
    std::this_thread::sleep_for(1s);  // the playout fills its target and settles
    recorder.take();
    const std::uint64_t from = monotonicNS();
    std::vector<double> runtime;
    std::vector<double> peer;
    for (auto _ : state) {
        CPUWindow window(apart);
        std::this_thread::sleep_for(1s);
        const CPUWindow::Result result = window.end();
        runtime.push_back(result.runtimeMSPerSecond);
        peer.push_back(result.apartMSPerSecond);
    }
    std::this_thread::sleep_for(800ms);  // the last marks reach the recorder
    pacer.stop();
    std::vector<double> delays = delaysMS(pacer.sent(), recorder.take(), from);
    if (delays.empty()) {
        state.SkipWithError("no mark was read by the recording process");
        return;
    }
    state.counters["marks"] = static_cast<double>(delays.size());
    statistics(state, std::move(delays), "latency", "MS");
    statistics(state, std::move(runtime), "cpu", "MSPerAudioSecond");
    state.counters["peerCPUMSPerAudioSecond"] = mean(peer);
}

// The audio server of one case, in a folder of its own.
struct Hardware {
    testing::TemporaryFolder folder;
    testing::MicrophoneServer audio{folder.path(), JORVALE_BENCH_AUDIO_SERVER, JORVALE_BENCH_PLUGIN_DIR, 20s};
};

// The runtime on a loop of the benchmark's own with nothing else on it: no trace records kept and no snapshot
// subscription, so that the runtime's CPU is all that is measured on it. Waits poll its current snapshot;
// testing::pairPeer() pairs a peer through it. stop() (or the destructor) stops the service on the loop.
class LoopRuntime {
public:
    LoopRuntime() = default;
    LoopRuntime(const LoopRuntime&) = delete;
    LoopRuntime& operator=(const LoopRuntime&) = delete;
    ~LoopRuntime() { stop(); }

    void start(MacAudioRuntime::Dependencies d) {
        d.main = io_.executor();
        runtime_ = io_.await(testing::makeRuntime(std::move(d)));
    }
    void stop() {
        if (runtime_) io_.outcome(testing::stopRuntimeService(runtime_));
        runtime_.reset();
    }

    // Runs the command as the features do; "ok" or how it failed.
    std::string execute(AudioCommand command) { return io_.outcome(testing::performCommand(runtime_, std::move(command))); }
    bool waitFor(const std::function<bool(const RuntimeSnapshot&)>& condition, std::chrono::milliseconds limit = 20s) {
        return testing::eventually([&] { return condition(io_.await(snapshot(runtime_))); }, limit);
    }
    std::optional<std::uint64_t> lastDuplexID() { return io_.await(readLastDuplexID(runtime_)); }

private:
    static asio::awaitable<RuntimeSnapshot> snapshot(std::shared_ptr<MacAudioRuntime> runtime) {
        co_return runtime->state().snapshot();
    }
    static asio::awaitable<std::optional<std::uint64_t>> readLastDuplexID(std::shared_ptr<MacAudioRuntime> runtime) {
        co_return runtime->lastDuplexID();
    }

    testing::IOThread io_;
    std::shared_ptr<MacAudioRuntime> runtime_;
};

// The peer gives the stream's format (of a duplex's microphone leg with `duplex`); whether the runtime took it.
bool offerFormat(ScriptedMicPeer& peer, const Stream& stream, std::optional<std::uint64_t> duplex = std::nullopt) {
    ControlMessage format;
    format.kind = K::format;
    format.session = kEpoch;
    format.duplex = duplex;
    format.rate = kRate;
    format.channels = 1;
    format.codec = stream.encoder->configuration();
    peer.send(format);
    return testing::eventually([&] { return peer.count(K::codecReady) == 1; }, 20s);
}

// The runtime serving a peer paired through it, with the recording process reading the virtual microphone.
// The peer and the recording process go before the runtime stops.
class PairedRuntime {
public:
    PairedRuntime() = default;
    ~PairedRuntime() {
        peer_.reset();
        recorder_.reset();
        runtime_.stop();
    }

    // Empty when the service runs, the recording process reads the device through the audio server on
    // `socket` and the peer paired with `hello`; else what failed.
    std::string start(MacAudioRuntime::Dependencies d, const std::string& socket, const testing::PeerHello& hello = {}) {
        runtime_.start(std::move(d));
        if (runtime_.execute(AudioCommand::prepare()) != "ok" ||
            !testing::eventually([&] { return publisher_->port().has_value(); }, 20s)) {
            return "the service did not start";
        }
        recorder_.emplace(socket);
        if (!recorder_->ready()) return "the recording process did not start";
        peer_.emplace(*publisher_->port(), ScriptedMicPeer::Options{});
        if (!testing::pairPeer(runtime_, *peer_, hello)) return "the peer did not pair";
        return {};
    }

    // The runtime's publisher, for its dependencies.
    const std::shared_ptr<RecordingPublisher>& publisher() const { return publisher_; }
    LoopRuntime& runtime() { return runtime_; }
    ScriptedMicPeer& peer() { return *peer_; }
    Recorder& recorder() { return *recorder_; }

private:
    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    LoopRuntime runtime_;
    std::optional<Recorder> recorder_;
    std::optional<ScriptedMicPeer> peer_;
};

// The runtime serving the microphone to a paired peer whose format it took, with the recording process
// reading the virtual microphone.
class MicrophoneWorld {
public:
    // Empty when the peer streams into a running microphone; else what failed.
    std::string start() {
        if (!hardware_.audio.ready) return "the audio server did not come up";
        if (std::string why = tracingOff(); !why.empty()) return why;
        testing::RuntimeSetup setup;
        setup.home = hardware_.folder.path();
        setup.plugIns = JORVALE_BENCH_PLUGIN_DIR;
        setup.hardware = hardware_.audio.client.get();
        setup.publisher = served_.publisher();
        setup.serviceName = "Benchmark Mac";
        if (std::string failure = served_.start(testing::runtimeDependencies(setup), hardware_.audio.server.socket());
            !failure.empty()) {
            return failure;
        }
        if (!offerFormat(served_.peer(), stream_)) return "the runtime did not take the format";
        return {};
    }

    const Stream& stream() const { return stream_; }
    ScriptedMicPeer& peer() { return served_.peer(); }
    Recorder& recorder() { return served_.recorder(); }

private:
    Hardware hardware_;
    PairedRuntime served_;
    Stream stream_;
};

void BM_RuntimeMicrophone(benchmark::State& state) {
    MicrophoneWorld world;
    if (std::string failure = world.start(); !failure.empty()) return state.SkipWithError(failure.c_str());
    Pacer pacer([&](std::uint64_t index) { world.peer().sendFrame(2, world.stream().at(index).encoded()); });
    measure(state, world.recorder(), pacer, Apart{{world.peer().nativeThread(), pacer.nativeThread()}});
}
BENCHMARK(BM_RuntimeMicrophone)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

// gst-launch-1.0 on the PATH, or nothing.
std::optional<std::filesystem::path> gstLaunch() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::filesystem::path candidate = std::filesystem::path(folder) / "gst-launch-1.0";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A free UDP port on loopback, or nothing: bound once by us, then given to the other side.
std::optional<sockaddr_in> freeLoopbackPort() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof any;
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length) == 0;
    if (probe >= 0) ::close(probe);
    if (!bound) return std::nullopt;
    return any;
}

// A gst-launch-1.0 pipeline in a process of its own, ended with SIGTERM.
class GStreamerProcess {
public:
    GStreamerProcess(const std::filesystem::path& program, const std::vector<std::string>& pipeline) {
        std::vector<std::string> command{program.string(), "-q"};
        command.insert(command.end(), pipeline.begin(), pipeline.end());
        pid_ = testing::spawnProcess(command).value_or(-1);
    }
    ~GStreamerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            testing::waitForExit(pid_, 10s);
        }
    }
    GStreamerProcess(const GStreamerProcess&) = delete;
    GStreamerProcess& operator=(const GStreamerProcess&) = delete;

    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    // Holds the whole process (SIGSTOP) while the other side is measured, and lets it go on.
    void pause() const { if (pid_ > 0) ::kill(pid_, SIGSTOP); }
    void resume() const { if (pid_ > 0) ::kill(pid_, SIGCONT); }

    // CPU time of every thread of the process so far (the scheduler's run time, in ns resolution).
    double cpuSeconds() const {
        double sum = 0;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
            std::ifstream stat(task.path() / "schedstat");
            unsigned long long runNS = 0;
            if (stat >> runNS) sum += static_cast<double>(runNS) / 1e9;
        }
        return sum;
    }

private:
    pid_t pid_ = -1;
};

// GStreamer's RTP L24 receiver with a 300 ms jitter buffer, in a process of its own, and a UDP socket of ours
// that sends it the stream's PCM as RTP (payload type 96, 10 ms per packet).
class GStreamerReceiver {
public:
    explicit GStreamerReceiver(const std::filesystem::path& program) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::optional<sockaddr_in> port = freeLoopbackPort();
        if (!port) return;
        target_ = *port;
        const std::string caps = "application/x-rtp,media=(string)audio,clock-rate=(int)48000,encoding-name=(string)L24,"
                                 "channels=(int)1,payload=(int)96";
        process_.emplace(program, std::vector<std::string>{"udpsrc", "address=127.0.0.1",
                                                           "port=" + std::to_string(ntohs(target_.sin_port)),
                                                           "caps=" + caps, "!", "rtpjitterbuffer", "latency=300", "!",
                                                           "rtpL24depay", "!", "audioconvert", "!", "fakesink",
                                                           "sync=true"});
    }
    ~GStreamerReceiver() {
        process_.reset();
        if (socket_ >= 0) ::close(socket_);
    }
    GStreamerReceiver(const GStreamerReceiver&) = delete;
    GStreamerReceiver& operator=(const GStreamerReceiver&) = delete;

    bool running() const { return process_ && socket_ >= 0 && process_->running(); }

    // One RTP packet of the stream's PCM at stream position `index`.
    void send(const Stream& stream, std::uint64_t index) {
        const std::vector<float>& samples = stream.pcm[index % stream.pcm.size()];
        std::vector<std::uint8_t> packet(12 + 3 * samples.size());
        const auto sequence = static_cast<std::uint16_t>(index);
        const auto timestamp = static_cast<std::uint32_t>(index * kPacketFrames);
        packet[0] = 0x80;
        packet[1] = 96;
        packet[2] = static_cast<std::uint8_t>(sequence >> 8);
        packet[3] = static_cast<std::uint8_t>(sequence);
        for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        packet[8] = 0x4A;
        packet[9] = 0x56;
        packet[10] = 0x42;
        packet[11] = 0x31;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const float clamped = std::clamp(samples[k], -1.0f, 1.0f);
            const auto value = static_cast<std::int32_t>(std::lround(clamped * 8'388'607.0f));
            packet[12 + 3 * k] = static_cast<std::uint8_t>(value >> 16);
            packet[13 + 3 * k] = static_cast<std::uint8_t>(value >> 8);
            packet[14 + 3 * k] = static_cast<std::uint8_t>(value);
        }
        ::sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    }

    double cpuSeconds() const { return process_ ? process_->cpuSeconds() : 0; }

private:
    std::optional<GStreamerProcess> process_;
    int socket_ = -1;
    sockaddr_in target_{};
};

// Starts GStreamer's receiver of the microphone's signal in `gst`, or says once that there is no gst-launch-1.0.
void startGStreamerReference(std::optional<GStreamerReceiver>& gst) {
    if (std::optional<std::filesystem::path> program = gstLaunch()) {
        gst.emplace(*program);
    } else {
        std::fprintf(stderr, "gst-launch-1.0 not found: the GStreamer reference is skipped "
                             "(packages gstreamer1.0-tools, gstreamer1.0-plugins-good, gstreamer1.0-plugins-base)\n");
    }
}

// Which side the pacer streams to: none, the runtime's peer, or the GStreamer reference.
enum Side { none, ours, reference };

// The pacer's stream for an interleaved run: in the runtime's windows the peer's next packet, in the
// reference's the receiver's; each side's timeline goes on where its last window ended.
Pacer interleavedPacer(std::atomic<int>& side, ScriptedMicPeer& peer, const Stream& stream,
                       std::optional<GStreamerReceiver>& gst) {
    return Pacer([&side, &peer, &stream, &gst, oursNext = std::uint64_t{0},
                  referenceNext = std::uint64_t{0}](std::uint64_t) mutable {
        const int now = side.load();
        if (now == ours) {
            peer.sendFrame(2, stream.at(oursNext++).encoded());
        } else if (now == reference && gst) {
            gst->send(stream, referenceNext++);
        }
    });
}

// The runtime and a GStreamer reference measured in alternating 1 s windows: rounds of one window each, in
// random order per round, 250 ms to settle after each switch. `turn` switches the side (the pacer's and
// whatever else the reference starts or holds); the reference's CPU is read per leg with `referenceLegs`.
struct Interleaved {
    std::vector<double> runtime;
    std::vector<double> peer;
    std::vector<std::vector<double>> referenceLegs;  // per leg, per window
    std::vector<double> reference;                   // the legs' sum, per window
    std::vector<double> runtimeWithoutStream;
};

Interleaved interleave(int rounds, bool withReference, const std::function<void(Side)>& turn, const Apart& peers,
                       const std::function<std::vector<double>()>& referenceLegs) {
    // This thread's own work (switching sides, reading the reference's CPU) is the benchmark's, not the runtime's.
    Apart apart = peers;
    apart.threads.push_back(pthread_self());
    Interleaved result;
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < rounds; ++round) {
        std::array<Side, 2> order{ours, reference};
        std::shuffle(order.begin(), order.end(), random);
        for (Side side : order) {
            if (side == reference && !withReference) continue;
            turn(side);
            std::this_thread::sleep_for(250ms);
            if (side == ours) {
                CPUWindow window(apart);
                std::this_thread::sleep_for(1s);
                const CPUWindow::Result used = window.end();
                result.runtime.push_back(used.runtimeMSPerSecond);
                result.peer.push_back(used.apartMSPerSecond);
            } else {
                CPUWindow paused(apart);
                const std::vector<double> before = referenceLegs();
                const std::uint64_t wallFrom = monotonicNS();
                std::this_thread::sleep_for(1s);
                const double wall = static_cast<double>(monotonicNS() - wallFrom) / 1e9;
                const std::vector<double> after = referenceLegs();
                result.referenceLegs.resize(after.size());
                double sum = 0;
                for (std::size_t leg = 0; leg < after.size(); ++leg) {
                    const double ms = (after[leg] - before[leg]) * 1000.0 / wall;
                    result.referenceLegs[leg].push_back(ms);
                    sum += ms;
                }
                result.reference.push_back(sum);
                result.runtimeWithoutStream.push_back(paused.end().runtimeMSPerSecond);
            }
        }
    }
    return result;
}

// The interleaved run's counters; `legNames` name the reference's legs when it has more than one.
void report(benchmark::State& state, const Interleaved& result, int rounds, const std::vector<std::string>& legNames) {
    statistics(state, result.runtime, "cpu", "MSPerAudioSecond");
    state.counters["peerCPUMSPerAudioSecond"] = mean(result.peer);
    if (!result.reference.empty()) {
        statistics(state, result.reference, "gstreamerCPU", "MSPerAudioSecond");
        if (legNames.size() > 1) {
            for (std::size_t leg = 0; leg < legNames.size() && leg < result.referenceLegs.size(); ++leg) {
                statistics(state, result.referenceLegs[leg], legNames[leg], "MSPerAudioSecond");
            }
        }
        state.counters["ratioOfMeans"] = mean(result.runtime) / mean(result.reference);
        // What the runtime spends meanwhile with its stream paused (the output still renders the device).
        state.counters["pausedRuntimeCPUMSPerSecond"] = mean(result.runtimeWithoutStream);
    }
    state.counters["rounds"] = rounds;
}

constexpr int kRounds = 12;

// The runtime and GStreamer's receiver, measured in alternating windows.
void BM_RuntimeMicrophoneAgainstGStreamer(benchmark::State& state) {
    MicrophoneWorld world;
    if (std::string failure = world.start(); !failure.empty()) return state.SkipWithError(failure.c_str());
    std::optional<GStreamerReceiver> gst;
    startGStreamerReference(gst);
    std::atomic<int> side{ours};
    Pacer pacer = interleavedPacer(side, world.peer(), world.stream(), gst);
    Apart apart{{world.peer().nativeThread(), pacer.nativeThread(), world.recorder().nativeThread()}};
    // Both fill their jitter buffers once before the rounds.
    std::this_thread::sleep_for(1s);
    if (gst) {
        side.store(reference);
        std::this_thread::sleep_for(1s);
        if (!gst->running()) {
            std::fprintf(stderr, "gst-launch-1.0 did not keep running: the GStreamer reference is skipped\n");
            gst.reset();
        }
    }
    Interleaved result;
    for (auto _ : state) {
        result = interleave(kRounds, gst.has_value(), [&](Side turn) { side.store(turn); }, apart,
                            [&] { return std::vector<double>{gst->cpuSeconds()}; });
    }
    side.store(none);
    pacer.stop();
    if (world.peer().count(K::stop) != 0) {
        return state.SkipWithError("the runtime stopped the microphone during the rounds");
    }
    report(state, result, kRounds, {});
}
BENCHMARK(BM_RuntimeMicrophoneAgainstGStreamer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runtime in a duplex with a paired peer: the route helper switched the output to the virtual speaker, the
// microphone leg took the peer's format; start() brings it up to the microphone's stream, startSpeaker()
// (once the microphone leg streams) the speaker leg to the peer's media receiver.
class DuplexWorld {
public:
    // Empty when the microphone leg took the peer's format; else what failed.
    std::string start() {
        if (std::string why = tracingOff(); !why.empty()) return why;
        testing::DuplexRuntimeSetup setup;
        testing::inRouteWorld(setup, route_);
        setup.defaults = &defaults_;
        setup.publisher = served_.publisher();
        setup.serviceName = "Benchmark Mac";
        testing::PeerHello hello;
        hello.capabilities = SessionCapabilities::offer(testing::duplexSwitches());
        if (std::string failure = served_.start(testing::duplexRuntimeDependencies(setup), route_.socket(), hello);
            !failure.empty()) {
            return failure;
        }

        // The Mac asks for the duplex; the peer starts it with the same id and brings up both legs.
        ScriptedMicPeer& peer = served_.peer();
        if (served_.runtime().execute(AudioCommand::startAudio()) != "ok" ||
            !testing::eventually([&] { return peer.count(K::duplexRequest) == 1; })) {
            return "the duplex was not requested";
        }
        duplexID_ = *peer.control(K::duplexRequest)->session;
        ControlMessage start;
        start.kind = K::duplexStart;
        start.session = duplexID_;
        peer.send(start);
        if (!testing::eventually([&] { return served_.runtime().lastDuplexID() == duplexID_; })) {
            return "the duplex did not start";
        }
        if (!offerFormat(peer, stream_, duplexID_)) return "the runtime did not take the format";
        return {};
    }

    // Empty when the duplex runs and the peer receives the speaker leg; else what failed. The peer keeps the
    // packets with Keep::packets (to decode them after the run).
    std::string startSpeaker(testing::PhoneMediaReceiver::Keep keep = testing::PhoneMediaReceiver::Keep::reachOnly) {
        speaker_.emplace(served_.peer(), keep);
        speaker_->start(duplexID_);
        if (!served_.runtime().waitFor([](const RuntimeSnapshot& s) {
                return s.mode == AudioUseMode::duplex && s.audio == AudioPhase::running;
            }, 30s) ||
            !testing::eventually([&] { return speaker_->through() >= kRate / 2; }, 10s)) {
            return "the duplex did not run";
        }
        return {};
    }

    const Stream& stream() const { return stream_; }
    ScriptedMicPeer& peer() { return served_.peer(); }
    Recorder& recorder() { return served_.recorder(); }
    testing::DuplexSpeakerPlayer& speaker() { return *speaker_; }
    const std::filesystem::path& folder() const { return route_.folder(); }
    const std::string& socket() const { return route_.socket(); }
    // The peer's threads: its socket thread, the speaker player and its datagram receiver.
    std::vector<pthread_t> peerThreads() {
        return {served_.peer().nativeThread(), speaker_->nativeThread(), speaker_->mediaThread()};
    }

private:
    testing::RouteTestWorld route_;
    testing::TemporaryFolder folder_;
    platform::UserDefaults defaults_{"com.jorvale.bench.runtime-duplex", folder_.path()};
    PairedRuntime served_;
    Stream stream_;
    std::uint64_t duplexID_ = 0;
    std::optional<testing::DuplexSpeakerPlayer> speaker_;  // last: it goes before the peer it reports through
};

void BM_RuntimeDuplex(benchmark::State& state) {
    DuplexWorld world;
    if (std::string failure = world.start(); !failure.empty()) return state.SkipWithError(failure.c_str());
    Pacer pacer([&](std::uint64_t index) { world.peer().sendFrame(2, world.stream().at(index).encoded()); });
    if (std::string failure = world.startSpeaker(); !failure.empty()) return state.SkipWithError(failure.c_str());
    const std::uint64_t speakerFrom = world.speaker().through();
    const auto wallFrom = std::chrono::steady_clock::now();
    Apart apart{world.peerThreads()};
    apart.threads.push_back(pacer.nativeThread());
    measure(state, world.recorder(), pacer, apart);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallFrom;
    // The speaker leg kept up: the frames the peer received per second of the run (48,000 when it did).
    state.counters["speakerFramesPerSecond"] =
        static_cast<double>(world.speaker().through() - speakerFrom) / wall.count();
}
BENCHMARK(BM_RuntimeDuplex)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

// GStreamer's sender of a speaker leg in a process of its own: a live 48 kHz stereo tone as RTP L24
// (audiotestsrc ! rtpL24pay ! udpsink) to a UDP socket of ours that takes the datagrams and never reads them.
class GStreamerSender {
public:
    explicit GStreamerSender(const std::filesystem::path& program) {
        const std::optional<sockaddr_in> port = freeLoopbackPort();
        if (!port) return;
        sink_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sink_ < 0 || ::bind(sink_, reinterpret_cast<const sockaddr*>(&*port), sizeof *port) != 0) return;
        process_.emplace(program, std::vector<std::string>{"audiotestsrc", "is-live=true", "samplesperbuffer=480", "!",
                                                           "audio/x-raw,format=S24BE,rate=48000,channels=2", "!",
                                                           "rtpL24pay", "!", "udpsink", "host=127.0.0.1",
                                                           "port=" + std::to_string(ntohs(port->sin_port)),
                                                           "sync=true"});
    }
    ~GStreamerSender() {
        process_.reset();
        if (sink_ >= 0) ::close(sink_);
    }
    GStreamerSender(const GStreamerSender&) = delete;
    GStreamerSender& operator=(const GStreamerSender&) = delete;

    bool running() const { return process_ && process_->running(); }
    void pause() const { if (process_) process_->pause(); }
    void resume() const { if (process_) process_->resume(); }
    double cpuSeconds() const { return process_ ? process_->cpuSeconds() : 0; }

private:
    std::optional<GStreamerProcess> process_;
    int sink_ = -1;
};

// GStreamer's audiotestsrc default: a 440 Hz sine at 0.8 of full scale.
constexpr double kToneHz = 440.0;
constexpr double kToneLevel = 0.8;

// `seconds` of the tone as a mono 16-bit WAV file at kRate (a mono file plays on every channel).
bool writeToneWAV(const std::filesystem::path& path, int seconds) {
    const std::uint32_t frames = kRate * static_cast<std::uint32_t>(seconds);
    const std::uint32_t dataBytes = frames * 2;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(44 + dataBytes);
    auto text = [&](const char* four) { bytes.insert(bytes.end(), four, four + 4); };
    auto little = [&](std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    text("RIFF");
    little(36 + dataBytes, 4);
    text("WAVE");
    text("fmt ");
    little(16, 4);
    little(1, 2);  // PCM
    little(1, 2);  // mono
    little(kRate, 4);
    little(kRate * 2, 4);
    little(2, 2);
    little(16, 2);
    text("data");
    little(dataBytes, 4);
    for (std::uint32_t k = 0; k < frames; ++k) {
        const double value = kToneLevel * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(k) / kRate);
        little(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767.0))), 2);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The tone played into the virtual speaker by jorvale-audioctl, in a process of its own, for `seconds`;
// ended with SIGTERM.
class SpeakerTone {
public:
    SpeakerTone(const std::filesystem::path& folder, const std::string& socket, int seconds) {
        const std::filesystem::path wav = folder / "speaker-tone.wav";
        if (!writeToneWAV(wav, seconds)) return;
        pid_ = testing::spawnProcess({JORVALE_TEST_AUDIOCTL, "--socket", socket, "play",
                                      VirtualSpeakerCapture::kSpeakerDeviceUID, wav.string()})
                   .value_or(-1);
    }
    ~SpeakerTone() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            testing::waitForExit(pid_, 10s);
        }
    }
    SpeakerTone(const SpeakerTone&) = delete;
    SpeakerTone& operator=(const SpeakerTone&) = delete;

    bool playing() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

private:
    pid_t pid_ = -1;
};

// The duplex runtime against the sum of GStreamer's legs, in alternating windows: the microphone leg's
// receiver as in BM_RuntimeMicrophoneAgainstGStreamer plus a sender of a 48 kHz stereo speaker leg. In the
// reference's windows the runtime's microphone stream is paused (its speaker leg goes on); in the runtime's
// windows the GStreamer sender is held with SIGSTOP.
void BM_RuntimeDuplexAgainstGStreamer(benchmark::State& state) {
    DuplexWorld world;
    if (std::string failure = world.start(); !failure.empty()) return state.SkipWithError(failure.c_str());
    std::optional<GStreamerReceiver> gst;
    startGStreamerReference(gst);
    std::optional<GStreamerSender> sender;
    if (std::optional<std::filesystem::path> program = gstLaunch()) sender.emplace(*program);
    std::atomic<int> side{ours};
    Pacer pacer = interleavedPacer(side, world.peer(), world.stream(), gst);
    if (std::string failure = world.startSpeaker(testing::PhoneMediaReceiver::Keep::packets); !failure.empty()) {
        return state.SkipWithError(failure.c_str());
    }
    // Longer than the rounds with their settling (about 35 s).
    SpeakerTone tone(world.folder(), world.socket(), 90);
    Apart apart{world.peerThreads()};
    apart.threads.push_back(pacer.nativeThread());
    apart.threads.push_back(world.recorder().nativeThread());
    // Both fill their jitter buffers once before the rounds.
    std::this_thread::sleep_for(1s);
    if (!tone.playing()) return state.SkipWithError("the tone did not play into the virtual speaker");
    if (gst) {
        side.store(reference);
        std::this_thread::sleep_for(1s);
        if (!gst->running() || !sender || !sender->running()) {
            std::fprintf(stderr, "gst-launch-1.0 did not keep running: the GStreamer reference is skipped\n");
            gst.reset();
            sender.reset();
        }
    }
    const std::uint64_t speakerFrom = world.speaker().through();
    const auto wallFrom = std::chrono::steady_clock::now();
    Interleaved result;
    for (auto _ : state) {
        result = interleave(
            kRounds, gst.has_value(),
            [&](Side turn) {
                if (sender && turn == reference) sender->resume();
                side.store(turn);
                if (sender && turn != reference) sender->pause();
            },
            apart, [&] { return std::vector<double>{gst->cpuSeconds(), sender->cpuSeconds()}; });
    }
    side.store(none);
    pacer.stop();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallFrom;
    if (world.peer().count(K::stop) != 0) {
        return state.SkipWithError("the runtime stopped the microphone during the rounds");
    }
    report(state, result, kRounds, {"gstreamerReceiverCPU", "gstreamerSenderCPU"});
    // The runtime's speaker leg kept up through the rounds (48,000 when it did).
    state.counters["speakerFramesPerSecond"] =
        static_cast<double>(world.speaker().through() - speakerFrom) / wall.count();
    // What the runtime's speaker leg carried through the rounds: the tone's level (0.8) when it carried the tone.
    std::vector<float> received;
    if (world.speaker().decode(received, speakerFrom).empty() && !received.empty()) {
        float peak = 0;
        for (float sample : received) peak = std::max(peak, std::fabs(sample));
        state.counters["speakerPeak"] = peak;
    }
}
BENCHMARK(BM_RuntimeDuplexAgainstGStreamer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> startOutput(std::shared_ptr<VirtualMicOutput> output) {
    auto starting = output->start(kRate, kEpoch);
    co_await std::move(starting);
}

asio::awaitable<void> pushTo(std::shared_ptr<VirtualMicOutput> output, AudioPacket packet) {
    auto pushing = output->push(std::move(packet));
    co_await std::move(pushing);
}

asio::awaitable<void> stopOutput(std::shared_ptr<VirtualMicOutput> output) {
    auto stopping = output->stop();
    co_await std::move(stopping);
}

void BM_BareDecodeToVirtualMicrophone(benchmark::State& state) {
    Hardware hardware;
    if (!hardware.audio.ready) return state.SkipWithError("the audio server did not come up");
    testing::IOThread io;
    VirtualMicOutput::Dependencies dependencies;
    dependencies.hardware = hardware.audio.client.get();
    dependencies.tracingActive = TraceGate::fixed(false);
    dependencies.trace = [](const StateTraceRecord&) {};
    auto output = VirtualMicOutput::create(io.executor(), dependencies);
    if (io.outcome(startOutput(output)) != "ok") return state.SkipWithError("the output did not start");
    Stream stream;
    auto decoder = ALACCodec::makeDecoder(stream.encoder->configuration());
    Recorder recorder(hardware.audio.server.socket());
    if (!recorder.ready()) return state.SkipWithError("the recording process did not start");
    {
        Pacer pacer([&](std::uint64_t index) {
            PipelineAudioBlock block = decoder->decodeSerially(stream.at(index));
            AudioPacket packet{kEpoch, block.sequence, block.frameIndex, kRate, std::move(block.samples)};
            asio::co_spawn(io.executor(), pushTo(output, std::move(packet)), asio::detached);
        });
        measure(state, recorder, pacer, Apart{});
    }
    io.outcome(stopOutput(output));
}
BENCHMARK(BM_BareDecodeToVirtualMicrophone)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

// User and system CPU seconds of another process so far (0 when it is gone).
double processCPUSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Median, mean and 99th percentile of `delays` as counters named `prefix`Median/Mean/P99MS.
double latencyCounters(benchmark::State& state, const std::string& prefix, std::vector<double> delays) {
    std::sort(delays.begin(), delays.end());
    double sum = 0;
    for (double d : delays) sum += d;
    const double median = delays[delays.size() / 2];
    state.counters[prefix + "MedianMS"] = median;
    state.counters[prefix + "MeanMS"] = sum / static_cast<double>(delays.size());
    state.counters[prefix + "P99MS"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    return median;
}

void BM_RuntimeMicrophoneThroughPipeWire(benchmark::State& state) {
    namespace pw = testing::pipewire;
    std::string why;
    if (!pw::Desktop::installed({"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse", "/usr/bin/dbus-daemon"},
                                &why)) {
        return state.SkipWithError(why.c_str());
    }
    pw::Desktop world;
    if (!world.startDaemons(&why)) return state.SkipWithError(("the desktop's daemons did not start: " + why).c_str());
    world.startAudioServer(JORVALE_BENCH_AUDIO_SERVER, JORVALE_TEST_ROUTE_PLUGIN_DIR);  // it starts the bridge
    if (!pw::waitFor([&] { return world.nodes().find("\"jorvale_microphone\"") != std::string::npos; }, 20s)) {
        return state.SkipWithError("the bridge did not publish its source");
    }
    ::setenv("JORVALE_AUDIO_SERVER_SOCKET", world.socket().c_str(), 1);
    std::atomic<bool> pairing{false};
    std::atomic<bool> ready{false};
    testing::RuntimeHost runtime(world.folder() / "home", JORVALE_TEST_ROUTE_PLUGIN_DIR, JORVALE_TEST_QUENNET,
                                 [&](const RuntimeSnapshot& s) {
                                     pairing.store(s.pairingCode.has_value());
                                     ready.store(s.connection == ConnectionPhase::ready);
                                 });
    if (runtime.execute(AudioCommand::prepare()) != "ok" || !testing::eventually([&] { return runtime.port() != 0; }, 20s)) {
        return state.SkipWithError("the service did not start");
    }
    Stream stream;
    Recorder own(world.socket());
    Recorder desktop(std::vector<std::string>{"/usr/bin/env", "XDG_RUNTIME_DIR=" + world.runtime().string(),
                                              "PIPEWIRE_RUNTIME_DIR=" + world.runtime().string(),
                                              JORVALE_BENCH_PIPEWIRE_MARK_RECORDER, "jorvale_microphone"});
    if (!own.ready() || !desktop.ready()) return state.SkipWithError("a recording process did not start");

    ScriptedMicPeer peer(runtime.port(), {});
    bool paired = testing::eventually([&] { return peer.count(K::hello) == 1; });
    if (paired) peer.send(peer.hello());
    paired = paired && testing::eventually([&] { return pairing.load(); }, 20s) &&
             runtime.execute(AudioCommand::confirmPairing()) == "ok";
    if (!paired) return state.SkipWithError("the peer did not pair");
    ControlMessage approve;
    approve.kind = K::approve;
    peer.send(approve);
    if (!testing::eventually([&] { return ready.load(); }, 20s)) return state.SkipWithError("the pairing did not complete");
    if (!offerFormat(peer, stream)) return state.SkipWithError("the runtime did not take the format");

    Pacer pacer([&](std::uint64_t index) { peer.sendFrame(2, stream.at(index).encoded()); });
    std::this_thread::sleep_for(1s);  // the playout fills its target and settles
    own.take();
    desktop.take();
    const std::uint64_t from = monotonicNS();
    const pid_t bridge = world.bridgePid();
    const double bridgeStart = processCPUSeconds(bridge);
    double audioSeconds = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);
        audioSeconds += 1.0;
    }
    const double bridgeCPU = processCPUSeconds(bridge) - bridgeStart;
    std::this_thread::sleep_for(800ms);  // the last marks reach the recorders
    pacer.stop();
    const auto sent = pacer.sent();
    const auto ownDelays = delaysMS(sent, own.take(), from);
    const auto desktopDelays = delaysMS(sent, desktop.take(), from);
    if (ownDelays.empty() || desktopDelays.empty()) return state.SkipWithError("a recorder read no mark");
    const double ownMedian = latencyCounters(state, "ownLatency", ownDelays);
    const double desktopMedian = latencyCounters(state, "pipewireLatency", desktopDelays);
    state.counters["bridgeAddedMedianMS"] = desktopMedian - ownMedian;
    state.counters["bridgeCPUMSPerAudioSecond"] = bridgeCPU * 1000.0 / audioSeconds;
    state.counters["ownMarks"] = static_cast<double>(ownDelays.size());
    state.counters["pipewireMarks"] = static_cast<double>(desktopDelays.size());
}
BENCHMARK(BM_RuntimeMicrophoneThroughPipeWire)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace jorvale
