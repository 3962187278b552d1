// Cost of the trace entry: a tracing site while tracing is off (one load and one branch; it must build nothing)
// beside the same decision through the switches, records per second
// through the entry into the writer with log mode on, and rows per second the writer stores.
//
// TracingSitesWhileOffInterleaved: the shapes a tracing site can take while tracing is off, interleaved in one
// run (each round times every shape once, in a fresh random order; 300 rounds of 100,000 steps, 2,500 for the
// costly builtFirst). Counters per
// shape, in ns per step: <shape>MeanNS, <shape>P50NS, <shape>P99NS, and <shape>OverEmptyP50NS (its p50 less the
// empty loop's p50). Shapes:
//   empty        the loop alone (a counter kept in memory)
//   gate         a held TraceGate (the process's gate, what services are handed)
//   direct       DiagnosticRun::tracingActive() at the site
//   transition   StateTraceLogger::transition() on a small state, context and fields made once
//   function     a std::function<bool()> gate (how services were handed the switch before TraceGate)
//   builtFirst   a record with context and fields built at the site and handed to record(), which refuses it
//                (how session and route helper sites traced before they tested the gate first)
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

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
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

struct SmallState {
    int phase = 0;
    std::string traceState() const { return phase == 0 ? "idle" : "running"; }
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void TracingSitesWhileOffInterleaved(benchmark::State& state) {
    isolate();
    DiagnosticCenter::shared().applyLogMode(false);
    constexpr int kRounds = 300;
    constexpr int kSteps = 100'000;
    enum Shape { empty, gate, direct, transition, function, builtFirst, kShapes };
    static constexpr std::array<const char*, kShapes> kNames = {"empty", "gate", "direct", "transition", "function",
                                                                "builtFirst"};
    TraceGate held = DiagnosticRun::gate();
    std::function<bool()> functionGate = [] { return DiagnosticRun::tracingActive(); };
    benchmark::DoNotOptimize(held);
    benchmark::DoNotOptimize(functionGate);
    const StateTraceContext context(std::nullopt, std::string("CONNECTION"), std::optional<std::uint64_t>(7));
    const StateTraceFields fields;
    SmallState small;
    std::uint64_t counter = 0;
    std::mt19937 random(20261227);
    auto traceStep = [&](std::uint64_t step) {
        StateTraceLogger::record(StateTraceRecord("bench.machine", "step", std::to_string(step), std::to_string(step + 1),
                                                  StateTraceOutcome::transition, "", StateTraceContext(), {},
                                                  StateTraceFrequency::control, std::nullopt));
    };
    // One tight loop per shape, so that no shape pays for choosing among them.
    auto timed = [&](int steps, auto&& site) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < steps; ++i) {
            site();
            benchmark::DoNotOptimize(++counter);
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        return elapsed.count() / steps;
    };
    auto run = [&](int shape) -> double {
        switch (shape) {
        case empty: return timed(kSteps, [] {});
        case gate:
            return timed(kSteps, [&] {
                if (held()) traceStep(counter);
            });
        case direct:
            return timed(kSteps, [&] {
                if (DiagnosticRun::tracingActive()) traceStep(counter);
            });
        case transition:
            return timed(kSteps, [&] {
                StateTraceLogger::transition(small, "bench.machine", "step", context, StateTraceFrequency::control, "",
                                             fields, nullptr, [](SmallState& s) { s.phase ^= 0; });
            });
        case function:
            return timed(kSteps, [&] {
                if (functionGate()) traceStep(counter);
            });
        case builtFirst:
            return timed(kSteps / 40, [&] {
                StateTraceContext made;
                made.connectionID = "CONNECTION";
                made.epoch = std::to_string(counter);
                StateTraceLogger::record(StateTraceRecord("transport.control", "receive.request.speakerProgress", "ready",
                                                          "ready", StateTraceOutcome::begin, "", std::move(made),
                                                          {{"speaker", "true"}, {"alac", "true"}},
                                                          StateTraceFrequency::frequent, std::nullopt));
            });
        default: return 0;
        }
    };
    std::array<std::vector<double>, kShapes> samples;
    for (auto _ : state) {
        for (auto& values : samples) values.clear();
        std::array<int, kShapes> order{};
        for (int shape = 0; shape < kShapes; ++shape) order[static_cast<std::size_t>(shape)] = shape;
        for (int round = 0; round < kRounds; ++round) {
            std::shuffle(order.begin(), order.end(), random);
            for (int shape : order) samples[static_cast<std::size_t>(shape)].push_back(run(shape));
        }
    }
    const double emptyP50 = percentile(samples[empty], 0.5);
    for (int shape = 0; shape < kShapes; ++shape) {
        const auto& values = samples[static_cast<std::size_t>(shape)];
        double sum = 0;
        for (double value : values) sum += value;
        const std::string name = kNames[static_cast<std::size_t>(shape)];
        state.counters[name + "MeanNS"] = sum / static_cast<double>(values.size());
        state.counters[name + "P50NS"] = percentile(values, 0.5);
        state.counters[name + "P99NS"] = percentile(values, 0.99);
        if (shape != empty) state.counters[name + "OverEmptyP50NS"] = percentile(values, 0.5) - emptyP50;
    }
}
BENCHMARK(TracingSitesWhileOffInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);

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
