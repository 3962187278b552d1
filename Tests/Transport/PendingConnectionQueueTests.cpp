/*
 * Checks a bounded queue of waiting connections and the object that runs a handler task for each
 * connection it accepts. The queue tests offer fake transports, end the queue, and let a coroutine
 * take items until the ending, so that order and ending error can be compared. The later tests
 * count handler calls and transport cancels to see which path closed a connection. Coroutines
 * advance only while the test thread drives a local io_context, which makes the order of steps
 * repeatable.
 */
#include "Shared/Networking/PendingConnectionQueue.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Shared/Networking/IncomingConnections.h"
#include "Tests/Transport/FakeSessionTransport.h"

namespace jorvale {
namespace {

using Item = PendingConnectionQueue::Item;

std::vector<Item> makeConnections(int count) {
    std::vector<Item> items;
    for (int i = 0; i < count; ++i) items.push_back(std::make_shared<testing::FakeSessionTransport>());
    return items;
}

// Takes everything the queue yields until it ends; returns what was taken and the ending error.
std::pair<std::vector<Item>, std::exception_ptr> takeAll(const std::shared_ptr<PendingConnectionQueue>& queue) {
    // The coroutine below captures these locals by reference, so they must outlive io.run().
    asio::io_context io;
    std::vector<Item> taken;
    std::exception_ptr ending;
    bool done = false;
    platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            while (auto next = co_await queue->next()) taken.push_back(*next);
        } catch (...) {
            // The ending error is kept, not passed on, so the items taken before it still reach
            // the caller. A plain ending makes next() yield an empty optional and leaves this
            // null.
            ending = std::current_exception();
        }
        done = true;
    });
    io.run();
    // Catches a coroutine that is still suspended when the io_context has run out of work.
    EXPECT_TRUE(done);
    return {taken, ending};
}

TEST(PendingConnectionQueueTest, KeepsTheOldestEightAndRefusesNewcomers) {
    auto queue = std::make_shared<PendingConnectionQueue>(8);
    std::vector<Item> items = makeConnections(9);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(queue->offer(items[static_cast<std::size_t>(i)]), PendingConnectionQueue::Offer::queued);
    EXPECT_EQ(queue->offer(items[8]), PendingConnectionQueue::Offer::full);
    queue->finish();
    // The same item was answered with full just before. Once finished, the queue answers ended
    // even though eight items still wait in it.
    EXPECT_EQ(queue->offer(items[8]), PendingConnectionQueue::Offer::ended);
    auto [taken, ending] = takeAll(queue);
    EXPECT_EQ(ending, nullptr);
    ASSERT_EQ(taken.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(taken[i], items[i]);  // arrival order
}

TEST(PendingConnectionQueueTest, AnErrorEndingComesAfterTheQueuedConnectionsAndTheFirstEndingWins) {
    auto queue = std::make_shared<PendingConnectionQueue>(8);
    std::vector<Item> items = makeConnections(2);
    queue->offer(items[0]);
    queue->offer(items[1]);
    queue->finish(std::make_exception_ptr(std::runtime_error("listener failed")));
    // This second ending carries no error and must not replace the first one, so the runtime_error
    // still surfaces after both items.
    queue->finish();
    auto [taken, ending] = takeAll(queue);
    EXPECT_EQ(taken, items);
    ASSERT_NE(ending, nullptr);
    EXPECT_THROW(std::rethrow_exception(ending), std::runtime_error);
}

TEST(PendingConnectionQueueTest, CancellingTheWaiterRunsTheHookAndDrainLeavesNothing) {
    auto queue = std::make_shared<PendingConnectionQueue>(8);
    int hookCalls = 0;
    // The capture by reference leaves the queue's owner count alone; a shared_ptr copied into the
    // queue's own hook would keep the queue alive.
    queue->setCancellationHook([&] {
        ++hookCalls;
        queue->finish(std::make_exception_ptr(platform::CancellationError()));
    });
    asio::io_context io;
    std::exception_ptr ending;
    auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            (void)co_await queue->next();
        } catch (...) {
            ending = std::current_exception();
        }
    });
    // Runs the coroutine up to its wait in next() without blocking, so that the cancel meets a
    // real waiter.
    io.poll();
    task.cancel();
    // A context that has run out of work is stopped, and run() would return at once without this.
    io.restart();
    io.run();
    EXPECT_EQ(hookCalls, 1);
    EXPECT_TRUE(platform::isCancellation(ending));
    EXPECT_TRUE(queue->drain().empty());
}

TEST(IncomingConnectionsTest, TasksCancelledBeforeTheyRunCloseTheirConnectionWithoutTheHandler) {
    asio::io_context io;
    auto incoming = std::make_shared<IncomingConnections>(io.get_executor(), 2);
    int handled = 0;
    auto handler = [&](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> {
        ++handled;
        co_return;
    };
    auto a = std::make_shared<testing::FakeSessionTransport>();
    auto b = std::make_shared<testing::FakeSessionTransport>();
    auto c = std::make_shared<testing::FakeSessionTransport>();
    bool stopped = false;
    // Accepting and stopping in one step of the main executor: the tasks are cancelled before their first run.
    platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(incoming->accept(a, handler));
        EXPECT_TRUE(incoming->accept(b, handler));
        EXPECT_FALSE(incoming->accept(c, handler));  // over the limit: closed at once
        // The refused transport is cancelled before accept returns, and the next check shows that
        // it takes no place.
        EXPECT_EQ(c->cancelCount(), 1);
        EXPECT_EQ(incoming->taskCount(), 2u);
        co_await incoming->stop();
        stopped = true;
    });
    io.run();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(handled, 0);
    // The handler never ran, so these single cancels come from the stopping side.
    EXPECT_EQ(a->cancelCount(), 1);
    EXPECT_EQ(b->cancelCount(), 1);
    EXPECT_EQ(incoming->taskCount(), 0u);
}

} // namespace
} // namespace jorvale

namespace jorvale {
namespace {

// With a limit of one, the second accept succeeds only if the finished first task has given its
// place back.
TEST(IncomingConnectionsTest, AHandlerThatReturnsAtOnceFreesItsPlace) {
    asio::io_context io;
    auto incoming = std::make_shared<IncomingConnections>(io.get_executor(), 1);
    int handled = 0;
    auto handler = [&](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> {
        ++handled;
        co_return;
    };
    auto first = std::make_shared<testing::FakeSessionTransport>();
    auto second = std::make_shared<testing::FakeSessionTransport>();
    platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(incoming->accept(first, handler));
        co_return;
    });
    io.run();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(incoming->taskCount(), 0u);
    io.restart();
    platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(incoming->accept(second, handler));
        co_return;
    });
    io.run();
    EXPECT_EQ(handled, 2);
    // A handler that returns normally leaves its transport uncancelled.
    EXPECT_EQ(second->cancelCount(), 0);
}

} // namespace
} // namespace jorvale
