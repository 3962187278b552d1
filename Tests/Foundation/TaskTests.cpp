/*
 * Checks how a task runs a coroutine, stores its result and hands it to any number of awaiters.
 * Most tests start a task that sleeps on the manual clock, spawn collect() to record what an
 * awaiter sees, and then alternate between draining the io_context and advancing the clock or
 * cancelling. Together they fix the rules of cancellation: it reaches the operation being awaited,
 * repeats without effect, and passes neither to tasks started inside nor from an awaiter to the
 * task it awaits.
 */
#include "Platform/Foundation/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/ManualClock.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using jorvale::testing::drain;
using jorvale::testing::runUntil;

// What one awaiter of a task saw.
struct Outcome {
    // Set however the await ended, so false means that the awaiter is still waiting.
    bool done = false;
    std::optional<int> value;
    std::string error; // "cancelled", "runtime:<what>", "other"
};

// The handle is copied into the coroutine, while outcome is a reference and must outlive every run
// of the context that may resume it.
asio::awaitable<void> collect(Task<int> task, Outcome& outcome, bool cancellable = false) {
    try {
        if (cancellable) {
            outcome.value = co_await task.cancellableValue();
        } else {
            outcome.value = co_await task.value();
        }
    } catch (const CancellationError&) {
        outcome.error = "cancelled";
    } catch (const std::runtime_error& e) {
        outcome.error = std::string("runtime:") + e.what();
    } catch (...) {
        // Reached by errors that are neither a cancellation nor a runtime_error, as with the empty
        // handle in the last test.
        outcome.error = "other";
    }
    outcome.done = true;
}

class TaskTest : public ::testing::Test {
protected:
    asio::io_context io;
    // Stands still unless a test advances it, so a sleeping task stays unfinished for as long as
    // the test needs.
    ManualClock clock;
};

TEST_F(TaskTest, DeliversTheValueToEveryAwaiter) {
    auto task = Task<int>::start(io.get_executor(), [this]() -> asio::awaitable<int> {
        co_await clock.sleepFor(Duration::seconds(1));
        co_return 42;
    });
    Outcome first, second;
    asio::co_spawn(io, collect(task, first), asio::detached);
    asio::co_spawn(io, collect(task, second), asio::detached);
    // Brings the task to its sleep and both awaiters to their wait, so the result later has to
    // resume two waiting coroutines.
    drain(io);
    EXPECT_FALSE(task.isFinished());
    EXPECT_FALSE(first.done);

    clock.advance(Duration::seconds(1));
    drain(io);
    EXPECT_TRUE(task.isFinished());
    ASSERT_TRUE(first.done && second.done);
    EXPECT_EQ(first.value, 42);
    EXPECT_EQ(second.value, 42);

    // A late awaiter gets the stored result.
    Outcome late;
    asio::co_spawn(io, collect(task, late), asio::detached);
    drain(io);
    EXPECT_EQ(late.value, 42);
}

TEST_F(TaskTest, DeliversTheErrorToEveryAwaiter) {
    auto task = Task<int>::start(io.get_executor(), [this]() -> asio::awaitable<int> {
        co_await clock.sleepFor(Duration::milliseconds(5));
        throw std::runtime_error("boom");
    });
    Outcome first, second;
    asio::co_spawn(io, collect(task, first), asio::detached);
    asio::co_spawn(io, collect(task, second), asio::detached);
    drain(io);
    clock.advance(Duration::milliseconds(5));
    drain(io);
    // The stored exception is thrown again in each awaiter, with its type and message kept.
    EXPECT_EQ(first.error, "runtime:boom");
    EXPECT_EQ(second.error, "runtime:boom");
}

TEST_F(TaskTest, CancelReachesASleepAsCancellationError) {
    std::atomic<bool> sawCancellation{false};
    auto task = Task<int>::start(io.get_executor(), [&]() -> asio::awaitable<int> {
        try {
            co_await clock.sleepFor(Duration::seconds(60));
        } catch (const CancellationError&) {
            sawCancellation = true;
            // Throwing again lets the task end as cancelled; without it the body would go on to
            // co_return 1.
            throw;
        }
        co_return 1;
    });
    Outcome outcome;
    asio::co_spawn(io, collect(task, outcome), asio::detached);
    drain(io);
    EXPECT_EQ(clock.sleeperCount(), 1u);

    task.cancel();
    // The request is visible at once, before the context has run and the body has had a chance to
    // react.
    EXPECT_TRUE(task.isCancelled());
    drain(io);
    EXPECT_TRUE(sawCancellation);
    EXPECT_EQ(outcome.error, "cancelled");
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// Asio reports a cancelled wait as a system_error with operation_aborted, which is a
// runtime_error. If the task did not translate it, collect() would record "runtime:" and a message
// instead of "cancelled".
TEST_F(TaskTest, CancelledAsioOperationSurfacesAsCancellationErrorNotAsFailure) {
    auto task = Task<int>::start(io.get_executor(), [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(io, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable); // throws operation_aborted when cancelled
        co_return 1;
    });
    Outcome outcome;
    asio::co_spawn(io, collect(task, outcome), asio::detached);
    drain(io);
    task.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, "cancelled");
}

TEST_F(TaskTest, CancellingTwiceOrAfterTheEndIsHarmless) {
    auto task = Task<int>::start(io.get_executor(), []() -> asio::awaitable<int> { co_return 7; });
    drain(io);
    ASSERT_TRUE(task.isFinished());
    // The result is already stored, so neither call may replace the 7 with a cancellation.
    task.cancel();
    task.cancel();
    drain(io);
    Outcome outcome;
    asio::co_spawn(io, collect(task, outcome), asio::detached);
    drain(io);
    EXPECT_EQ(outcome.value, 7);

    auto sleeping = Task<int>::start(io.get_executor(), [this]() -> asio::awaitable<int> {
        co_await clock.sleepFor(Duration::seconds(1));
        co_return 1;
    });
    drain(io);
    // Covers the other moments: twice while the sleep is pending, and once more after the task has
    // ended as cancelled.
    sleeping.cancel();
    sleeping.cancel();
    drain(io);
    sleeping.cancel();
    Outcome cancelled;
    asio::co_spawn(io, collect(sleeping, cancelled), asio::detached);
    drain(io);
    EXPECT_EQ(cancelled.error, "cancelled");
}

// start() only queues the body, so a cancel before the context runs comes first. Awaiters still
// get an error and are not left waiting.
TEST_F(TaskTest, CancelBeforeStartNeverRunsTheBody) {
    bool ran = false;
    auto task = Task<int>::start(io.get_executor(), [&]() -> asio::awaitable<int> {
        ran = true;
        co_return 1;
    });
    task.cancel();
    Outcome outcome;
    asio::co_spawn(io, collect(task, outcome), asio::detached);
    drain(io);
    EXPECT_FALSE(ran);
    EXPECT_EQ(outcome.error, "cancelled");
}

TEST_F(TaskTest, DroppingTheHandleDoesNotCancel) {
    bool finished = false;
    {
        // The only handle goes away at the closing brace, before the body has begun, so the
        // running task has to keep its own state alive.
        auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
            co_await clock.sleepFor(Duration::seconds(2));
            finished = true;
        });
    }
    drain(io);
    clock.advance(Duration::seconds(2));
    drain(io);
    EXPECT_TRUE(finished);
}

TEST_F(TaskTest, CooperativeCancellationIsSeenByCheckCancellation) {
    int iterations = 0;
    auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        for (;;) {
            // The one way out of this endless loop: it throws once the task has been cancelled.
            co_await checkCancellation();
            ++iterations;
            // Gives the thread back after each round, so that other handlers, such as the
            // awaiter's, get their turn.
            co_await asio::post(io, asio::use_awaitable);
        }
    });
    // The loop always queues its next round, so running the context until nothing is ready would
    // not end. Two single handlers are enough to get the body going before the cancel.
    io.run_one();
    io.run_one();
    task.cancel();
    bool threw = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await task.value();
            } catch (const CancellationError&) {
                threw = true;
            }
        },
        asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return threw; }));
    EXPECT_GT(iterations, 0);
}

TEST_F(TaskTest, ATaskStartedInsideATaskIsNotItsChild) {
    // Declared outside the outer body so that the handle survives the cancelled outer task.
    Task<int> inner;
    auto outer = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        inner = Task<int>::start(io.get_executor(), [this]() -> asio::awaitable<int> {
            co_await clock.sleepFor(Duration::seconds(1));
            co_return 5;
        });
        // This wait ends when the outer task is cancelled; value() would hold the outer task until
        // the inner one had finished.
        co_await inner.cancellableValue();
    });
    drain(io);
    outer.cancel();
    drain(io);
    EXPECT_TRUE(outer.isFinished());
    // The inner task still sleeps after its starter was cancelled, and it later delivers its 5 as
    // usual.
    EXPECT_FALSE(inner.isFinished());
    clock.advance(Duration::seconds(1));
    Outcome outcome;
    asio::co_spawn(io, collect(inner, outcome), asio::detached);
    drain(io);
    EXPECT_EQ(outcome.value, 5);
}

TEST_F(TaskTest, ValueWaitsOnWhenTheAwaiterIsCancelledButCancellableValueStops) {
    auto task = Task<int>::start(io.get_executor(), [this]() -> asio::awaitable<int> {
        co_await clock.sleepFor(Duration::seconds(1));
        co_return 9;
    });
    Outcome patient, impatient;
    // Each awaiter runs as a task of its own, so it can be cancelled apart from the task it
    // awaits. start() is given the coroutine itself here instead of a function that makes one.
    auto patientTask = Task<void>::start(io.get_executor(), collect(task, patient, false));
    auto impatientTask = Task<void>::start(io.get_executor(), collect(task, impatient, true));
    drain(io);
    patientTask.cancel();
    impatientTask.cancel();
    drain(io);
    // value() ignores the cancel of its awaiter and gets the 9 once the clock moves, while
    // cancellableValue() has already thrown.
    EXPECT_FALSE(patient.done);
    EXPECT_EQ(impatient.error, "cancelled");
    // An awaiter that gives up doesn't cancel the task, which others may still be waiting for.
    EXPECT_FALSE(task.isFinished());

    clock.advance(Duration::seconds(1));
    drain(io);
    EXPECT_EQ(patient.value, 9);
}

TEST_F(TaskTest, AwaitersOnOtherThreadsResumeOnTheirOwnExecutors) {
    asio::io_context worker;
    // Without the guard, run() could find no work and return before the task is started, and the
    // task would never run.
    auto guard = asio::make_work_guard(worker);
    std::thread workerThread([&] { worker.run(); });

    auto task = Task<int>::start(asio::make_strand(worker), []() -> asio::awaitable<int> { co_return 3; });
    std::optional<int> value;
    bool onMainThread = false;
    std::thread::id mainID = std::this_thread::get_id();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            value = co_await task.value();
            // There is no suspension between this line and the one above, so once value is seen
            // from the context's thread, this flag is set as well.
            onMainThread = std::this_thread::get_id() == mainID;
        },
        asio::detached);
    // The result comes from another thread at an unknown moment, so the context is run until it
    // has arrived.
    EXPECT_TRUE(runUntil(io, [&] { return value.has_value(); }));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(onMainThread);
    // Releasing the guard lets run() return when its work is done; otherwise the join would block
    // forever.
    guard.reset();
    workerThread.join();
}

TEST_F(TaskTest, EmptyHandleRefusesValueAndIgnoresCancel) {
    Task<int> task;
    EXPECT_FALSE(task.isValid());
    task.cancel();
    Outcome outcome;
    asio::co_spawn(io, collect(task, outcome), asio::detached);
    drain(io);
    // The error is neither a CancellationError nor a runtime_error, so awaiting an empty handle
    // can't be mistaken for a cancelled task.
    EXPECT_EQ(outcome.error, "other");
}

} // namespace
} // namespace jorvale::platform
