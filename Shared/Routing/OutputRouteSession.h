#pragma once
// The route helper's state for one run and the route steps that change it, each traced under the machine
// "route.helper" with the run's route context.
//
// 1. Owned by the helper's one thread; route steps run synchronously and cannot fail.
// 2. routeTrace() records nothing while tracing is off; in a non-verbose process a step that left the
//    phase as it was is not recorded either (the helper is always verbose).

#include <string>
#include <string_view>
#include <type_traits>

#include "Shared/AppCore/Sources/Domain/StateTraceFrequency.h"
#include "Shared/AppCore/Sources/Domain/StateTraceOutcome.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Routing/SpeakerRouteTarget.h"

namespace jorvale {

// The answer of the "activate.request" step.
enum class Activation {
    proceed,
    ignore,
    changed,
};

struct OutputRouteSession {
    enum class Phase {
        prepared,
        activating,
        active,
        restoring,
        finished,
    };

    Phase phase = Phase::prepared;
    std::string preparedOutput;
    SpeakerRouteTarget target = SpeakerRouteTarget::standard;

    bool operator==(const OutputRouteSession&) const = default;

    std::string traceState() const { return std::string(name(phase)); }
    static std::string_view name(Phase phase);

    // The route steps, by event name.
    bool outputObserved(std::string_view uid);          // "output.observed"
    Activation activateRequest(std::string_view uid);   // "activate.request"
    bool activated();                                   // "activated"
    void beginRestoring();                              // the steps that end a session
    bool restoreEnded();                                // "restore.end"
};

namespace detail {
void recordRouteStep(std::string_view event, StateTraceFrequency frequency, const std::string& before,
                     const std::string& after, bool ignoredResult);
inline bool routeTracingOn() { return DiagnosticRun::tracingActive(); }
bool routeVerbose();
} // namespace detail

// Runs `body` on the session and records the step. Outcome: transition when the phase changed, ignored
// ("guardOrDuplicate") when the body answered false, accepted otherwise.
template <typename Body>
auto routeTrace(OutputRouteSession& session, std::string_view event, StateTraceFrequency frequency, Body&& body)
    -> std::invoke_result_t<Body&, OutputRouteSession&> {
    using Result = std::invoke_result_t<Body&, OutputRouteSession&>;
    if (!detail::routeTracingOn()) return body(session);
    std::string before = session.traceState();
    auto finish = [&](bool ignoredResult) {
        std::string after = session.traceState();
        if (!detail::routeVerbose() && before == after) return;
        detail::recordRouteStep(event, frequency, before, after, ignoredResult);
    };
    if constexpr (std::is_void_v<Result>) {
        body(session);
        finish(false);
    } else {
        Result result = body(session);
        if constexpr (std::is_same_v<Result, bool>) {
            finish(!result);
        } else {
            finish(false);
        }
        return result;
    }
}

} // namespace jorvale
