/*
 * Checks how a process kind and an argument list become diagnostic switches, and what those
 * switches then answer about tracing and console output. Both tables go through
 * DiagnosticSwitches::from row by row, so their rows depend on nothing the process has done
 * before. The last test reads the process-wide DiagnosticRun instead, where the order of calls
 * matters because a read settles the process kind.
 */
#include "Shared/Diagnostics/DiagnosticSwitches.h"

#include "Shared/Diagnostics/DiagnosticRun.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(DiagnosticSwitchesTest, ArgumentsAndProcessKindGiveTheSwitches) {
    struct Case {
        const char* what;
        bool isApp;
        std::vector<std::string> arguments;
        bool structuredStderr, quietToolConsole, verbose;
    };
    // Arguments match as whole strings with their letter case, at index 0 too:
    // "--state-trace-stderr=1" leaves the application's three switches false. A tool is verbose
    // even when quiet, the application only together with structuredStderr.
    const std::vector<Case> cases = {
        {"application, no arguments", true, {"Jorvale"}, false, false, false},
        {"application with stderr", true, {"Jorvale", "--state-trace-stderr"}, true, false, true},
        {"quiet means nothing to the application", true, {"Jorvale", "--quiet-state-trace"}, false, false, false},
        {"tool, no arguments", false, {"Quennet"}, false, false, true},
        {"tool, quiet", false, {"Quennet", "--quiet-state-trace"}, false, true, true},
        {"tool, both, any position", false, {"--state-trace-stderr", "Quennet", "--quiet-state-trace"}, true, true, true},
        {"prefix only", true, {"Jorvale", "--state-trace-stderr=1"}, false, false, false},
        {"other letter case", true, {"Jorvale", "--State-Trace-Stderr"}, false, false, false},
    };
    for (const auto& c : cases) {
        const auto switches = DiagnosticSwitches::from(c.isApp, c.arguments);
        EXPECT_EQ(switches.isApp, c.isApp) << c.what;
        EXPECT_EQ(switches.structuredStderr, c.structuredStderr) << c.what;
        EXPECT_EQ(switches.quietToolConsole, c.quietToolConsole) << c.what;
        EXPECT_EQ(switches.verbose, c.verbose) << c.what;
    }
}

TEST(DiagnosticSwitchesTest, TracingAndConsoleFollowTheProcessTable) {
    struct Case {
        const char* what;
        bool isApp;
        std::vector<std::string> arguments;
        bool activeWithLogModeOff, activeWithLogModeOn, consoleLines;
    };
    // For a tool, quiet wins over stderr: with both arguments there are no console lines, and
    // tracing runs only once log mode is on.
    const std::vector<Case> cases = {
        {"application", true, {}, false, true, false},
        {"application with stderr", true, {"--state-trace-stderr"}, true, true, true},
        {"tool", false, {}, true, true, true},
        {"tool with stderr", false, {"--state-trace-stderr"}, true, true, true},
        {"quiet tool", false, {"--quiet-state-trace", "--state-trace-stderr"}, false, true, false},
    };
    for (const auto& c : cases) {
        const auto switches = DiagnosticSwitches::from(c.isApp, c.arguments);
        EXPECT_EQ(switches.tracingActive(false), c.activeWithLogModeOff) << c.what;
        EXPECT_EQ(switches.tracingActive(true), c.activeWithLogModeOn) << c.what;
        EXPECT_EQ(switches.consoleLines(), c.consoleLines) << c.what;
    }
}

TEST(DiagnosticRunTest, TestProgramIsAToolAndItsKindIsFixedAfterTheFirstRead) {
    EXPECT_FALSE(DiagnosticRun::isApp());
    EXPECT_TRUE(DiagnosticRun::verbose());
    // The reads above have already fixed the kind, so this late declaration must return false and
    // leave the process a tool.
    EXPECT_FALSE(DiagnosticRun::declareProcessKind(DiagnosticProcessKind::application));
    EXPECT_FALSE(DiagnosticRun::isApp());
    EXPECT_FALSE(DiagnosticRun::arguments().empty());
}

} // namespace
} // namespace jorvale
