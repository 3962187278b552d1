/*
 * Checks how a state trace record is admitted and how a traced transition is recorded. The
 * admission tests hand their own switches, log mode callback, lock and filter to the logger, so
 * they leave the shared log alone. The transition tests go through the process-wide log and read
 * back its newest envelope, which is why they need machine names that no other test uses. The last
 * test reads the route context from an environment variable.
 */
#include "Shared/Diagnostics/StateTraceLogger.h"

#include "Shared/Diagnostics/StateTraceLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace jorvale {
namespace {

// Equal from and to values make an unchanged record, which is what most of the rules turn on. The
// reason is fixed because no test here depends on it.
StateTraceRecord traced(std::string machine, std::string event, std::string from, std::string to,
                        StateTraceOutcome outcome, StateTraceFrequency frequency = StateTraceFrequency::control) {
    return StateTraceRecord(std::move(machine), std::move(event), std::move(from), std::move(to), outcome, "r",
                            StateTraceContext(), {}, frequency, std::nullopt);
}

TEST(StateTraceLoggerTest, RecordRulesDecideInOrder) {
    using O = StateTraceOutcome;
    using F = StateTraceFrequency;
    struct Case {
        const char* what;
        StateTraceRecord record;
        bool kept;
    };
    // The rows pin the order of the rules. The same command execution passes when failed but is
    // refused as a transition from a to b, so the failure rule comes before the command rule, and
    // the command rule before the one for changes. A frequent begin passes with a change and is
    // refused without one, so a change is looked at before the frequency.
    const std::vector<Case> cases = {
        {"ignored is refused even with a change", traced("m", "e", "a", "b", O::ignored), false},
        {"rejected passes unchanged", traced("m", "e", "a", "a", O::rejected), true},
        {"failed passes even for command executions", traced("app.command", "execute.connect", "a", "a", O::failed), true},
        {"command execution refused despite a change", traced("app.command", "execute.connect", "a", "b", O::transition), false},
        {"other command event with a change passes", traced("app.command", "complete.connect", "a", "b", O::transition), true},
        {"change passes", traced("m", "e", "a", "b", O::transition), true},
        {"frequent begin with a change passes", traced("m", "e", "a", "b", O::begin, F::frequent), true},
        {"control begin passes", traced("m", "e", "a", "a", O::begin), true},
        {"frequent begin refused", traced("m", "e", "a", "a", O::begin, F::frequent), false},
        {"frequent end refused", traced("m", "e", "a", "a", O::end, F::frequent), false},
        {"control cancelled passes", traced("m", "e", "a", "a", O::cancelled), true},
        {"accepted audio summary passes", traced("audio.summary", "window", "a", "a", O::accepted), true},
        {"other accepted refused", traced("m", "e", "a", "a", O::accepted), false},
        {"unchanged transition refused", traced("m", "e", "a", "a", O::transition), false},
    };
    for (const auto& c : cases) EXPECT_EQ(StateTraceLogger::shouldRecord(c.record), c.kept) << c.what;
}

TEST(StateTraceLoggerTest, ApplicationWithLogModeOffDropsBeforeTouchingTheCenterOrFilter) {
    const auto application = DiagnosticSwitches::from(true, {});
    std::mutex lock;
    DiagnosticEventFilter filter;
    // Counts how often the callback is asked, which shows at what point admission stopped.
    int logModeReads = 0;
    auto logMode = [&] {
        ++logModeReads;
        return false;
    };
    EXPECT_FALSE(StateTraceLogger::admit(application, logMode, lock, filter,
                                         traced("m", "e", "a", "a", StateTraceOutcome::ignored)));
    EXPECT_EQ(logModeReads, 0); // refused by the rules, the center is never asked
    // A failure passes the rules, so log mode is now read once, and its answer ends the admission.
    // The filter must stay empty: a failure remembered here would be folded as a repeat once log
    // mode is switched on, though it was never written.
    EXPECT_FALSE(StateTraceLogger::admit(application, logMode, lock, filter,
                                         traced("m", "e", "a", "a", StateTraceOutcome::failed)));
    EXPECT_EQ(logModeReads, 1);
    EXPECT_EQ(filter.rememberedScopes(), 0u);
}

TEST(StateTraceLoggerTest, ApplicationWithLogModeOnFiltersRepeats) {
    const auto application = DiagnosticSwitches::from(true, {});
    std::mutex lock;
    DiagnosticEventFilter filter;
    auto on = [] { return true; };
    const auto failure = traced("m", "e", "a", "a", StateTraceOutcome::failed);
    EXPECT_TRUE(StateTraceLogger::admit(application, on, lock, filter, failure));
    EXPECT_FALSE(StateTraceLogger::admit(application, on, lock, filter, failure));
    // The first failure was admitted and the second withheld, so the next admitted record reports
    // one repeat. The count covers the withheld records, not the one already written.
    auto change = StateTraceLogger::admit(application, on, lock, filter, traced("m", "e", "a", "b", StateTraceOutcome::transition));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->fields.at("previousRepeats"), "1");
}

TEST(StateTraceLoggerTest, VerboseRunsSkipRulesAndFilter) {
    std::mutex lock;
    DiagnosticEventFilter filter;
    auto off = [] { return false; };
    const auto ignored = traced("m", "e", "a", "a", StateTraceOutcome::ignored);
    const auto failure = traced("m", "e", "a", "a", StateTraceOutcome::failed);
    // Two ways to a verbose run: the application with the stderr flag, and a tool without flags.
    // Log mode is off in both, yet even an ignored record comes back unchanged.
    for (const auto& switches : {DiagnosticSwitches::from(true, {"--state-trace-stderr"}), DiagnosticSwitches::from(false, {})}) {
        EXPECT_EQ(StateTraceLogger::admit(switches, off, lock, filter, ignored), ignored);
        EXPECT_EQ(StateTraceLogger::admit(switches, off, lock, filter, failure), failure);
        EXPECT_EQ(StateTraceLogger::admit(switches, off, lock, filter, failure), failure); // not folded
    }
    EXPECT_EQ(filter.rememberedScopes(), 0u);
    // The quiet flag wins over the stderr flag here: with log mode off, even a failure is refused.
    const auto quiet = DiagnosticSwitches::from(false, {"--quiet-state-trace", "--state-trace-stderr"});
    EXPECT_FALSE(StateTraceLogger::admit(quiet, off, lock, filter, failure));
}

// The smallest type that a transition can trace: it offers its state as text and its fields as a
// map. The body changes both, so a test can tell a snapshot taken before it from one taken after.
struct Gate {
    std::string state = "closed";
    int opened = 0;
    std::string traceState() const { return state; }
    StateTraceFields traceFields() const { return {{"opened", std::to_string(opened)}, {"kind", "gate"}}; }
};

// The log is shared by the whole process, so the newest envelope may come from an earlier test.
// Callers compare the machine name before they rely on it.
std::optional<StateTraceEnvelope> lastEnvelope() {
    auto envelopes = StateTraceLog::shared().recentEnvelopes();
    if (envelopes.empty()) return std::nullopt;
    return envelopes.back();
}

// Gives gate.1, gate.2 and so on, so that records of one test are neither mistaken for nor folded
// with those of another. The counter is not synchronized, so calls must stay on one thread.
std::string uniqueMachine(const char* base) {
    static int counter = 0;
    return std::string(base) + "." + std::to_string(++counter);
}

// The test program is a tool: tracing is on and the run is verbose.
TEST(StateTraceLoggerTest, TransitionTracesSnapshotsOutcomeAndMergedFields) {
    Gate gate;
    const auto machine = uniqueMachine("gate");
    const int result = StateTraceLogger::transition(
        gate, machine, "open", StateTraceContext(std::nullopt, "C9", 4), StateTraceFrequency::control, "asked",
        StateTraceFields{{"kind", "caller"}}, nullptr, [](Gate& g) {
            g.state = "open";
            return ++g.opened;
        });
    // The value returned by the body passes through the transition to the caller.
    EXPECT_EQ(result, 1);
    auto envelope = lastEnvelope();
    ASSERT_TRUE(envelope);
    const auto& record = envelope->record;
    EXPECT_EQ(record.machine, machine);
    EXPECT_EQ(record.from, "closed");
    EXPECT_EQ(record.to, "open");
    EXPECT_EQ(record.outcome, StateTraceOutcome::transition); // accepted with a change becomes a transition
    EXPECT_EQ(record.reason, "asked");
    EXPECT_EQ(record.context.epoch, "4");
    // The fields are read after the body, so opened is 1 and not 0. Both sides supply kind, and
    // the caller's value replaces the gate's.
    EXPECT_EQ(record.fields, (StateTraceFields{{"opened", "1"}, {"kind", "caller"}}));
    EXPECT_FALSE(record.occurrences);
}

TEST(StateTraceLoggerTest, TransitionKeepsAFailedOutcomeWhenNothingChanged) {
    Gate gate;
    const auto machine = uniqueMachine("gate");
    // The outcome function receives the body's result: false becomes failed. Since the state stays
    // closed, this outcome is all that tells the attempt from a success.
    StateTraceLogger::transition(gate, machine, "open", StateTraceContext(), StateTraceFrequency::control, "jammed", {},
                                 [](bool ok) { return ok ? StateTraceOutcome::accepted : StateTraceOutcome::failed; },
                                 [](Gate&) { return false; });
    auto envelope = lastEnvelope();
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->record.machine, machine);
    EXPECT_EQ(envelope->record.outcome, StateTraceOutcome::failed);
    EXPECT_EQ(envelope->record.from, envelope->record.to);
}

TEST(StateTraceLoggerTest, TransitionRecordsNothingWhenTheBodyThrows) {
    Gate gate;
    const auto machine = uniqueMachine("gate");
    EXPECT_THROW(StateTraceLogger::transition(gate, machine, "open", StateTraceContext(), StateTraceFrequency::control, "",
                                              {}, nullptr,
                                              [](Gate& g) -> int {
                                                  // The state changes before the throw, so the test
                                                  // shows that even a real change goes unrecorded when
                                                  // the body does not finish.
                                                  g.state = "broken";
                                                  throw std::runtime_error("no");
                                              }),
                 std::runtime_error);
    auto envelope = lastEnvelope();
    // An empty log and an envelope left by another test both count as nothing recorded.
    EXPECT_TRUE(!envelope || envelope->record.machine != machine);
}

TEST(StateTraceLoggerTest, RouteContextTakesOnlyAUUIDInUpperCase) {
    struct Case {
        const char* value; // nullptr: unset
        std::optional<std::string> connection;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"not-a-uuid", std::nullopt},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("JORVALE_TRACE_ROUTE_ID", c.value, 1);
        } else {
            ::unsetenv("JORVALE_TRACE_ROUTE_ID");
        }
        // The variable changes between cases within one process, so the context has to be read
        // afresh on each call. Text that is not a UUID gives no connection at all, and a
        // lower-case UUID is accepted but returned in upper case.
        const auto context = StateTraceLogger::routeContext();
        EXPECT_EQ(context.connectionID, c.connection) << (c.value ? c.value : "(unset)");
        EXPECT_FALSE(context.operationID);
        EXPECT_FALSE(context.epoch);
    }
    ::unsetenv("JORVALE_TRACE_ROUTE_ID");
}

} // namespace
} // namespace jorvale
