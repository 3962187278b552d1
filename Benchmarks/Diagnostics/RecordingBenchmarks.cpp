// The recording tap and writer: the cost of one offer on an audio thread (a 512-frame stereo block) beside a
// plain copy of the same block, with the allocations counted per offer (must be 0); and recording throughput
// in seconds of 48 kHz stereo audio written per second, beside libsndfile writing the same frames directly.
//
// The allocation count comes from this program's own operator new, counting while an offer runs. Each case runs
// on its own after the other (not interleaved) and reports the mean, p50 and p99 of ten repetitions.

#include "Benchmarks/Support/Statistics.h"
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"
#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"
#include "Tests/Support/TemporaryFolder.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
thread_local bool counting = false; // only the offering thread counts
std::atomic<std::uint64_t> allocations{0};
} // namespace

void* operator new(std::size_t size) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace jorvale {
namespace {

constexpr std::size_t kFrames = 512;

void flushRecorder(PooledDiagnosticAudioRecorder& recorder) {
    asio::io_context context;
    auto done = asio::co_spawn(context, recorder.flush(), asio::use_future);
    context.run();
    done.get();
}

DiagnosticAudioRecorder::Callbacks quietCallbacks() {
    return {[](const DiagnosticAudioFile&) {}, [](const std::string&) {}, [](const DiagnosticAudioStream&, const std::string&) {}};
}

void BM_TapOffer(benchmark::State& state) {
    testing::TemporaryFolder folder;
    PooledDiagnosticAudioRecorder recorder({folder / "Audio", 1'000'000'000, quietCallbacks()});
    recorder.setEnabled(true);
    const std::vector<float> block(kFrames * 2, 0.25f);
    const DiagnosticAudioStream stream{"8D7F3A2E-1B4C-4D5E-9F60-7A8B9C0D1E2F", 1, DiagnosticDirection::send};
    std::uint64_t frame = 0;
    std::uint64_t offers = 0;
    allocations = 0;
    for (auto _ : state) {
        counting = true;
        recorder.offer(block, stream, 48'000, 2, frame);
        counting = false;
        frame += kFrames;
        if (++offers % 64 == 0) { // keeps the pool supplied, outside the measurement
            state.PauseTiming();
            flushRecorder(recorder);
            state.ResumeTiming();
        }
    }
    state.counters["allocationsPerOffer"] = static_cast<double>(allocations.load()) / static_cast<double>(offers);
    recorder.setEnabled(false);
    flushRecorder(recorder);
}
BENCHMARK(BM_TapOffer)->Apply(bench::repeatedWithPercentiles);

// Reference: copying the block, the least an offer must do.
void BM_CopyBlockReference(benchmark::State& state) {
    const std::vector<float> block(kFrames * 2, 0.25f);
    std::vector<float> target(1'024);
    for (auto _ : state) {
        std::memcpy(target.data(), block.data(), block.size() * sizeof(float));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyBlockReference)->Apply(bench::repeatedWithPercentiles);

void BM_RecordingThroughput(benchmark::State& state) {
    testing::TemporaryFolder folder;
    const std::vector<float> block(kFrames * 2, 0.25f);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        DiagnosticAudioWriter writer(folder / "Audio", 1'000'000'000, quietCallbacks());
        const DiagnosticAudioStream stream{"CONN", 1, DiagnosticDirection::send};
        for (std::uint64_t frame = 0; frame < 48'000 * 10; frame += kFrames) { // 10 s of audio
            writer.append({stream, 48'000, 2, frame, kFrames, 0, block.data()});
        }
        writer.clear();
        frames += 48'000 * 10;
    }
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(static_cast<double>(frames) / 48'000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordingThroughput)->Unit(benchmark::kMillisecond)->Apply(bench::repeatedWithPercentiles);

// Reference: libsndfile writing the same frames to one CAF file in 8,192-sample calls.
void BM_SndfileWriteReference(benchmark::State& state) {
    testing::TemporaryFolder folder;
    const std::vector<float> staging(8'192, 0.25f);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        SF_INFO info{};
        info.samplerate = 48'000;
        info.channels = 2;
        info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open((folder / "reference.caf").c_str(), SFM_WRITE, &info);
        for (std::uint64_t frame = 0; frame < 48'000 * 10; frame += 4'096) sf_writef_float(file, staging.data(), 4'096);
        sf_close(file);
        frames += 48'000 * 10;
    }
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(static_cast<double>(frames) / 48'000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SndfileWriteReference)->Unit(benchmark::kMillisecond)->Apply(bench::repeatedWithPercentiles);

} // namespace
} // namespace jorvale

