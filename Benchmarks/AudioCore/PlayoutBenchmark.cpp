// Cost of the mono playout per 10 ms at 48 kHz, and the latency it adds under no jitter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AudioCore/JVPlayout.h"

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
BENCHMARK(BM_PlayoutPush10ms);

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
BENCHMARK(BM_PlayoutRender10ms);

// Latency added by the playout with a perfectly regular sender and device, in frames from the moment a
// sample is pushed to the moment it is rendered. A simulated timeline in device frames: sample s exists at
// time s, its 10 ms packet is pushed when the packet's last sample exists, and the device renders one
// cycle at the start of each cycle period. Each sample carries its own index, so the first rendered value
// tells the render position. Reported against the 300 ms target.
void BM_PlayoutLatencyWithoutJitter(benchmark::State& state) {
    const std::uint32_t cycle = static_cast<std::uint32_t>(state.range(0));
    double latencyFrames = 0;
    for (auto _ : state) {
        JVPlayout* p = jv_playout_create(kRate, kTarget);
        std::vector<float> packet(kTenMS);
        std::vector<float> out(2 * static_cast<std::size_t>(cycle));
        std::uint64_t pushed = 0; // samples pushed so far
        double sum = 0;
        std::uint64_t measured = 0;
        const std::uint64_t duration = 30ull * kRate;
        for (std::uint64_t now = 0; now < duration; now += cycle) {
            while (pushed + kTenMS <= now) {
                for (std::uint32_t i = 0; i < kTenMS; ++i) packet[i] = static_cast<float>(pushed + i);
                jv_playout_push(p, pushed, packet.data(), kTenMS);
                pushed += kTenMS;
            }
            jv_playout_render(p, out.data(), cycle);
            if (now >= 5ull * kRate && out[0] > 0.0f) {
                auto position = static_cast<std::uint64_t>(out[0]);
                std::uint64_t pushTime = (position / kTenMS + 1) * kTenMS;
                sum += static_cast<double>(now) - static_cast<double>(pushTime);
                ++measured;
            }
        }
        latencyFrames = measured > 0 ? sum / static_cast<double>(measured) : 0;
        benchmark::DoNotOptimize(out.data());
        jv_playout_destroy(p);
    }
    state.counters["latencyFrames"] = latencyFrames;
    state.counters["latencyMS"] = latencyFrames * 1000.0 / kRate;
    state.counters["targetMS"] = 300;
    state.counters["overTargetMS"] = latencyFrames * 1000.0 / kRate - 300.0;
}
BENCHMARK(BM_PlayoutLatencyWithoutJitter)->Arg(512)->Arg(480)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
