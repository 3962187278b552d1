/*
 * Checks that a serial queue runs its items one at a time and in order on top of any executor,
 * that dispatch() runs at once only from inside the queue, and that assertCurrent() aborts
 * elsewhere.
 */
#include "Platform/Foundation/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace jorvale::platform {
namespace {

TEST(SerialQueueTest, RunsItemsInOrderOneAtATime) {
    // With four threads the items could overlap if the queue did not hold them apart.
    asio::thread_pool pool(4);
    SerialQueue queue(pool.get_executor(), "test.queue");
    EXPECT_EQ(queue.label(), "test.queue");
    // A plain vector without a lock, which is sound only while the queue keeps its promise.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i) {
        queue.post([&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // item is still running.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Waits for all posted items, so order must not be read before this.
    pool.join();
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueTest, DispatchRunsInlineOnlyFromTheQueue) {
    asio::io_context io;
    SerialQueue queue(io.get_executor());
    std::vector<const char*> steps;
    EXPECT_FALSE(queue.isCurrent());
    queue.dispatch([&] { steps.push_back("outside"); });
    EXPECT_TRUE(steps.empty()); // not on the queue: deferred
    queue.post([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.dispatch([&] { steps.push_back("inline"); });
        steps.push_back("after-inline");
    });
    io.run();
    // "inline" comes before "after-inline" because the nested dispatch ran on the spot; a deferred
    // one would have come last.
    EXPECT_EQ(steps, (std::vector<const char*>{"outside", "inline", "after-inline"}));
}

#ifndef NDEBUG
TEST(SerialQueueDeathTest, AssertCurrentPassesOnTheQueueAndAbortsOffIt) {
    // This style runs the death test in a freshly started copy of the program, which avoids
    // forking a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asio::io_context io;
    SerialQueue queue(io.get_executor());
    bool checked = false;
    queue.post([&] {
        queue.assertCurrent("Queue::item");
        checked = true;
    });
    io.run();
    EXPECT_TRUE(checked);
    EXPECT_DEATH(queue.assertCurrent("Queue::item"), "Queue::item called off its strand");
}
#endif

} // namespace
} // namespace jorvale::platform
