/*
 * Drives the task that sends receipts on a schedule, using a manual clock and an io_context polled
 * by hand, so nothing waits in real time. admit() raises the cursor, and the first admission
 * starts the task. Each send answer names the position for the next call and the delay before it;
 * no answer ends the task. A combined admission puts a 15 ms wait before the first call.
 */
#include "Shared/Protocol/SpeakerReceiptSchedule.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <asio/io_context.hpp>

#include "Platform/Foundation/ManualClock.h"

namespace jorvale {
namespace {

using Check = SpeakerReceiptSchedule::Check;

struct Fixture {
    // io and clock are declared ahead of schedule and so outlive it on destruction. The callbacks
    // hold this, so a fixture must stay in place once admit() has run.
    asio::io_context io;
    platform::ManualClock clock;
    SpeakerReceiptSchedule schedule;
    std::vector<std::uint64_t> sendCalls;
    std::vector<std::optional<Check>> answers;  // one per send call; nothing beyond
    bool throwOnCall = false;
    int failures = 0;

    void admit(std::uint64_t position, bool combines) {
        schedule.admit(
            position, combines,
            [this](std::uint64_t covered) -> asio::awaitable<std::optional<Check>> {
                // Recorded before the throw, so a failing call is counted too. The call's own
                // index then picks its answer.
                sendCalls.push_back(covered);
                if (throwOnCall) throw std::runtime_error("write failed");
                std::size_t index = sendCalls.size() - 1;
                co_return index < answers.size() ? answers[index] : std::nullopt;
            },
            [this](std::exception_ptr) -> asio::awaitable<void> {
                ++failures;
                co_return;
            },
            io.get_executor(), clock);
    }
    void settle() {
        // poll() leaves the context stopped when it runs out of work, and a stopped context runs
        // nothing until restart(). After the clock advances, a settle() is needed before the woken
        // task gets to run.
        io.restart();
        io.poll();
    }
};

TEST(SpeakerReceiptScheduleTests, CursorAndSingleTask) {
    Fixture f;
    f.admit(960, false);
    platform::Task<void> first = f.schedule.task;
    f.admit(480, false);
    EXPECT_EQ(f.schedule.through, 960u) << "never lowered";
    EXPECT_EQ(f.schedule.task, first) << "two admissions start one task";
    f.settle();
    EXPECT_EQ(f.sendCalls, std::vector<std::uint64_t>{0}) << "no wait without combined progress";
    EXPECT_TRUE(f.schedule.task.isFinished()) << "nothing returned: the task ends after one call";
    f.admit(1'440, false);
    EXPECT_EQ(f.schedule.through, 1'440u);
    f.settle();
    EXPECT_EQ(f.sendCalls.size(), 1u) << "a finished task keeps its handle";
    f.schedule.resetCursor();
    EXPECT_EQ(f.schedule.through, 0u);
}

TEST(SpeakerReceiptScheduleTests, CombinedProgressWaitsAndChecksRepeat) {
    Fixture f;
    // The first call gets 0. Its answer makes the second call pass 480 after 20 ms, the second
    // answer leads to 960, and the third call finds no answer left and ends the task.
    f.answers = {Check{480, Duration::milliseconds(20)}, Check{960, Duration::milliseconds(20)}};
    f.admit(100, true);
    f.settle();
    EXPECT_TRUE(f.sendCalls.empty());
    // One millisecond short of the first wait; the next advance completes the 15.
    f.clock.advance(Duration::milliseconds(14));
    f.settle();
    EXPECT_TRUE(f.sendCalls.empty());
    f.clock.advance(Duration::milliseconds(1));
    f.settle();
    EXPECT_EQ(f.sendCalls, std::vector<std::uint64_t>{0});
    f.clock.advance(Duration::milliseconds(20));
    f.settle();
    EXPECT_EQ(f.sendCalls, (std::vector<std::uint64_t>{0, 480}));
    f.clock.advance(Duration::milliseconds(20));
    f.settle();
    EXPECT_EQ(f.sendCalls, (std::vector<std::uint64_t>{0, 480, 960}));
    EXPECT_TRUE(f.schedule.task.isFinished());
    EXPECT_EQ(f.failures, 0);
}

TEST(SpeakerReceiptScheduleTests, CancelDuringSleepIsSilentAndErrorsReachFailure) {
    Fixture cancelled;
    cancelled.answers = {Check{480, Duration::milliseconds(20)}};
    // Not combined, so the first call runs at once and its answer puts the task to sleep for 20
    // ms. The clock never advances here, so it is cancel() that ends the sleep.
    cancelled.admit(100, false);
    cancelled.settle();
    cancelled.schedule.task.cancel();
    cancelled.settle();
    EXPECT_TRUE(cancelled.schedule.task.isFinished());
    EXPECT_EQ(cancelled.failures, 0);
    EXPECT_EQ(cancelled.sendCalls.size(), 1u);

    Fixture failing;
    failing.throwOnCall = true;
    failing.admit(100, false);
    failing.settle();
    EXPECT_EQ(failing.failures, 1);
    EXPECT_TRUE(failing.schedule.task.isFinished());
}

} // namespace
} // namespace jorvale
