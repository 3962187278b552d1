// Cost of the monitors on the audio path: the per-block record (with and without a spectrum
// viewer) and one spectrum analysis of a stereo window.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Platform/Foundation/UUID.h"
#include "Shared/Pipeline/AudioSpectrumAnalyzer.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"

namespace jorvale {
namespace {

std::vector<float> stereoTone(std::size_t frames) {
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(0.013f * static_cast<float>(i / 2));
    return samples;
}

void BM_SpectrumLevelsStereo(benchmark::State& state) {
    AudioSpectrumAnalyzer analyzer;
    const auto window = stereoTone(1024);
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer.levels(window, 48'000, 2));
    }
}
BENCHMARK(BM_SpectrumLevelsStereo);

void BM_WaveformRecord10msStereo(benchmark::State& state) {
    AudioWaveformMonitor monitor;
    const UUID viewer = UUID::random();
    const bool watched = state.range(0) != 0;
    if (watched) monitor.spectrum().subscribe(viewer, AudioUseMode::speaker);
    const auto block = stereoTone(480);
    std::uint64_t frame = 0;
    for (auto _ : state) {
        monitor.record(block, AudioMonitorChannel::speaker, 1, 48'000, 2, frame);
        frame += 480;
    }
    if (watched) monitor.spectrum().unsubscribe(viewer);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WaveformRecord10msStereo)->Arg(0)->Arg(1);

} // namespace
} // namespace jorvale
