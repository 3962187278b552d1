#include "Platform/Foundation/UserDefaults.h"

#include <benchmark/benchmark.h>

#include "Benchmarks/Support/Statistics.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

// Reads are served from memory; this is what a feature switch check costs.
void boolRead(benchmark::State& state) {
    const jorvale::testing::TemporaryFolder folder;
    jorvale::platform::UserDefaults defaults("com.jorvale.bench", folder.path());
    defaults.registerDefaults({{"enableDuplex", true}, {"speakerHALBufferFrames", 512}});
    for (auto _ : state) benchmark::DoNotOptimize(defaults.boolForKey("enableDuplex"));
}

} // namespace

// Mean, p50 and p99 of ten repetitions.
BENCHMARK(boolRead)->Apply(jorvale::bench::repeatedWithPercentiles);
