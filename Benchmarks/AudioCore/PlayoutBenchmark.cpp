// Cost of the mono playout per 10 ms at 48 kHz (mean, p50 and p99 of ten repetitions), and the latency it holds
// without and with network jitter (mean, p50, p99 and worst over the cycles of a run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "AudioCore/JVPlayout.h"
#include "Benchmarks/Support/Statistics.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kTarget = kRate * 300 / 1000; // the virtual microphone's 300 ms
constexpr std::uint32_t kTenMS = kRate / 100;

std::vector<float> sine(std::uint32_t count) {
    std::vector<float> v(count);
    for (std::uint32_t i = 0; i < count; ++i) v[i] = 0.5f * static_cast<float>(std::sin(0.1309 * i));
    return v;
}

// Pushing one 10 ms packet while the renderer keeps pace (steady state, no jumps).
void BM_PlayoutPush10ms(benchmark::State& state) {
    JVPlayout* p = jv_playout_create(kRate, kTarget);
    auto samples = sine(kTenMS);
    std::vector<float> out(2 * kTenMS);
    std::uint64_t position = 0;
    for (; position < kTarget; position += kTenMS) jv_playout_push(p, position, samples.data(), kTenMS);
    for (auto _ : state) {
        jv_playout_push(p, position, samples.data(), kTenMS);
        position += kTenMS;
        state.PauseTiming();
        jv_playout_render(p, out.data(), kTenMS);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTenMS);
    jv_playout_destroy(p);
}
BENCHMARK(BM_PlayoutPush10ms)->Apply(jorvale::bench::repeatedWithPercentiles);

// Rendering 10 ms of interleaved stereo while playing.
void BM_PlayoutRender10ms(benchmark::State& state) {
    JVPlayout* p = jv_playout_create(kRate, kTarget);
    auto samples = sine(kTenMS);
    std::vector<float> out(2 * kTenMS);
    std::uint64_t position = 0;
    for (; position < kTarget; position += kTenMS) jv_playout_push(p, position, samples.data(), kTenMS);
    for (auto _ : state) {
        state.PauseTiming();
        jv_playout_push(p, position, samples.data(), kTenMS);
        position += kTenMS;
        state.ResumeTiming();
        jv_playout_render(p, out.data(), kTenMS);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTenMS);
    jv_playout_destroy(p);
}
BENCHMARK(BM_PlayoutRender10ms)->Apply(jorvale::bench::repeatedWithPercentiles);

// Latency of the playout: at every device cycle, how much audio the buffer holds behind the newest sample it
// was given, i.e. the newest pushed sample index minus the index being rendered. A simulated timeline in
// device frames: sample s exists at time s, its 10 ms packet leaves when the packet's last sample exists and
// arrives after a network delay drawn uniformly from 0 to `jitter` ms (so packets may arrive out of order),
// and the device renders one cycle at the start of each cycle period. Each sample carries its own index, so
// the first rendered value tells the render position. The first 5 s (the fill) are not measured. Reported
// with the 300 ms target: mean, median, 99th percentile and worst, and the frames rendered as silence for lack of
// audio once playing.
void BM_PlayoutLatency(benchmark::State& state) {
    const auto cycle = static_cast<std::uint32_t>(state.range(0));
    const auto jitterFrames = static_cast<std::uint64_t>(state.range(1)) * kRate / 1000;
    std::vector<double> latencies;
    std::uint64_t missing = 0;
    for (auto _ : state) {
        latencies.clear();
        JVPlayout* p = jv_playout_create(kRate, kTarget);
        std::mt19937_64 random(5);
        std::uniform_int_distribution<std::uint64_t> delay(0, jitterFrames);
        const std::uint64_t duration = 60ull * kRate;
        // (arrival time, first sample) of every packet, in arrival order.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> arrivals;
        for (std::uint64_t first = 0; first + kTenMS <= duration; first += kTenMS) {
            arrivals.emplace_back(first + kTenMS + delay(random), first);
        }
        std::sort(arrivals.begin(), arrivals.end());
        std::vector<float> packet(kTenMS);
        std::vector<float> out(2 * static_cast<std::size_t>(cycle));
        std::size_t next = 0;
        std::uint64_t newest = 0;  // one past the newest sample pushed
        std::uint64_t missingAtStart = 0;
        for (std::uint64_t now = 0; now < duration; now += cycle) {
            for (; next < arrivals.size() && arrivals[next].first <= now; ++next) {
                const std::uint64_t first = arrivals[next].second;
                for (std::uint32_t i = 0; i < kTenMS; ++i) packet[i] = static_cast<float>(first + i);
                jv_playout_push(p, first, packet.data(), kTenMS);
                newest = std::max(newest, first + kTenMS);
            }
            if (now < 5ull * kRate) missingAtStart = jv_playout_missing(p);
            jv_playout_render(p, out.data(), cycle);
            if (now >= 5ull * kRate && out[0] > 0.0f) latencies.push_back(static_cast<double>(newest) - out[0]);
        }
        missing = jv_playout_missing(p) - missingAtStart;
        benchmark::DoNotOptimize(out.data());
        jv_playout_destroy(p);
    }
    const auto ms = [](double frames) { return frames * 1000.0 / kRate; };
    const double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    const jorvale::bench::Summary summary = jorvale::bench::summarize(std::move(latencies));
    state.counters["meanMS"] = ms(summary.mean);
    state.counters["p50MS"] = ms(summary.p50);
    state.counters["p99MS"] = ms(summary.p99);
    state.counters["worstMS"] = ms(worst);
    state.counters["targetMS"] = 300;
    state.counters["missingFrames"] = static_cast<double>(missing);
}
BENCHMARK(BM_PlayoutLatency)
    ->ArgNames({"cycle", "jitterMS"})
    ->ArgsProduct({{512, 480}, {0, 40}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
