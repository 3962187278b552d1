// The IO path as applications meet it: the real audio server program in its own process, the real client
// library in this one, the microphone driver stand-in's device at 128-frame buffers (2.7 ms at 48 kHz).
// Every cycle starts from idle: the server's IO thread sleeps until the cycle's host time, the client's
// IO thread sleeps on the shared futex until the server wakes it.
//
// BM_TwoProcessIORoundTrip: per cycle, the time from the cycle's host time (the device clock's time of
//   the cycle) until the proc in this process has run and handed its output back (manual time). The
//   counters give the mean, median, 99th percentile and worst cycle in microseconds over every cycle of the
//   run, and the fraction of cycles the proc finished within its period.
// BM_PlayerToRecorderLoop: a player proc marks one frame every 16 cycles; a recorder proc on the same
//   device (whose input is its output) finds it. Counters: the loop in frames from the player's cycle to
//   the recorder's cycle (two buffers by design) over the marks (mean, p50, p99, worst), and whether the
//   mark came back at the very sample time it was played at (sampleExact = 1).
// BM_TwoProcessAgainstInProcess: the round trip of BM_TwoProcessIORoundTrip (ours: the server program)
//   against the same wake-up with an audio server in this process (the reference), interleaved in one run:
//   per round a window of 128 cycles of each, in random order, one side running at a time, twenty rounds.
//   Counters in microseconds over every cycle of every window: ours_mean_us, ours_p50_us, ours_p99_us and
//   reference_mean_us, reference_p50_us, reference_p99_us; p50_ratio is ours over the reference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Benchmarks/Support/Statistics.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/Foundation/HostTime.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace jorvale::platform;

namespace {

constexpr std::uint32_t kBufferFrames = 128;
constexpr double kPeriodNS = kBufferFrames * 1e9 / 48000.0;

// The audio server program on a private socket, stopped with SIGTERM at the end.
class ServerProcess {
public:
    ServerProcess() {
        socket_ = (folder_.path() / "run" / "audio.sock").string();
        std::filesystem::create_directories(folder_.path() / "run");
        std::vector<std::string> args{JORVALE_BENCH_AUDIO_SERVER, "--socket", socket_, "--plugin-dir",
                                      JORVALE_BENCH_PLUGIN_DIR, "--storage-dir", (folder_.path() / "storage").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home = "HOME=" + folder_.path().string();
        std::vector<char*> envp{home.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::unique_ptr<AudioHardwareClient> client() const {
        AudioHardwareClient::Options o;
        o.socketPath = socket_;
        o.startServer = false;
        auto c = std::make_unique<AudioHardwareClient>(o);
        for (int i = 0; i < 500 && c->deviceForUID("com.jorvale.device") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return c;
    }
    bool running() const { return pid_ > 0; }

private:
    jorvale::testing::TemporaryFolder folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

AudioObjectID preparedMicrophone(AudioHardwareClient& c) {
    const AudioObjectID mic = c.deviceForUID("com.jorvale.device");
    AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    std::uint32_t frames = kBufferFrames;
    c.setPropertyData(mic, &a, 0, nullptr, sizeof frames, &frames);
    for (int i = 0; i < 500; ++i) {
        std::uint32_t now = 0;
        std::uint32_t size = sizeof now;
        if (c.getPropertyData(mic, &a, 0, nullptr, &size, &now) == 0 && now == kBufferFrames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return mic;
}

// The server program, a client of it and its microphone device at 128-frame buffers.
struct Rig {
    ServerProcess server;
    std::unique_ptr<AudioHardwareClient> client = server.client();
    AudioObjectID mic = preparedMicrophone(*client);
    bool ready(benchmark::State& state) {
        if (!server.running() || mic == 0) {
            state.SkipWithError("the audio server did not come up");
            return false;
        }
        return true;
    }
};

struct RoundTripProbe {
    std::vector<std::uint64_t> samples = std::vector<std::uint64_t>(1 << 16);
    std::atomic<std::uint32_t> count{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<RoundTripProbe*>(data);
        if (out->mNumberBuffers > 0) {
            std::memset(out->mBuffers[0].mData, 0, out->mBuffers[0].mDataByteSize);
        }
        const std::uint64_t done = hostTicksNow();
        const std::uint32_t i = self->count.load(std::memory_order_relaxed);
        self->samples[i % self->samples.size()] = done > now->mHostTime ? done - now->mHostTime : 0;
        self->count.store(i + 1, std::memory_order_release);
        return 0;
    }
};

void BM_TwoProcessIORoundTrip(benchmark::State& state) {
    Rig rig;
    if (!rig.ready(state)) {
        return;
    }
    auto& client = rig.client;
    const AudioObjectID mic = rig.mic;
    RoundTripProbe probe;
    AudioDeviceIOProcID proc = nullptr;
    client->createIOProcID(mic, &RoundTripProbe::proc, &probe, &proc);
    client->startIOProc(mic, proc);
    while (probe.count.load() < 16) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // past the start-up cycles
    }
    const std::uint32_t first = probe.count.load();
    std::uint32_t seen = first;
    for (auto _ : state) {
        while (probe.count.load(std::memory_order_acquire) == seen) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seen = probe.count.load(std::memory_order_acquire);
        state.SetIterationTime(static_cast<double>(probe.samples[(seen - 1) % probe.samples.size()]) * 1e-9);
    }
    client->stopIOProc(mic, proc);
    client->destroyIOProcID(mic, proc);
    const std::uint32_t last = std::min<std::uint32_t>(seen, first + static_cast<std::uint32_t>(probe.samples.size()));
    std::vector<std::uint64_t> all(probe.samples.begin() + first % probe.samples.size(),
                                   probe.samples.begin() + last % probe.samples.size());
    if (all.empty()) {
        return;
    }
    const jorvale::bench::Summary summary = jorvale::bench::summarize(std::vector<double>(all.begin(), all.end()));
    state.counters["cycles"] = static_cast<double>(all.size());
    state.counters["meanUS"] = summary.mean / 1000.0;
    state.counters["p50US"] = summary.p50 / 1000.0;
    state.counters["p99US"] = summary.p99 / 1000.0;
    state.counters["worstUS"] = static_cast<double>(*std::max_element(all.begin(), all.end())) / 1000.0;
    state.counters["withinPeriod"] =
        static_cast<double>(std::count_if(all.begin(), all.end(), [](std::uint64_t v) { return v < kPeriodNS; })) /
        static_cast<double>(all.size());
}
BENCHMARK(BM_TwoProcessIORoundTrip)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

struct LoopProbe {
    std::atomic<std::uint64_t> cycle{0};
    std::atomic<double> markCycle{-1};   // the player's cycle time of the latest mark
    std::atomic<double> markPlayed{-1};  // the sample time the mark was played at
    std::atomic<std::uint32_t> loops{0};
    std::atomic<double> loopFrames{0};
    std::atomic<double> worstLoop{0};
    std::atomic<std::uint32_t> exact{0};
    static OSStatus play(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp* outTime, void* data) {
        auto* self = static_cast<LoopProbe*>(data);
        auto* f = static_cast<float*>(out->mBuffers[0].mData);
        std::memset(f, 0, out->mBuffers[0].mDataByteSize);
        if (self->cycle.fetch_add(1) % 16 == 0 && self->markCycle.load() < 0) {
            f[0] = 1.0f;
            f[1] = 1.0f;
            self->markPlayed = outTime->mSampleTime;
            self->markCycle = now->mSampleTime;
        }
        return 0;
    }
    static OSStatus record(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in,
                           const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<LoopProbe*>(data);
        if (in->mNumberBuffers == 0) return 0;
        const auto* f = static_cast<const float*>(in->mBuffers[0].mData);
        const std::uint32_t frames = in->mBuffers[0].mDataByteSize / 8;
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (f[2 * i] == 1.0f && self->markCycle.load() >= 0) {
                const double loop = now->mSampleTime - self->markCycle.load();
                self->loopFrames = loop;
                self->worstLoop = std::max(self->worstLoop.load(), loop);
                self->exact += inTime->mSampleTime + i == self->markPlayed.load() ? 1 : 0;
                self->markCycle = -1;
                self->loops.fetch_add(1, std::memory_order_release);
            }
        }
        return 0;
    }
};

void BM_PlayerToRecorderLoop(benchmark::State& state) {
    Rig rig;
    if (!rig.ready(state)) {
        return;
    }
    auto& client = rig.client;
    const AudioObjectID mic = rig.mic;
    LoopProbe probe;
    AudioDeviceIOProcID player = nullptr;
    AudioDeviceIOProcID recorder = nullptr;
    client->createIOProcID(mic, &LoopProbe::record, &probe, &recorder);
    client->createIOProcID(mic, &LoopProbe::play, &probe, &player);
    client->startIOProc(mic, recorder);
    client->startIOProc(mic, player);
    std::uint32_t seen = 0;
    std::vector<double> loops;
    for (auto _ : state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (probe.loops.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        seen = probe.loops.load();
        state.SetIterationTime(probe.loopFrames.load() / 48000.0);
        loops.push_back(probe.loopFrames.load());
    }
    client->stopIOProc(mic, player);
    client->stopIOProc(mic, recorder);
    client->destroyIOProcID(mic, player);
    client->destroyIOProcID(mic, recorder);
    const jorvale::bench::Summary loop = jorvale::bench::summarize(std::move(loops));
    state.counters["loopFrames"] = loop.mean;
    state.counters["loopFramesP50"] = loop.p50;
    state.counters["loopFramesP99"] = loop.p99;
    state.counters["worstLoopFrames"] = probe.worstLoop.load();
    state.counters["buffers"] = probe.loopFrames.load() / kBufferFrames;
    state.counters["sampleExact"] = seen > 0 ? static_cast<double>(probe.exact.load()) / seen : 0.0;
}
BENCHMARK(BM_PlayerToRecorderLoop)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// Each cycle's round trip while `recording`, into room made beforehand (the proc neither locks nor allocates).
struct WindowProbe {
    std::vector<std::uint64_t> samples = std::vector<std::uint64_t>(4096);
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> cycles{0};
    std::atomic<bool> recording{false};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<WindowProbe*>(data);
        if (out->mNumberBuffers > 0) {
            std::memset(out->mBuffers[0].mData, 0, out->mBuffers[0].mDataByteSize);
        }
        const std::uint64_t done = hostTicksNow();
        self->cycles.fetch_add(1, std::memory_order_release);
        const std::uint32_t i = self->count.load(std::memory_order_relaxed);
        if (self->recording.load(std::memory_order_acquire) && i < self->samples.size()) {
            self->samples[i] = done > now->mHostTime ? done - now->mHostTime : 0;
            self->count.store(i + 1, std::memory_order_release);
        }
        return 0;
    }
};

// One side of the comparison: a client on a microphone device at 128-frame buffers and its probe.
struct Side {
    AudioHardwareClient& client;
    AudioObjectID mic;
    WindowProbe probe;
    AudioDeviceIOProcID proc = nullptr;
    std::vector<double> all;

    // Runs the device for one window: past the start-up cycles, then `cycles` recorded ones.
    bool window(std::uint32_t cycles) {
        probe.count.store(0, std::memory_order_relaxed);
        probe.cycles.store(0, std::memory_order_relaxed);
        if (client.startIOProc(mic, proc) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto waitFor = [&](auto done) {
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            return done();
        };
        const bool started = waitFor([&] { return probe.cycles.load(std::memory_order_acquire) >= 16; });
        probe.recording.store(true, std::memory_order_release);
        const bool ran = started && waitFor([&] { return probe.count.load(std::memory_order_acquire) >= cycles; });
        probe.recording.store(false, std::memory_order_release);
        client.stopIOProc(mic, proc);
        const std::uint32_t count = probe.count.load(std::memory_order_acquire);
        for (std::uint32_t i = 0; i < count; ++i) all.push_back(static_cast<double>(probe.samples[i]));
        return ran;
    }
};

void BM_TwoProcessAgainstInProcess(benchmark::State& state) {
    Rig rig;
    if (!rig.ready(state)) {
        return;
    }
    const jorvale::testing::TemporaryFolder folder;
    AudioServer::Config config;
    config.socketPath = folder.path() / "run" / "audio.sock";
    config.plugInDirectory = JORVALE_BENCH_PLUGIN_DIR;
    config.storageDirectory = folder.path() / "storage";
    AudioServer inProcess(config);
    inProcess.start();
    AudioHardwareClient::Options options;
    options.socketPath = config.socketPath.string();
    options.startServer = false;
    AudioHardwareClient referenceClient(options);
    const AudioObjectID referenceMic = preparedMicrophone(referenceClient);
    if (referenceMic == 0) {
        state.SkipWithError("the audio server in this process did not come up");
        inProcess.stop();
        return;
    }
    Side ours{*rig.client, rig.mic, {}, nullptr, {}};
    Side reference{referenceClient, referenceMic, {}, nullptr, {}};
    for (Side* side : {&ours, &reference}) {
        side->client.createIOProcID(side->mic, &WindowProbe::proc, &side->probe, &side->proc);
    }
    constexpr std::uint32_t kWindow = 128;
    std::mt19937 order(29);
    bool ran = true;
    for (auto _ : state) {
        const std::size_t before = ours.all.size();
        if (order() & 1) {
            ran = ours.window(kWindow) && reference.window(kWindow) && ran;
        } else {
            ran = reference.window(kWindow) && ours.window(kWindow) && ran;
        }
        const std::vector<double> window(ours.all.begin() + static_cast<std::ptrdiff_t>(before), ours.all.end());
        state.SetIterationTime(jorvale::bench::summarize(window).mean * 1e-9);
    }
    for (Side* side : {&ours, &reference}) {
        side->client.destroyIOProcID(side->mic, side->proc);
    }
    inProcess.stop();
    if (!ran) {
        state.SkipWithError("a window did not get its cycles");
        return;
    }
    const jorvale::bench::Summary o = jorvale::bench::summarize(ours.all);
    const jorvale::bench::Summary r = jorvale::bench::summarize(reference.all);
    state.counters["ours_mean_us"] = o.mean / 1000.0;
    state.counters["ours_p50_us"] = o.p50 / 1000.0;
    state.counters["ours_p99_us"] = o.p99 / 1000.0;
    state.counters["reference_mean_us"] = r.mean / 1000.0;
    state.counters["reference_p50_us"] = r.p50 / 1000.0;
    state.counters["reference_p99_us"] = r.p99 / 1000.0;
    state.counters["p50_ratio"] = r.p50 > 0 ? o.p50 / r.p50 : 0.0;
}
BENCHMARK(BM_TwoProcessAgainstInProcess)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

} // namespace
