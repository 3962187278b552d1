/*
 * Times Base64 encoding and decoding of the same generated bytes at two sizes, with the input
 * built before the timed loop starts.
 */
#include "Platform/Foundation/Base64.h"

#include <benchmark/benchmark.h>

#include "Benchmarks/Support/Statistics.h"

#include <vector>

namespace {

std::vector<std::uint8_t> payload(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13 and so on.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

void encode(benchmark::State& state) {
    auto bytes = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(jorvale::platform::Base64::encode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void decode(benchmark::State& state) {
    auto text = jorvale::platform::Base64::encode(payload(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(jorvale::platform::Base64::decode(text));
    // Counts the decoded bytes, not the longer text, so the rate compares directly with encode's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

// Each case reports the mean, p50 and p99 of ten repetitions.
BENCHMARK(encode)->Arg(65)->Arg(4096)->Apply(jorvale::bench::repeatedWithPercentiles);
BENCHMARK(decode)->Arg(65)->Arg(4096)->Apply(jorvale::bench::repeatedWithPercentiles);
