/*
 * Derives the switches from the kind of process and exact arguments. A tool is always verbose, the
 * application only with structured stderr, and the quiet argument affects a tool alone.
 */
#include "Shared/Diagnostics/DiagnosticSwitches.h"

#include <algorithm>

namespace jorvale {

DiagnosticSwitches DiagnosticSwitches::from(bool isApp, const std::vector<std::string>& arguments) {
    auto holds = [&](std::string_view element) {
        return std::find(arguments.begin(), arguments.end(), element) != arguments.end();
    };
    DiagnosticSwitches switches;
    switches.isApp = isApp;
    switches.structuredStderr = holds(kStateTraceStderr);
    switches.quietToolConsole = !isApp && holds(kQuietStateTrace);
    switches.verbose = isApp ? switches.structuredStderr : true;
    return switches;
}

} // namespace jorvale
