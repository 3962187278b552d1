// Cost of the trace entry: a tracing site while tracing is off (one load and one branch; it must build nothing)
// beside the same decision through the switches, records per second
// through the entry into the writer with log mode on, and rows per second the writer stores.
//
// The program runs as the application so that log mode decides whether it traces; its settings and its
// database live in a temporary folder of its own.

#include "Shared/AppCore/Sources/Domain/StateTraceBuffer.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Tests/Support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

JORVALE_DEFINE_DIAGNOSTIC_APPLICATION();

namespace jorvale {
namespace {

// Removed at exit, after the benchmarks ran.
const testing::TemporaryFolder benchmarkFolder;

// Before the center is first made: settings and Application Support in a private temporary folder.
void isolate() {
    static const bool done = [] {
        ::setenv("XDG_DATA_HOME", (benchmarkFolder / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (benchmarkFolder / "config").c_str(), 1);
        (void)DiagnosticCenter::shared();
        return true;
    }();
    (void)done;
}

template <typename Awaitable>
auto runToEnd(Awaitable awaitable) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
    context.run();
    return future.get();
}

void TracingSiteWhileTracingIsOff(benchmark::State& state) {
    isolate();
    DiagnosticCenter::shared().applyLogMode(false);
    std::uint64_t step = 0;
    for (auto _ : state) {
        // The shape every tracing site has: the record is built only behind the test.
        if (DiagnosticRun::tracingActive()) {
            StateTraceLogger::record(StateTraceRecord("bench.machine", "step", std::to_string(step), std::to_string(step + 1),
                                                      StateTraceOutcome::transition, "", StateTraceContext(), {},
                                                      StateTraceFrequency::control, std::nullopt));
        }
        benchmark::DoNotOptimize(++step);
    }
}
BENCHMARK(TracingSiteWhileTracingIsOff);

// The same decision taken the long way, through the switches and the shared center (guarded statics, calls
// out of line): what every tracing site paid before the gate.
void TracingDecisionThroughTheSwitches(benchmark::State& state) {
    isolate();
    DiagnosticCenter::shared().applyLogMode(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DiagnosticRun::switches().tracingActive(DiagnosticCenter::shared().enabled()));
    }
}
BENCHMARK(TracingDecisionThroughTheSwitches);

void RecordWhileTracingIsOff(benchmark::State& state) {
    isolate();
    DiagnosticCenter::shared().applyLogMode(false);
    const StateTraceRecord record("bench.machine", "step", "a", "b", StateTraceOutcome::transition, "",
                                  StateTraceContext(), {}, StateTraceFrequency::control, std::nullopt);
    for (auto _ : state) StateTraceLogger::record(record);
}
BENCHMARK(RecordWhileTracingIsOff);

void RecordIntoTheWriterWithLogModeOn(benchmark::State& state) {
    isolate();
    auto& center = DiagnosticCenter::shared();
    center.applyLogMode(true);
    std::uint64_t step = 0;
    for (auto _ : state) {
        StateTraceLogger::record(StateTraceRecord("bench.machine", "step", std::to_string(step), std::to_string(step + 1),
                                                  StateTraceOutcome::transition, "", StateTraceContext(), {},
                                                  StateTraceFrequency::control, std::nullopt));
        ++step;
    }
    state.SetItemsProcessed(state.iterations());
    center.applyLogMode(false);
    runToEnd(center.flush());
}
BENCHMARK(RecordIntoTheWriterWithLogModeOn);

// One full buffer per iteration, flushed into the database through access().
void WriterStoresAFullBuffer(benchmark::State& state) {
    isolate();
    DiagnosticLogWriter writer(benchmarkFolder / "writer");
    StateTraceBuffer buffer("BENCH", 1, 512, 500'000'000);
    std::uint64_t now = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < DiagnosticLogWriter::kPendingLimit; ++i) {
            auto envelope = buffer.append(StateTraceRecord("bench.machine", "step", "a", "b", StateTraceOutcome::transition,
                                                           "", StateTraceContext(), {{"i", std::to_string(i)}},
                                                           StateTraceFrequency::control, std::nullopt),
                                          ++now, 1'900'000'000.0);
            writer.submit(*envelope, true);
        }
        runToEnd(writer.access([](DiagnosticDatabase* database) { return database != nullptr; }));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(DiagnosticLogWriter::kPendingLimit));
}
BENCHMARK(WriterStoresAFullBuffer)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jorvale
