/*
 * Runs AudioUseCases::perform against a recording runtime port and checks what the port receives,
 * what is traced and which error the caller gets. RecordingRuntime supplies the port's callbacks,
 * which write into its own vectors, so a test builds the port, passes the work to run, and reads
 * the vectors once the loop is idle. Tables of rows cover the cleanup barrier and the failure
 * reasons. The two cancellation tests start a platform::Task themselves, because the running work
 * has to cancel its own task. The last test reads the snapshot stream of the inert port.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using testing::runUntilIdle;

// A runtime port that records what reaches it and can fail one command.
struct RecordingRuntime {
    std::vector<std::string> executed;            // trace names, through execute
    std::vector<AudioOperation> operations;       // through executeOperation
    std::vector<StateTraceRecord> records;
    // While this is empty it compares unequal to every kind, so by default no command fails.
    std::optional<AudioCommand::Kind> failOn;
    // Must be set whenever failOn is, since rethrowing a null exception_ptr is undefined
    // behaviour.
    std::exception_ptr failure;

    // The callbacks capture this, so the runtime must stay in place and outlive the port and any
    // work started through it.
    AudioRuntimePort port(bool handlesTeardown, bool withOperations) {
        auto execute = [this](AudioCommand command) -> asio::awaitable<void> {
            executed.push_back(command.traceName());
            // The name is recorded before the throw, so a failing command still shows up in
            // executed. Rethrowing the stored pointer keeps the exception's identity, which the
            // tests compare.
            if (failOn == command.kind()) std::rethrow_exception(failure);
            co_return;
        };
        // Stays empty without withOperations, which is how a port says that it has no separate
        // route for operations.
        std::optional<AudioRuntimePort::ExecuteOperation> executeOperation;
        if (withOperations) {
            executeOperation = [this](AudioOperation operation) -> asio::awaitable<void> {
                operations.push_back(operation);
                if (failOn == operation.command.kind()) std::rethrow_exception(failure);
                co_return;
            };
        }
        return AudioRuntimePort([] { return RuntimeSnapshotStream::finished(); }, execute, handlesTeardown,
                                executeOperation, [this](StateTraceRecord record) { records.push_back(record); });
    }

    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& r : records) names.push_back(r.event);
        return names;
    }
};

// Drives one piece of work to its end and returns its exception, or null on success. Work that is
// still suspended when the loop goes idle would also give null, so the check of done tells the two
// apart. It is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::exception_ptr run(asio::io_context& io, asio::awaitable<void> work) {
    testing::Outcome<bool> outcome;
    auto task = testing::observe(io, std::move(work), outcome);
    runUntilIdle(io);
    EXPECT_TRUE(outcome.done);
    return outcome.error;
}

// One command with the trace events and runtime calls expected for it. The barrier's own stop
// appears in executed as stopAudio, but in events it shows as the cleanupBarrier pair, not as an
// execute event.
struct BarrierRow {
    const char* name;
    AudioCommand command;
    bool handlesTeardown;
    std::vector<std::string> events;
    std::vector<std::string> executed;
};

// The barrier depends on both the command and handlesTeardown. Disconnect gets a stopAudio first
// when the flag is false and none when it is true, selectMode gets one even with the flag true,
// and startAudio gets none even with it false.
TEST(AudioUseCases, RunsTheCleanupBarrierOnlyWhereTheCommandNeedsIt) {
    const std::vector<BarrierRow> rows = {
        {"disconnectHandledByRuntime", AudioCommand::disconnect(), true,
         {"operation.begin", "execute.disconnect", "operation.end"}, {"disconnect"}},
        {"disconnectNotHandled", AudioCommand::disconnect(), false,
         {"operation.begin", "cleanupBarrier.begin", "cleanupBarrier.end", "execute.disconnect", "operation.end"},
         {"stopAudio", "disconnect"}},
        {"pauseNotHandled", AudioCommand::pauseService(), false,
         {"operation.begin", "cleanupBarrier.begin", "cleanupBarrier.end", "execute.pauseService", "operation.end"},
         {"stopAudio", "pauseService"}},
        {"shutdownHandled", AudioCommand::shutdown(), true,
         {"operation.begin", "execute.shutdown", "operation.end"}, {"shutdown"}},
        {"selectModeAlwaysBarriers", AudioCommand::selectMode(AudioUseMode::speaker), true,
         {"operation.begin", "cleanupBarrier.begin", "cleanupBarrier.end", "execute.selectMode.speaker",
          "operation.end"},
         {"stopAudio", "selectMode.speaker"}},
        {"startAudioNoBarrier", AudioCommand::startAudio(), false,
         {"operation.begin", "execute.startAudio", "operation.end"}, {"startAudio"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh loop and runtime for each row keep the recorded events of one row out of the
        // next.
        asio::io_context io;
        RecordingRuntime runtime;
        AudioUseCases useCases(runtime.port(row.handlesTeardown, false));
        EXPECT_EQ(run(io, useCases.perform(row.command)), nullptr);
        EXPECT_EQ(runtime.events(), row.events);
        EXPECT_EQ(runtime.executed, row.executed);
        for (const auto& record : runtime.records) {
            EXPECT_EQ(record.machine, "app.command");
            EXPECT_EQ(record.from, "command");
            // The barrier's records also name the requested command: for a disconnect they say
            // disconnect, although the runtime is executing stopAudio at that point.
            EXPECT_EQ(record.fields, (StateTraceFields{{"command", row.command.traceName()}}));
            EXPECT_EQ(record.frequency, StateTraceFrequency::control);
            // A bare command has no operation ID, unlike the AudioOperation overload tested below.
            EXPECT_FALSE(record.context.operationID.has_value());
            EXPECT_FALSE(record.occurrences.has_value());
        }
    }
}

// The barrier's stop is sent as an operation too, under the ID of the operation that caused it, so
// both calls can be traced to one request.
TEST(AudioUseCases, OperationsCarryTheirIdToExecuteOperationAndNeverToExecute) {
    asio::io_context io;
    RecordingRuntime runtime;
    AudioUseCases useCases(runtime.port(false, true));
    const UUID id = UUID::random();
    EXPECT_EQ(run(io, useCases.perform(AudioOperation{id, AudioCommand::selectMode(AudioUseMode::duplex)})), nullptr);
    EXPECT_TRUE(runtime.executed.empty());
    // Fatal on a mismatch, because the next lines index both elements.
    ASSERT_EQ(runtime.operations.size(), 2u);
    EXPECT_EQ(runtime.operations[0], (AudioOperation{id, AudioCommand::stopAudio()}));
    EXPECT_EQ(runtime.operations[1], (AudioOperation{id, AudioCommand::selectMode(AudioUseMode::duplex)}));
    for (const auto& record : runtime.records) EXPECT_EQ(record.context.operationID, id.uuidString());
    // Index 3 follows operation.begin, cleanupBarrier.begin and cleanupBarrier.end, at 0 to 2.
    EXPECT_EQ(runtime.records[3].event, "execute.selectMode.duplex");
}

// With no executeOperation the runtime receives the bare command, without the ID.
TEST(AudioUseCases, AnOperationOnAPortWithoutExecuteOperationGoesThroughExecute) {
    asio::io_context io;
    RecordingRuntime runtime;
    AudioUseCases useCases(runtime.port(true, false));
    EXPECT_EQ(run(io, useCases.perform(AudioOperation{UUID::random(), AudioCommand::startAudio()})), nullptr);
    EXPECT_EQ(runtime.executed, (std::vector<std::string>{"startAudio"}));
}

// An AudioFailure is traced under the name of its kind, and any other exception as adapterFailure.
struct FailureRow {
    const char* name;
    std::exception_ptr error;
    std::string reason;
};

TEST(AudioUseCases, AFailureIsTracedByItsKindAndReachesTheCallerUnchanged) {
    const std::vector<FailureRow> rows = {
        {"recovery", std::make_exception_ptr(AudioFailure(AudioFailure::Kind::recovery, "恢复失败")), "recovery"},
        {"permission", std::make_exception_ptr(AudioFailure(AudioFailure::Kind::permissionDenied, "x")),
         "permissionDenied"},
        {"other", std::make_exception_ptr(std::runtime_error("boom")), "adapterFailure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        RecordingRuntime runtime;
        runtime.failOn = AudioCommand::Kind::connect;
        runtime.failure = row.error;
        AudioUseCases useCases(runtime.port(true, false));
        auto error = run(io, useCases.perform(AudioCommand::connect("peer")));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error, row.error);  // the very exception object
        // The execute event is present although the command throws, and operation.failed takes the
        // place of operation.end.
        EXPECT_EQ(runtime.events(),
                  (std::vector<std::string>{"operation.begin", "execute.connect", "operation.failed"}));
        EXPECT_EQ(runtime.records.back().reason, row.reason);
        EXPECT_EQ(runtime.records.back().outcome, StateTraceOutcome::failed);
        EXPECT_EQ(runtime.records.back().to, "failed");
    }
}

// A throwing stop leaves the barrier without its end event and skips the disconnect, so the
// runtime sees stopAudio alone.
TEST(AudioUseCases, AFailedBarrierStopKeepsTheCommandFromRunning) {
    asio::io_context io;
    RecordingRuntime runtime;
    runtime.failOn = AudioCommand::Kind::stopAudio;
    runtime.failure = std::make_exception_ptr(AudioFailure(AudioFailure::Kind::audio, "停止失败"));
    AudioUseCases useCases(runtime.port(false, false));
    auto error = run(io, useCases.perform(AudioCommand::disconnect()));
    EXPECT_EQ(error, runtime.failure);
    EXPECT_EQ(runtime.executed, (std::vector<std::string>{"stopAudio"}));
    EXPECT_EQ(runtime.events(),
              (std::vector<std::string>{"operation.begin", "cleanupBarrier.begin", "operation.failed"}));
    EXPECT_EQ(runtime.records.back().reason, "audio");
    // The failure is recorded against the requested disconnect, not the stopAudio that threw.
    EXPECT_EQ(runtime.records.back().fields.at("command"), "disconnect");
}

TEST(AudioUseCases, ACancelledTaskNeverExecutesItsCommand) {
    asio::io_context io;
    // The task cancels itself before it reaches the use case, as a cancelled effect does.
    RecordingRuntime second;
    AudioUseCases secondCases(second.port(true, false));
    std::exception_ptr error;
    // Declared before it is started because the body captures it by reference to cancel itself.
    platform::Task<void> inner;
    inner = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        inner.cancel();
        // Stands outside the try: an exception here would leave error null and fail the check
        // below, so a pass shows that the cancellation came out of perform.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        try {
            auto performing = secondCases.perform(AudioCommand::startAudio());
            co_await std::move(performing);
        } catch (...) {
            error = std::current_exception();
        }
    });
    runUntilIdle(io);
    EXPECT_TRUE(second.executed.empty());
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(platform::isCancellation(error));
    // The begin event is traced even for a task already cancelled, and the ending is reported as
    // cancelled, not failed.
    EXPECT_EQ(second.events(), (std::vector<std::string>{"operation.begin", "operation.cancelled"}));
    EXPECT_EQ(second.records.back().outcome, StateTraceOutcome::cancelled);
}

TEST(AudioUseCases, ATaskCancelledDuringTheBarrierStopNeverExecutesItsCommand) {
    // The stop of the barrier ends, but the task was cancelled meanwhile: the disconnect must not follow it.
    asio::io_context io;
    std::vector<std::string> executed;
    std::vector<std::string> events;
    // Comes before execute, whose body cancels it through a reference.
    platform::Task<void> task;
    auto execute = [&](AudioCommand command) -> asio::awaitable<void> {
        executed.push_back(command.traceName());
        if (command.kind() == AudioCommand::Kind::stopAudio) {
            // The stop takes a turn of the loop, as a real one does; the cancel arrives meanwhile.
            task.cancel();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    // With handlesTeardown false the disconnect needs the barrier, which gives the cancel a stop
    // to arrive in.
    AudioUseCases useCases(AudioRuntimePort([] { return RuntimeSnapshotStream::finished(); }, execute, false,
                                            std::nullopt,
                                            [&](StateTraceRecord record) { events.push_back(record.event); }));
    std::exception_ptr error;
    task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            auto performing = useCases.perform(AudioCommand::disconnect());
            co_await std::move(performing);
        } catch (...) {
            error = std::current_exception();
        }
    });
    runUntilIdle(io);
    EXPECT_EQ(executed, (std::vector<std::string>{"stopAudio"}));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(platform::isCancellation(error));
    // The barrier has its end event here because the stop itself completed; the cancellation takes
    // effect between that and the execute step.
    EXPECT_EQ(events, (std::vector<std::string>{"operation.begin", "cleanupBarrier.begin", "cleanupBarrier.end",
                                                "operation.cancelled"}));
}

TEST(AudioUseCases, TheInertPortEndsItsSnapshotStreamAtOnce) {
    asio::io_context io;
    auto port = AudioRuntimePort::inert();
    // The outer optional tells whether next returned at all, and the inner one is empty when the
    // stream has ended. A stream that stayed open would leave the outer one empty.
    std::optional<std::optional<RuntimeSnapshot>> first;
    auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto stream = port.snapshots();
        first = co_await stream.next();
    });
    runUntilIdle(io);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->has_value());
}

} // namespace
} // namespace jorvale
