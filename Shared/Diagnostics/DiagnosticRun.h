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

#include "Shared/Diagnostics/DiagnosticSwitches.h"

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
    // Evaluated anew on every read: also follows the diagnostic center's log mode.
    static bool tracingActive();

    static const DiagnosticSwitches& switches();
    // This process's arguments, program name first.
    static const std::vector<std::string>& arguments();
};

} // namespace jorvale
