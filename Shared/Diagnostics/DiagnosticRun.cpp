/*
 * Settles once per process whether it runs as an application or a tool, and derives the diagnostic
 * switches from that and the command line. The first call to switches() freezes the result, so a
 * process kind must be declared before it. The tracing gate is then computed from these switches
 * and the log mode.
 */
#include "Shared/Diagnostics/DiagnosticRun.h"

#include "Shared/Diagnostics/DiagnosticCenter.h"

#include <atomic>
#include <fstream>
#include <iterator>

namespace jorvale {
namespace {

std::atomic<DiagnosticProcessKind> declaredKind{DiagnosticProcessKind::tool};
std::atomic<bool> switchesFixed{false};

std::vector<std::string> readArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> result;
    std::string current;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b". An unreadable file gives
    // an empty list.
    for (char c : all) {
        if (c == '\0') {
            result.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

} // namespace

bool DiagnosticRun::declareProcessKind(DiagnosticProcessKind kind) {
    if (switchesFixed.load()) return false;
    declaredKind.store(kind);
    // A first read on another thread may have fixed the values meanwhile; say whether ours holds.
    return !switchesFixed.load() || switches().isApp == (kind == DiagnosticProcessKind::application);
}

static bool linkedAsApplication() {
    // The address is tested first because reading a symbol that is absent from the link would
    // dereference null.
    return &jorvale_diagnostic_process_is_application != nullptr && jorvale_diagnostic_process_is_application;
}

const std::vector<std::string>& DiagnosticRun::arguments() {
    static const std::vector<std::string> values = readArguments();
    return values;
}

const DiagnosticSwitches& DiagnosticRun::switches() {
    static const DiagnosticSwitches values = [] {
        // Set before declaredKind is read, so a declaration stored too late for that read finds
        // the flag set and checks the outcome.
        switchesFixed.store(true);
        return DiagnosticSwitches::from(linkedAsApplication() || declaredKind.load() == DiagnosticProcessKind::application,
                                        arguments());
    }();
    return values;
}

bool DiagnosticRun::resolveTracingActive() {
    const auto& values = switches();
    // If the switches alone turn tracing on, the shared center need not be made.
    if (values.tracingActive(false)) {
        tracingGate_.store(1, std::memory_order_release);
        return true;
    }
    // Making the shared center fills in the gate from its log mode.
    return DiagnosticCenter::shared().enabled();
}

void DiagnosticRun::logModeChanged(bool logMode) {
    tracingGate_.store(switches().tracingActive(logMode) ? 1 : 0, std::memory_order_release);
}

} // namespace jorvale
