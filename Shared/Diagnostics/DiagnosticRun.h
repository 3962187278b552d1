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
// 5. TraceGate is what a service is handed in place of a callable: the process's gate (DiagnosticRun::gate())
//    or a fixed answer for tests and benchmarks. Testing it is one relaxed load and one branch.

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

class TraceGate;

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
        const int gate = tracingGate_.load(std::memory_order_relaxed);
        if (gate >= 0) [[likely]] return gate != 0;
        return resolveTracingActive();
    }
    // The same test as tracingActive(), as a value a service can hold.
    static TraceGate gate();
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

// A tracing switch held by a service: the process's gate, which follows log mode, or a fixed answer.
// Default-made it is off. Copies are cheap and share the switch they were made from.
class TraceGate {
public:
    TraceGate() noexcept : gate_(&off_) {}
    static TraceGate fixed(bool on) noexcept { return TraceGate(on ? &on_ : &off_); }

    // One relaxed load and one branch; only the process's gate can still be unknown (its first read).
    bool operator()() const noexcept {
        const int gate = gate_->load(std::memory_order_relaxed);
        if (gate >= 0) [[likely]] return gate != 0;
        return DiagnosticRun::tracingActive();
    }

private:
    friend class DiagnosticRun;
    explicit TraceGate(const std::atomic<int>* gate) noexcept : gate_(gate) {}

    static inline const std::atomic<int> on_{1};
    static inline const std::atomic<int> off_{0};
    const std::atomic<int>* gate_;
};

inline TraceGate DiagnosticRun::gate() { return TraceGate(&tracingGate_); }

} // namespace jorvale
