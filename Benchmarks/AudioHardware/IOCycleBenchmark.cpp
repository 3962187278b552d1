// How much of a 10 ms IO cycle the exchange with one client takes.
//
// BM_SharedMemoryRoundTrip: the server's side of one cycle with real client threads: fill the slot
//   (480 stereo frames of input, zeroed output), publish and wake, then (here, unlike the server, which
//   never waits) wait until the client has run its proc and mix its output. Time per cycle (mean, p50 and
//   p99 of ten repetitions); the counter "cycleFraction" is that time over 10 ms.
// BM_ServerCycleToProc: an audio server running in this process with N clients on the microphone
//   device (480-frame buffers at 48 kHz, a 10 ms cycle): the time from the cycle's host time to the
//   moment each client's proc runs, averaged over the clients and cycles (manual time); over every cycle of
//   every client, meanUS, p50US and p99US, and cycleFraction (the mean over 10 ms).

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/HostTime.h"

#include "Benchmarks/Support/Statistics.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace jorvale::platform;
using namespace jorvale::platform::audioserver;

namespace {

// These three describe the same cycle and have to change together: 480 frames at 48 kHz last 10
// ms, which is 10'000'000 ns.
constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kChannels = 2;
constexpr double kCycleNS = 10'000'000.0;

// One simulated client: its own shared region, the thread that serves it and the flag that ends
// that thread. The thread keeps a raw pointer to this object, so the object must stay at one
// address until the join.
struct FakeClient {
    void* shared = nullptr;
    std::thread thread;
    std::atomic<bool> exit{false};
};

// Client half of the exchange: sleeps until cycleSeq moves, halves the slot's input into its
// output, then reports the same number in doneSeq. It starts from 0, so the first cycle published
// must carry another number.
void clientLoop(FakeClient* c) {
    SharedIOHeader* h = sharedIOHeader(c->shared);
    std::uint32_t last = 0;
    while (!c->exit.load(std::memory_order_acquire)) {
        std::uint32_t seq = h->cycleSeq.load(std::memory_order_acquire);
        if (seq == last) {
            // The wait is given the value just read, so a cycle published between the load and the
            // sleep is not slept through. The loop reads everything again after a return for
            // whatever reason.
            futexWait(&h->cycleSeq, seq, 20'000'000);
            continue;
        }
        last = seq;
        // Both sides derive the slot from the sequence number, so no slot index has to be passed.
        const std::uint32_t slot = seq % kSlotCount;
        const float* in = sharedIOInput(c->shared, slot);
        float* out = sharedIOOutput(c->shared, slot);
        for (std::uint32_t i = 0; i < kFrames * kChannels; ++i) {
            out[i] = in[i] * 0.5f;
        }
        // Release after the last output sample: the server's acquire load of this number then also
        // sees the finished output.
        h->doneSeq.store(seq, std::memory_order_release);
        futexWakeAll(&h->doneSeq);
    }
}

void BM_SharedMemoryRoundTrip(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<FakeClient>> all;
    for (std::size_t i = 0; i < clients; ++i) {
        auto c = std::make_unique<FakeClient>();
        c->shared = mmap(nullptr, kSharedIOBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // The header has to exist before the thread starts, as the client loop reads cycleSeq at
        // once.
        new (c->shared) SharedIOHeader{};
        c->thread = std::thread(clientLoop, c.get());
        all.push_back(std::move(c));
    }
    std::vector<float> input(kFrames * kChannels, 0.25f);
    std::vector<float> mix(kFrames * kChannels);
    std::uint32_t seq = 0;
    for (auto _ : state) {
        // Incremented before use, so the first cycle is 1 and differs from the client's initial 0.
        ++seq;
        const std::uint32_t slot = seq % kSlotCount;
        // Every client is woken before the first is waited for, so they can run in parallel and
        // the cycle lasts about as long as the slowest, not the sum.
        for (auto& c : all) {
            SharedIOHeader* h = sharedIOHeader(c->shared);
            h->slots[slot].frames = kFrames;
            h->slots[slot].seq = seq;
            std::memcpy(sharedIOInput(c->shared, slot), input.data(), input.size() * sizeof(float));
            std::memset(sharedIOOutput(c->shared, slot), 0, input.size() * sizeof(float));
            // Published last: the release store makes the slot's fields, input and zeroed output
            // visible to a client that reads the new number.
            h->cycleSeq.store(seq, std::memory_order_release);
            futexWakeAll(&h->cycleSeq);
        }
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (auto& c : all) {
            SharedIOHeader* h = sharedIOHeader(c->shared);
            // Waiting for this exact number keeps server and client in lockstep, so no slot is
            // refilled while a client still works on it.
            for (std::uint32_t done = h->doneSeq.load(std::memory_order_acquire); done != seq;
                 done = h->doneSeq.load(std::memory_order_acquire)) {
                futexWait(&h->doneSeq, done, 20'000'000);
            }
            const float* out = sharedIOOutput(c->shared, slot);
            for (std::size_t i = 0; i < mix.size(); ++i) {
                // Each client returns 0.25 * 0.5 = 0.125, so four clients mix to 0.5 per sample.
                mix[i] += out[i];
            }
        }
        benchmark::DoNotOptimize(mix.data());
    }
    for (auto& c : all) {
        c->exit = true;
        // cycleSeq keeps its value here; the wake only gets a sleeping client to look at `exit`
        // again. The region is unmapped after the join, since the loop reads it until it ends.
        futexWakeAll(&sharedIOHeader(c->shared)->cycleSeq);
        c->thread.join();
        munmap(c->shared, kSharedIOBytes);
    }
    // The inverted rate gives time / (iterations * clients * 1e-9), i.e. nanoseconds per client: a
    // 20 us cycle with 4 clients shows 5000.
    state.counters["perClientNS"] = benchmark::Counter(static_cast<double>(clients) * 1e-9,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.counters["cycleFraction"] = benchmark::Counter(
        kCycleNS / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Real time, because the clients' work and the waits for them do not show in this thread's CPU
// time.
BENCHMARK(BM_SharedMemoryRoundTrip)->Arg(1)->Arg(4)->UseRealTime()->Apply(jorvale::bench::repeatedWithPercentiles);

// Each cycle's delay while `recording`, into room made beforehand (the proc neither locks nor allocates).
struct LatencyProbe {
    std::vector<std::uint64_t> samples = std::vector<std::uint64_t>(4096);
    std::atomic<std::uint32_t> count{0};
    std::atomic<bool> recording{false};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<LatencyProbe*>(data);
        const std::uint64_t t = hostTicksNow();
        const std::uint32_t i = self->count.load(std::memory_order_relaxed);
        // The subtraction is unsigned, so a proc that runs at or before the cycle's host time is
        // left out instead of wrapping to a huge delay. A full buffer drops further samples.
        if (self->recording.load(std::memory_order_acquire) && t > now->mHostTime && i < self->samples.size()) {
            self->samples[i] = t - now->mHostTime;
            // Stored after the sample, so a reader that acquires the count finds that many samples
            // complete.
            self->count.store(i + 1, std::memory_order_release);
        }
        return 0;
    }
};

void BM_ServerCycleToProc(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    const jorvale::testing::TemporaryFolder temporary;
    const std::filesystem::path& folder = temporary.path();
    AudioServer::Config config;
    config.socketPath = folder / "run" / "audio.sock";
    config.plugInDirectory = JORVALE_BENCH_PLUGIN_DIR;
    AudioServer server(config);
    server.start();
    std::vector<std::unique_ptr<AudioHardwareClient>> all;
    std::vector<std::unique_ptr<LatencyProbe>> probes;
    std::vector<AudioDeviceIOProcID> procs;
    AudioObjectID device = 0;
    for (std::size_t i = 0; i < clients; ++i) {
        AudioHardwareClient::Options options;
        options.socketPath = config.socketPath.string();
        options.startServer = false;
        all.push_back(std::make_unique<AudioHardwareClient>(options));
        device = all.back()->deviceForUID("com.jorvale.device");
        // Only the first client sets the buffer size, before any proc starts; the others look up
        // the same device.
        if (i == 0) {
            std::uint32_t frames = kFrames;
            AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
            all.back()->setPropertyData(device, &a, 0, nullptr, sizeof frames, &frames);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The proc gets this address as its data, so the probe is allocated separately and does
        // not move when the vector grows.
        probes.push_back(std::make_unique<LatencyProbe>());
        AudioDeviceIOProcID proc = nullptr;
        all.back()->createIOProcID(device, &LatencyProbe::proc, probes.back().get(), &proc);
        all.back()->startIOProc(device, proc);
        procs.push_back(proc);
    }
    std::vector<double> delays;
    for (auto _ : state) {
        for (auto& p : probes) {
            p->count.store(0, std::memory_order_relaxed);
            p->recording.store(true, std::memory_order_release);
        }
        // About 20 cycles of 10 ms, so some 20 samples per client, far below the probe's 4096.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> window;
        for (auto& p : probes) {
            p->recording.store(false, std::memory_order_release);
        }
        for (auto& p : probes) {
            const std::uint32_t count = p->count.load(std::memory_order_acquire);
            for (std::uint32_t i = 0; i < count; ++i) window.push_back(static_cast<double>(p->samples[i]));
        }
        // A window without samples is timed as one whole cycle, not as zero; it adds nothing to
        // `delays`.
        const double average = window.empty() ? kCycleNS : jorvale::bench::summarize(window).mean;
        state.SetIterationTime(average / 1e9);
        // Single delays are pooled, so the percentiles are over cycles and not over window means.
        delays.insert(delays.end(), window.begin(), window.end());
    }
    const jorvale::bench::Summary summary = jorvale::bench::summarize(std::move(delays));
    state.counters["meanUS"] = summary.mean / 1000.0;
    state.counters["p50US"] = summary.p50 / 1000.0;
    state.counters["p99US"] = summary.p99 / 1000.0;
    state.counters["cycleFraction"] = summary.mean / kCycleNS;
    // Teardown runs from the inside out: procs, then clients, then the server they are connected
    // to.
    for (std::size_t i = 0; i < clients; ++i) {
        all[i]->stopIOProc(device, procs[i]);
        all[i]->destroyIOProcID(device, procs[i]);
    }
    all.clear();
    server.stop();
}
// The iteration count is fixed because each one reports only a mean delay but sleeps 200 ms; left
// to itself, the library would add iterations until the reported times filled its minimum.
BENCHMARK(BM_ServerCycleToProc)->Arg(1)->Arg(4)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

} // namespace
