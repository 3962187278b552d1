// A small program for the process tests: it traces through the process-wide entry exactly as a deliverable
// does, so its switches, standard error, unified log and database can be checked from outside.
//
//   DiagnosticTraceProbe [tracing switches] --scenario records|stream|logmode
//
// records  a changed transition, an unchanged ignored record, a failed record twice, then flushes.
// stream   (log mode on) batches of 50 records numbered by the field "n"; after each batch a flush through
//          the writer, then "committed <last n>" on standard output; runs until killed.
// logmode  switches log mode on through the toggle, records one transition, flushes.
// transitions  three traced mutations of one state: unchanged and accepted, unchanged and failed, changed
//          and accepted; then flushes.

#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <string>

using namespace jorvale;

namespace {

struct ProbeState {
    std::string phase = "idle";
    std::string traceState() const { return phase; }
};

StateTraceRecord probeRecord(std::string event, std::string from, std::string to, StateTraceOutcome outcome,
                             StateTraceFields fields = {}) {
    return StateTraceRecord("probe.machine", std::move(event), std::move(from), std::move(to), outcome, "probe",
                            StateTraceContext(std::nullopt, "PROBE", 1), std::move(fields), StateTraceFrequency::control,
                            std::nullopt);
}

template <typename Awaitable>
void runToEnd(Awaitable awaitable) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
    context.run();
    future.get();
}

void flushAll() { runToEnd(DiagnosticCenter::shared().flush()); }

} // namespace

int main(int argc, char** argv) {
    std::string scenario;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scenario") == 0) scenario = argv[i + 1];
    }
    if (scenario == "records") {
        StateTraceLogger::record(probeRecord("probe.changed", "idle", "running", StateTraceOutcome::transition));
        StateTraceLogger::record(probeRecord("probe.ignored", "running", "running", StateTraceOutcome::ignored));
        StateTraceLogger::record(probeRecord("probe.failed", "running", "running", StateTraceOutcome::failed));
        StateTraceLogger::record(probeRecord("probe.failed", "running", "running", StateTraceOutcome::failed));
        flushAll();
        return 0;
    }
    if (scenario == "logmode") {
        DiagnosticCenter::shared().applyLogMode(true);
        StateTraceLogger::record(probeRecord("probe.changed", "idle", "running", StateTraceOutcome::transition));
        flushAll();
        return 0;
    }
    if (scenario == "transitions") {
        ProbeState state;
        auto outcome = [](bool ok) { return ok ? StateTraceOutcome::accepted : StateTraceOutcome::failed; };
        StateTraceLogger::transition(state, "probe.state", "keep", StateTraceContext(), StateTraceFrequency::control, "",
                                     {}, outcome, [](ProbeState&) { return true; });
        StateTraceLogger::transition(state, "probe.state", "refuse", StateTraceContext(), StateTraceFrequency::control,
                                     "busy", {}, outcome, [](ProbeState&) { return false; });
        StateTraceLogger::transition(state, "probe.state", "start", StateTraceContext(), StateTraceFrequency::control, "",
                                     {}, outcome, [](ProbeState& s) {
                                         s.phase = "running";
                                         return true;
                                     });
        flushAll();
        return 0;
    }
    if (scenario == "stream") {
        if (!DiagnosticCenter::shared().enabled()) return 3;
        for (std::uint64_t n = 1;; ++n) {
            StateTraceLogger::record(probeRecord("probe.step", "s" + std::to_string(n - 1), "s" + std::to_string(n),
                                                 StateTraceOutcome::transition, {{"n", std::to_string(n)}}));
            if (n % 50 == 0) {
                runToEnd(DiagnosticCenter::shared().logs().access([](DiagnosticDatabase*) { return true; }));
                std::printf("committed %llu\n", static_cast<unsigned long long>(n));
                std::fflush(stdout);
            }
        }
    }
    std::fprintf(stderr, "unknown scenario\n");
    return 2;
}
