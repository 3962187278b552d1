#include "Platform/Foundation/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

// Reads are served from memory; this is what a feature switch check costs.
void boolRead(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "jorvale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    {
        jorvale::platform::UserDefaults defaults("com.jorvale.bench", pattern);
        defaults.registerDefaults({{"enableDuplex", true}, {"speakerHALBufferFrames", 512}});
        for (auto _ : state) benchmark::DoNotOptimize(defaults.boolForKey("enableDuplex"));
    }
    std::filesystem::remove_all(pattern);
}

} // namespace

BENCHMARK(boolRead);
