#include "Platform/Foundation/Task.h"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Benchmarks/Support/Statistics.h"
#include "Platform/Foundation/HostTime.h"

namespace {

using jorvale::platform::Task;

// Start a task and await its value from a second coroutine: the cost of one hand-off.
void startAndAwait(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        auto task = Task<int>::start(io.get_executor(), []() -> asio::awaitable<int> { co_return 1; });
        int value = 0;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { value = co_await task.value(); }, asio::detached);
        io.restart();
        io.run();
        benchmark::DoNotOptimize(value);
    }
}

void hostTicks(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(jorvale::platform::hostTicksNow());
}

} // namespace

// Each case reports the mean, p50 and p99 of ten repetitions.
BENCHMARK(startAndAwait)->Apply(jorvale::bench::repeatedWithPercentiles);
BENCHMARK(hostTicks)->Apply(jorvale::bench::repeatedWithPercentiles);
