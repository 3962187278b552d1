#pragma once
// The one entry through which every machine, service and view of a process reports a trace record.
//
// 1. record() is callable from any thread, actor or the main thread; it never throws and never waits on
//    input or output. While tracing is off (DiagnosticRun::tracingActive() false) it builds nothing.
// 2. Outside verbose runs the record rules (shouldRecord) come first, before the diagnostic center is
//    touched, and the repeat filter (DiagnosticEventFilter, held in its own mutex) after the activity test.
//    The filter's lock and the trace buffer's lock are never held together.
// 3. transition() runs one mutation of a traceable state and traces it; while tracing is off it only runs
//    the mutation and takes no snapshot.

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/AppCore/Sources/Domain/StateTraceState.h"
#include "Shared/Diagnostics/DiagnosticEventFilter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/DiagnosticSwitches.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace jorvale {

class StateTraceLogger {
public:
    StateTraceLogger() = delete;

    static void record(const StateTraceRecord& record) noexcept;

    // The record rules of non-verbose runs: true when the record is worth keeping.
    static bool shouldRecord(const StateTraceRecord& record);

    // The gate and the filter step of record() for the given switches: the record to stamp, or nothing.
    // `logMode` is called only after the record rules accepted the record.
    template <typename LogMode>
    static std::optional<StateTraceRecord> admit(const DiagnosticSwitches& switches, LogMode&& logMode,
                                                 std::mutex& filterLock, DiagnosticEventFilter& filter,
                                                 const StateTraceRecord& record) {
        if (!switches.verbose && !shouldRecord(record)) return std::nullopt;
        if (!switches.tracingActive(logMode())) return std::nullopt;
        if (switches.verbose) return record;
        std::lock_guard lock(filterLock);
        return filter.accept(record);
    }

    // Runs `body` on `state` and traces the change. `outcome` is nullptr (the outcome is `accepted`) or a
    // callable from body's result (nothing for a void body) to a StateTraceOutcome. Returns body's result;
    // an error thrown by body propagates and nothing is recorded.
    // The texts are views and the context and fields references, so a site with tracing off copies nothing.
    template <StateTraceState State, typename Outcome, typename Body>
    static auto transition(State& state, std::string_view machine, std::string_view event,
                           const StateTraceContext& context, StateTraceFrequency frequency, std::string_view reason,
                           const StateTraceFields& fields, Outcome&& outcome, Body&& body)
        -> std::invoke_result_t<Body&, State&>;

    // The route helper's own trace context: the connection is "JORVALE_TRACE_ROUTE_ID" when it holds a UUID
    // (in canonical upper-case text), otherwise absent. Read anew on every call.
    static StateTraceContext routeContext();

private:
    static void traceChange(StateTraceOutcome outcome, std::string_view machine, std::string_view event,
                            std::string from, std::string to, const StateTraceContext& context,
                            StateTraceFrequency frequency, std::string_view reason, const StateTraceFields& fields,
                            StateTraceFields stateFields);
};

template <StateTraceState State, typename Outcome, typename Body>
auto StateTraceLogger::transition(State& state, std::string_view machine, std::string_view event,
                                  const StateTraceContext& context, StateTraceFrequency frequency,
                                  std::string_view reason, const StateTraceFields& fields, Outcome&& outcome,
                                  Body&& body) -> std::invoke_result_t<Body&, State&> {
    using Result = std::invoke_result_t<Body&, State&>;
    if (!DiagnosticRun::tracingActive()) return body(state);

    std::string from = traceSnapshotText(state);
    auto outcomeOf = [&](auto&&... result) -> StateTraceOutcome {
        if constexpr (std::is_same_v<std::decay_t<Outcome>, std::nullptr_t>) {
            return StateTraceOutcome::accepted;
        } else {
            return outcome(result...);
        }
    };
    auto finish = [&](StateTraceOutcome decided) {
        std::string to = traceSnapshotText(state);
        traceChange(decided, machine, event, std::move(from), std::move(to), context, frequency, reason, fields,
                    traceFieldsOf(state));
    };
    if constexpr (std::is_void_v<Result>) {
        body(state);
        finish(outcomeOf());
    } else {
        Result result = body(state);
        finish(outcomeOf(std::as_const(result)));
        return result;
    }
}

} // namespace jorvale
