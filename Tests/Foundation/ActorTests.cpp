/*
 * Checks that an Actor runs its members on its strand and passes results, errors and cancellation
 * between them and callers elsewhere. Counter covers ordinary calls, and Waiter covers a wait that
 * ends only by a cancel. Tests on an io_context start a caller, drain the context and then read
 * what the coroutine left in local variables. One test uses a thread pool for real parallelism and
 * joins it before reading.
 */
#include "Platform/Foundation/Actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "Platform/Foundation/ManualClock.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using jorvale::testing::drain;
using jorvale::testing::runUntil;

// A counter whose state is owned by its strand; the unsynchronised read-modify-write would tear if two
// increments ever ran at once.
class Counter : public Actor {
public:
    explicit Counter(const asio::any_io_executor& executor, Clock* clock = nullptr) : Actor(executor), clock_(clock) {}
    explicit Counter(const Strand& strand) : Actor(strand), clock_(nullptr) {}

    // The public members only hop: onStrand runs the private body on the strand, and the co_await
    // then resumes the caller on its own executor with the result.
    asio::awaitable<int> increment() { co_return co_await onStrand(incrementBody()); }
    asio::awaitable<bool> reportsOnStrand() { co_return co_await onStrand(onStrandBody()); }
    asio::awaitable<void> failing() { co_await onStrand(failingBody()); }
    asio::awaitable<void> sleepLong() { co_await onStrand(sleepBody()); }

    // Reads without going through the strand, so call it only when no increment can be running,
    // such as after join() or drain().
    int valueForTesting() const { return value_; }

private:
    asio::awaitable<int> incrementBody() {
        assertOnStrand("Counter::increment");
        int seen = value_;
        // Invites another thread in between the read and the write, which makes a lost update
        // likely should two bodies ever overlap.
        std::this_thread::yield();
        value_ = seen + 1;
        co_return value_;
    }
    asio::awaitable<bool> onStrandBody() { co_return isOnStrand(); }
    asio::awaitable<void> failingBody() {
        throw std::runtime_error("refused");
        // Never reached, but its presence makes this function a coroutine. Without it the
        // exception would leave the plain call, before onStrand had anything to run.
        co_return;
    }
    // No test advances the clock, so here this sleep ends only by cancellation.
    asio::awaitable<void> sleepBody() { co_await clock_->sleepFor(Duration::seconds(60)); }

    // Not owned. Null unless given to the first constructor, and sleepBody requires it.
    Clock* clock_;
    int value_ = 0;
};

TEST(ActorTest, MembersRunOnTheStrandAndCallersResumeOnTheirOwn) {
    asio::io_context io;
    Counter counter(io.get_executor());
    EXPECT_FALSE(counter.isOnStrand());
    // Both start as the opposite of what is expected, so a coroutine that never ran would fail the
    // checks.
    bool inside = false, outsideAfter = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            inside = co_await counter.reportsOnStrand();
            // Evaluated after the member has returned, when the caller should be back on the
            // executor of io and off the strand.
            outsideAfter = counter.isOnStrand();
        },
        asio::detached);
    drain(io);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(outsideAfter);
}

TEST(ActorTest, CallsFromManyThreadsAreSerialised) {
    asio::thread_pool pool(4);
    Counter counter(pool.get_executor());
    // 8 callers with 200 calls each must add up to 1600; a lost update would leave less.
    constexpr int kCallers = 8, kCallsEach = 200;
    std::atomic<int> finished{0};
    for (int i = 0; i < kCallers; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                for (int k = 0; k < kCallsEach; ++k) co_await counter.increment();
                ++finished;
            },
            asio::detached);
    }
    // Waits for the callers to complete, so the plain value_ can be read from this thread
    // afterwards.
    pool.join();
    EXPECT_EQ(finished.load(), kCallers);
    EXPECT_EQ(counter.valueForTesting(), kCallers * kCallsEach);
}

TEST(ActorTest, ErrorsOfAMemberReachTheCaller) {
    asio::io_context io;
    Counter counter(io.get_executor());
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                // The body throws on the actor's strand, and onStrand carries the exception over
                // to this coroutine.
                co_await counter.failing();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        },
        asio::detached);
    drain(io);
    EXPECT_EQ(error, "refused");
}

TEST(ActorTest, CancellingTheCallerCancelsTheMemberWithCancellationError) {
    asio::io_context io;
    ManualClock clock;
    Counter counter(io.get_executor(), &clock);
    std::string outcome;
    auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await counter.sleepLong();
            outcome = "slept";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        } catch (...) {
            // Keeps a cancellation that surfaces as another type, such as an Asio error for an
            // aborted operation, apart from CancellationError.
            outcome = "other";
        }
    });
    drain(io);
    // One sleeper proves that the member has reached its wait, so the cancel below interrupts the
    // sleep and not a task that has yet to begin.
    ASSERT_EQ(clock.sleeperCount(), 1u);
    task.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return !outcome.empty(); }));
    EXPECT_EQ(outcome, "cancelled");
}

// A member whose wait is ended only by a cancellation. The slot handler notes whether it runs on the
// strand: the wait assigns and clears its slot there, and Asio slots are not safe across threads.
class Waiter : public Actor {
public:
    explicit Waiter(const asio::any_io_executor& executor) : Actor(executor) {}

    asio::awaitable<void> waitForCancel() { co_await onStrand(waitBody()); }

    std::optional<bool> cancelledOnStrand;

private:
    asio::awaitable<void> waitBody() {
        // Starts no operation: it parks the completion handler in the cancellation slot, so
        // nothing but a cancel can resume the coroutine.
        auto initiation = [this](auto handler) {
            // Fetched before the handler is moved away on the next line.
            asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
            // Asio's awaitable handler can be moved but not copied. The shared pointer lets both
            // the slot's lambda and the posted completion hold it.
            auto pending = std::make_shared<decltype(handler)>(std::move(handler));
            slot.assign([this, pending](asio::cancellation_type) {
                cancelledOnStrand = isOnStrand();
                auto target = asio::get_associated_executor(*pending);
                // Posted, not called in place: the resumed coroutine could clear or reassign the
                // slot while the slot's own handler is still running.
                asio::post(target, [pending] { (*pending)(std::make_exception_ptr(CancellationError())); });
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiation,
                                                                                                asio::use_awaitable);
    }
};

TEST(ActorTest, CancellationOfACallerFromAnotherStrandReachesTheMemberOnTheActorsStrand) {
    asio::io_context io;
    Waiter waiter(io.get_executor());
    // With a strand of its own, the caller is cancelled on a different strand from the one that
    // owns the member's slot, so the cancel has to hop across.
    auto callerStrand = asio::make_strand(io.get_executor());
    std::string outcome;
    auto task = Task<void>::start(callerStrand, [&]() -> asio::awaitable<void> {
        try {
            co_await waiter.waitForCancel();
            outcome = "woke";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    drain(io);
    // Still empty after the drain, so the wait did not end by itself.
    ASSERT_TRUE(outcome.empty());
    task.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return !outcome.empty(); }));
    EXPECT_EQ(outcome, "cancelled");
    // Fails as well if the slot handler never ran, since an empty optional does not equal true.
    EXPECT_EQ(waiter.cancelledOnStrand, true);
}

TEST(ActorTest, SpawnAndPostRunOnTheStrand) {
    asio::io_context io;
    Counter counter(io.get_executor());
    bool posted = false;
    counter.post([&] { posted = counter.isOnStrand(); });
    auto task = counter.spawn([&]() -> asio::awaitable<bool> { co_return counter.isOnStrand(); });
    // post must queue the work even when the strand is free, so nothing has run before the drain.
    EXPECT_FALSE(posted);
    drain(io);
    EXPECT_TRUE(posted);
    std::optional<bool> spawnedOnStrand;
    // The result of the spawned task has to be awaited, so a second coroutine collects it.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { spawnedOnStrand = co_await task.value(); }, asio::detached);
    drain(io);
    EXPECT_EQ(spawnedOnStrand, true);
}

// Actors made with strandOf() of one strand executor share that strand (a call from one to the other runs in
// place, already on the strand); made with strandOf() of a plain executor, each gets a strand of its own.
TEST(ActorTest, StrandOfJoinsTheStrandItIsGivenAndMakesOneOverAnyOtherExecutor) {
    asio::io_context io;
    // The strand is hidden inside an any_io_executor, so strandOf has to recognise it there.
    const asio::any_io_executor shared = Actor::Strand(asio::any_io_executor(io.get_executor()));
    struct Row {
        const char* name;
        asio::any_io_executor first, second;
        bool sameStrand;
    };
    const Row rows[] = {
        {"one strand executor", shared, shared, true},
        {"a plain executor", io.get_executor(), io.get_executor(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Counter caller(Actor::strandOf(row.first));
        Counter callee(Actor::strandOf(row.second));
        EXPECT_EQ(caller.strand() == callee.strand(), row.sameStrand);
        std::optional<bool> bothOnTheirStrands;
        // After the increment the caller is on its own strand again. With a shared strand both
        // checks hold and the result is true; with two strands callee.isOnStrand() is false, so
        // the result equals sameStrand.
        auto task = caller.spawn([&]() -> asio::awaitable<bool> {
            co_await callee.increment();
            co_return caller.isOnStrand() && callee.isOnStrand();
        });
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { bothOnTheirStrands = co_await task.value(); }, asio::detached);
        drain(io);
        // The increment must complete in both rows, so a call made while already on the shared
        // strand may not wait for itself.
        EXPECT_EQ(callee.valueForTesting(), 1);
        EXPECT_EQ(bothOnTheirStrands, row.sameStrand);
    }
}

// A reply posted through the weak handle runs on the actor's strand while the actor lives, and is dropped
// when the actor is gone at the post or before the strand gets to it; the reply never keeps it alive.
TEST(ActorTest, ReplyThroughAWeakHandleRunsOnTheStrandOrIsDropped) {
    struct Row {
        const char* name;
        bool destroyBeforePost;
        bool destroyBeforeRun;
        bool runs;
    };
    const Row rows[] = {
        {"actor alive", false, false, true},
        {"destroyed before the post", true, false, false},
        {"destroyed between post and run", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        auto counter = std::make_shared<Counter>(io.get_executor());
        // Only counter owns the actor, so resetting it destroys the actor at once.
        std::weak_ptr<Counter> weak = counter;
        if (row.destroyBeforePost) counter.reset();
        std::optional<bool> ranOnStrand;
        postReply(weak, [&ranOnStrand](Counter& target) { ranOnStrand = target.isOnStrand(); });
        EXPECT_FALSE(ranOnStrand.has_value()); // never inline
        if (row.destroyBeforeRun) {
            counter.reset();
            EXPECT_TRUE(weak.expired()); // the posted reply holds no strong handle
        }
        drain(io);
        // Comparing with an empty optional separates a dropped reply from one that ran off the
        // strand, which would have stored false.
        EXPECT_EQ(ranOnStrand, row.runs ? std::optional<bool>(true) : std::nullopt);
    }
}

#ifndef NDEBUG
TEST(ActorDeathTest, AssertOnStrandAbortsOffTheStrand) {
    // This style runs the death test in a freshly started process, which GoogleTest offers for
    // programs that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asio::io_context io;
    Counter counter(io.get_executor());
    // The test thread is not on the strand, so the assertion ends the process, and its message
    // must begin with the name passed in.
    EXPECT_DEATH(counter.assertOnStrand("Counter::poke"), "Counter::poke called off its strand");
}
#endif

} // namespace
} // namespace jorvale::platform
