#pragma once
// The process-wide tracing switches, fixed at their first read.
//
// 1. Whether this process is the application is a constant of each deliverable. The application defines it
//    once in one of its own source files with
//        JORVALE_DEFINE_DIAGNOSTIC_APPLICATION();
//    (a strong definition of a weak symbol declared here), or its main calls
//    DiagnosticRun::declareProcessKind(DiagnosticProcessKind::application) before anything traces. Every
//    other program (the route helper, tests, benchmarks, tools) is a tool and need not do anything.
// 2. The command line is read once from the kernel's record of this process's arguments.
// 3. Every read is safe from any thread; the first read computes the values exactly once.
// 4. tracingActive() is one inline load and branch once known: a process-wide gate that the first read
//    fills in, and that the shared diagnostic center keeps equal to the switches' decision for its log
//    mode from then on (its log-mode toggle runs on the main thread only, so the gate has one writer).

#include "Shared/Diagnostics/DiagnosticSwitches.h"

#include <atomic>
#include <string>
#include <vector>

extern "C" {
// Defined (true) by JORVALE_DEFINE_DIAGNOSTIC_APPLICATION in the application; absent everywhere else.
extern const bool jorvale_diagnostic_process_is_application __attribute__((weak));
}

#define JORVALE_DEFINE_DIAGNOSTIC_APPLICATION() \
    extern "C" const bool jorvale_diagnostic_process_is_application = true

namespace jorvale {

enum class DiagnosticProcessKind {
    tool,
    application,
};

class DiagnosticRun {
public:
    DiagnosticRun() = delete;

    // Effective only before the switches are first read; returns false (and changes nothing) afterwards.
    static bool declareProcessKind(DiagnosticProcessKind kind);

    static bool isApp() { return switches().isApp; }
    static bool structuredStderr() { return switches().structuredStderr; }
    static bool quietToolConsole() { return switches().quietToolConsole; }
    static bool verbose() { return switches().verbose; }
    // Follows the diagnostic center's log mode: a site with tracing off pays one load and one branch.
    static bool tracingActive() {
        const int gate = tracingGate_.load(std::memory_order_acquire);
        if (gate >= 0) [[likely]] return gate != 0;
        return resolveTracingActive();
    }
    // The shared diagnostic center's log mode changed (or was first read): the gate follows it.
    static void logModeChanged(bool logMode);

    static const DiagnosticSwitches& switches();
    // This process's arguments, program name first.
    static const std::vector<std::string>& arguments();

private:
    static bool resolveTracingActive();
    // -1 until first known, then 0 (off) or 1 (on).
    static inline std::atomic<int> tracingGate_{-1};
};

} // namespace jorvale
