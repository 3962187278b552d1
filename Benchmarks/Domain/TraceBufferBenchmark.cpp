// Cost of building one trace record and appending it to the trace buffer, as the trace logger does for
// every record that passes its filter. Each case reports the mean, p50 and p99 of ten repetitions.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "Benchmarks/Support/Statistics.h"
#include "Shared/AppCore/Sources/Domain/StateTraceBuffer.h"

namespace jorvale {
namespace {

StateTraceRecord buildRecord(StateTraceFrequency frequency, const std::string& from, const std::string& to) {
    return StateTraceRecord("pipeline.job", "block.sent", from, to, StateTraceOutcome::accepted, "",
                            StateTraceContext(std::nullopt, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", 7),
                            {{"frames", "480"}, {"queue", "2"}}, frequency, std::nullopt);
}

// Control records are always written into the ring.
void BM_BuildAndAppendControlRecord(benchmark::State& state) {
    StateTraceBuffer buffer("RUN", 1, 512, 500'000'000);
    const std::string from = "running";
    const std::string to = "stopping";
    std::uint64_t now = 0;
    for (auto _ : state) {
        auto envelope = buffer.append(buildRecord(StateTraceFrequency::control, from, to), now += 1000, 1.0);
        benchmark::DoNotOptimize(envelope);
    }
}
BENCHMARK(BM_BuildAndAppendControlRecord)->Apply(bench::repeatedWithPercentiles);

// Frequent repeats inside one window are absorbed: one hash lookup, no envelope.
void BM_BuildAndAppendAbsorbedFrequentRecord(benchmark::State& state) {
    StateTraceBuffer buffer("RUN", 1, 512, ~std::uint64_t(0));
    const std::string same = "running";
    buffer.append(buildRecord(StateTraceFrequency::frequent, same, same), 0, 1.0);
    std::uint64_t now = 0;
    for (auto _ : state) {
        auto envelope = buffer.append(buildRecord(StateTraceFrequency::frequent, same, same), now += 1000, 1.0);
        benchmark::DoNotOptimize(envelope);
    }
}
BENCHMARK(BM_BuildAndAppendAbsorbedFrequentRecord)->Apply(bench::repeatedWithPercentiles);

// Appending and then encoding the envelope as its canonical line, the whole per-record cost of the sink.
void BM_AppendAndEncodeLine(benchmark::State& state) {
    StateTraceBuffer buffer("RUN", 1, 512, 500'000'000);
    const std::string from = "running";
    const std::string to = "stopping";
    std::uint64_t now = 0;
    for (auto _ : state) {
        auto envelope = buffer.append(buildRecord(StateTraceFrequency::control, from, to), now += 1000, 1767000000.5);
        std::string line = envelope->canonicalLine();
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_AppendAndEncodeLine)->Apply(bench::repeatedWithPercentiles);

} // namespace
} // namespace jorvale
