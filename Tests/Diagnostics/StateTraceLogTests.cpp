/*
 * Checks the state trace log in three steps: stamping and folding of repeated records, routing of
 * one envelope to its outputs, and encoding of the console line. Time comes from manual clocks, so
 * folding windows end when a test says so. The routing test builds a fresh writer for each case
 * and looks at three places afterwards: a log file, the database and a pipe in place of standard
 * error.
 */
#include "Shared/Diagnostics/StateTraceLog.h"

#include "DiagnosticTestSupport.h"
#include "Platform/Foundation/ManualClock.h"
#include "Shared/Diagnostics/DiagnosticLogWriter.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <unistd.h>

namespace jorvale {
namespace {

using testing::makeEnvelope;
using testing::TemporaryFolder;

// Machine and event are fixed, so two calls with equal states describe the same repeat and can
// share one folding window.
StateTraceRecord frequentRecord(std::string from, std::string to) {
    return StateTraceRecord("pipeline.job", "block", std::move(from), std::move(to), StateTraceOutcome::transition, "",
                            StateTraceContext(), {}, StateTraceFrequency::frequent, std::nullopt);
}

TEST(StateTraceLogTest, StampsWithRunProcessAndBothClocksAndWithholdsAbsorbedRecords) {
    platform::ManualClock uptime(Instant::fromNanoseconds(5'000'000'000));
    platform::ManualWallClock wall(1'900'000'000.5);
    std::vector<StateTraceEnvelope> out;
    // The clocks and the output vector are declared before the log, which is given references to
    // them, so they outlive it.
    StateTraceLog log(512, [&](const StateTraceEnvelope& envelope) { out.push_back(envelope); }, &uptime, &wall);

    log.record(frequentRecord("x", "x"));
    uptime.advance(Duration::milliseconds(100));
    log.record(frequentRecord("x", "x")); // absorbed into the open window: no output
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].runID, log.runID());
    EXPECT_TRUE(UUID::parse(out[0].runID));
    // Comparing with the parsed and reprinted value shows that the run ID has the canonical
    // spelling, not merely one the parser accepts.
    EXPECT_EQ(out[0].runID, UUID::parse(out[0].runID)->uuidString());
    EXPECT_EQ(out[0].processID, static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(out[0].monotonicNS, 5'000'000'000u);
    EXPECT_EQ(out[0].wallTime, 1'900'000'000.5);

    // 100 ms + 400 ms puts this record 500 ms after the first, when the window has ended. Its
    // count of 2 is the absorbed record plus itself, and sequence 3 on the second output shows
    // that absorbed records use up numbers too. A gap in the sequence therefore does not mean a
    // lost envelope.
    uptime.advance(Duration::milliseconds(400));
    log.record(frequentRecord("x", "x")); // the window is over: written, reporting the absorbed one
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].aggregatedEvents, 2u);
    EXPECT_EQ(out[1].sequence, 3u);
}

// Where routing sends one envelope: the writer (its console lines show every submission, its database
// the persisted ones) and standard error.
TEST(StateTraceLogTest, RoutingFollowsSwitchesAndLogMode) {
    struct Case {
        const char* what;
        DiagnosticSwitches switches;
        bool logMode;
        bool submitted, persisted, stderrLine;
    };
    const auto app = DiagnosticSwitches::from(true, {});
    const auto appStderr = DiagnosticSwitches::from(true, {"--state-trace-stderr"});
    const auto tool = DiagnosticSwitches::from(false, {});
    const auto toolStderr = DiagnosticSwitches::from(false, {"--state-trace-stderr"});
    const auto quiet = DiagnosticSwitches::from(false, {"--quiet-state-trace"});
    // In these rows an envelope is persisted exactly when log mode is on. It is submitted when log
    // mode is on or the run is verbose, meaning a tool that is not quiet or a run with the stderr
    // flag. The standard error line follows that flag alone.
    const std::vector<Case> cases = {
        {"application, log mode off", app, false, false, false, false},
        {"application, log mode on", app, true, true, true, false},
        {"application with stderr, log mode off", appStderr, false, true, false, true},
        {"application with stderr, log mode on", appStderr, true, true, true, true},
        {"tool", tool, false, true, false, false},
        {"tool with stderr", toolStderr, false, true, false, true},
        {"quiet tool", quiet, false, false, false, false},
        {"quiet tool, log mode on", quiet, true, true, true, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        TemporaryFolder temporary;
        // A separate file per case keeps a line written by an earlier case from satisfying the
        // search below.
        const auto logFile = temporary / ("route-" + std::to_string(++index) + ".log");
        ::setenv("JORVALE_LOG_FILE", logFile.c_str(), 1);
        asio::io_context context;
        platform::ManualClock clock;
        DiagnosticLogWriter::Dependencies dependencies;
        dependencies.executor = context.get_executor();
        dependencies.flushClock = &clock;
        dependencies.retryClock = &clock;
        dependencies.switches = tool; // every flushed envelope leaves a console line
        dependencies.log = platform::Log("com.jorvale.tests", "StateMachine");
        DiagnosticLogWriter writer(temporary / "LocalDiagnostics", std::move(dependencies));

        int pipeEnds[2];
        // Without O_NONBLOCK the read below would hang in the cases that write nothing. Here it
        // returns -1 instead, which counts as no line.
        ASSERT_EQ(::pipe2(pipeEnds, O_NONBLOCK), 0);
        const auto envelope = makeEnvelope(7);
        StateTraceLog::route(c.switches, c.logMode, writer, pipeEnds[1], envelope);
        char buffer[4096];
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);

        auto future = asio::co_spawn(context, writer.access([](DiagnosticDatabase* database) {
            // The folder is new, so one persisted envelope gives one segment. A missing database
            // counts as zero, the same as nothing persisted.
            return database ? database->segments().size() : std::size_t{0};
        }), asio::use_future);
        // The timed flush sleeps on the manual clock and keeps the context busy: poll until the access ends.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context.poll();
        const bool persisted = future.get() == 1;
        // Read after the access has ended, because the console line appears when the writer
        // flushes, not when the envelope is submitted.
        const auto text = testing::readFile(logFile);
        EXPECT_EQ(text.find("[TevraState] ") != std::string::npos, c.submitted) << c.what;
        EXPECT_EQ(persisted, c.persisted) << c.what;
        EXPECT_EQ(n > 0, c.stderrLine) << c.what;
        if (n > 0) {
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "[TevraState] " + envelope.canonicalJSON() + "\n")
                << c.what;
        }
    }
    ::unsetenv("JORVALE_LOG_FILE");
}

TEST(StateTraceLogTest, EnvelopeThatCannotBeEncodedGivesNoStandardErrorLine) {
    auto envelope = makeEnvelope(1);
    // JSON has no form for NaN, so the encoding fails and the line comes back empty rather than
    // malformed.
    envelope.wallTime = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(StateTraceLog::consoleLine(envelope));
    EXPECT_EQ(StateTraceLog::consoleLine(makeEnvelope(1)), "[TevraState] " + makeEnvelope(1).canonicalJSON() + "\n");
}

} // namespace
} // namespace jorvale
