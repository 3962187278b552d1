#pragma once
// The values of the process-wide tracing switches, and the decisions that follow from them.
//
// A plain value, so the decisions can be checked for every kind of process; DiagnosticRun holds the one
// value of the running process.

#include <string>
#include <string_view>
#include <vector>

namespace jorvale {

struct DiagnosticSwitches {
    static constexpr std::string_view kStateTraceStderr = "--state-trace-stderr";
    static constexpr std::string_view kQuietStateTrace = "--quiet-state-trace";
    static constexpr std::string_view kIsolatedRecording = "--audio-perf-isolated-recording";

    bool isApp = false;
    bool structuredStderr = false;
    bool quietToolConsole = false;
    bool verbose = true;

    // Arguments are matched as whole, exact elements; their position does not matter.
    static DiagnosticSwitches from(bool isApp, const std::vector<std::string>& arguments);

    // Tracing is on at all: a tool that is not silenced, the application under "--state-trace-stderr",
    // or log mode on.
    bool tracingActive(bool logMode) const {
        if (!quietToolConsole && (!isApp || structuredStderr)) return true;
        return logMode;
    }
    // Unified-log lines of envelopes: never when silenced, in the application only under
    // "--state-trace-stderr", in a tool always.
    bool consoleLines() const { return !quietToolConsole && (!isApp || structuredStderr); }

    bool operator==(const DiagnosticSwitches&) const = default;
};

} // namespace jorvale
