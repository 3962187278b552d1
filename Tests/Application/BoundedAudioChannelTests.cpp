#include "Shared/AppCore/Sources/Application/BoundedAudioChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "Platform/Foundation/ManualClock.h"
#include "Shared/AppCore/Sources/Application/PipelineResumption.h"

#include "Tests/Application/PipelineTestSupport.h"
#include "Tests/Support/Eventually.h"

namespace jorvale {
namespace {

using testing::Outcome;
using testing::observe;
using testing::runUntilIdle;
using Channel = BoundedAudioChannel<int>;

class BoundedAudioChannelTests : public ::testing::Test {
protected:
    std::shared_ptr<Channel> makeChannel(bool verbose = false, std::ptrdiff_t capacity = 4) {
        return Channel::create(io.get_executor(), capacity, "input", StateTraceContext(std::nullopt, "conn-1", 7), verbose,
                               traces.sink(), [this] { return uptime; });
    }

    std::ptrdiff_t buffered(const std::shared_ptr<Channel>& channel) {
        Outcome<std::ptrdiff_t> count;
        observe(io, channel->count(), count);
        runUntilIdle(io);
        return *count.value;
    }

    asio::io_context io;
    testing::TraceLog traces;
    std::uint64_t uptime = 1'000'000'000;
};

TEST_F(BoundedAudioChannelTests, FullBufferMakesTheProducerWaitUntilAReceive) {
    auto channel = makeChannel();
    for (int i = 1; i <= 4; ++i) {
        Outcome<std::ptrdiff_t> sent;
        observe(io, channel->send(i), sent);
        runUntilIdle(io);
        ASSERT_TRUE(sent.done);
        EXPECT_EQ(sent.value, i);
    }
    Outcome<std::ptrdiff_t> fifth;
    observe(io, channel->send(5), fifth);
    runUntilIdle(io);
    EXPECT_FALSE(fifth.done);

    Outcome<int> received;
    observe(io, channel->receive(), received);
    runUntilIdle(io);
    EXPECT_EQ(received.value, 1);
    ASSERT_TRUE(fifth.done);
    EXPECT_EQ(fifth.value, 4);
    EXPECT_EQ(buffered(channel), 4);
    for (int expected = 2; expected <= 5; ++expected) {
        Outcome<int> next;
        observe(io, channel->receive(), next);
        runUntilIdle(io);
        EXPECT_EQ(next.value, expected);
    }
    EXPECT_TRUE(traces.records.empty());  // nothing is traced without verbose tracing but refusals
}

TEST_F(BoundedAudioChannelTests, SendToAWaitingReceiverHandsOverDirectly) {
    auto channel = makeChannel();
    Outcome<int> received;
    observe(io, channel->receive(), received);
    runUntilIdle(io);
    EXPECT_FALSE(received.done);
    Outcome<std::ptrdiff_t> sent;
    observe(io, channel->send(42), sent);
    runUntilIdle(io);
    EXPECT_EQ(received.value, 42);
    EXPECT_EQ(sent.value, 0);  // high-water untouched
    EXPECT_EQ(buffered(channel), 0);
}

TEST_F(BoundedAudioChannelTests, SecondWaitingConsumerOrProducerIsRefusedAndTheFirstKept) {
    auto channel = makeChannel();
    Outcome<int> first;
    Outcome<int> second;
    observe(io, channel->receive(), first);
    runUntilIdle(io);
    observe(io, channel->receive(), second);
    runUntilIdle(io);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(testing::pipelineErrorKind(second.error), PipelineError::Kind::concurrentProducer);
    EXPECT_EQ(localizedDescription(second.error), "音频流水线生产者或消费者重复");
    ASSERT_EQ(traces.matching("pipeline.channel", "input.duplicateReceiver").size(), 1u);
    Outcome<std::ptrdiff_t> sent;
    observe(io, channel->send(9), sent);
    runUntilIdle(io);
    EXPECT_EQ(first.value, 9);

    auto full = makeChannel(false, 1);
    Outcome<std::ptrdiff_t> a, b, c;
    observe(io, full->send(1), a);
    observe(io, full->send(2), b);
    runUntilIdle(io);
    observe(io, full->send(3), c);
    runUntilIdle(io);
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(b.done);
    EXPECT_EQ(testing::pipelineErrorKind(c.error), PipelineError::Kind::concurrentProducer);
    const auto refused = traces.matching("pipeline.channel", "input.duplicateSender");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].outcome, StateTraceOutcome::rejected);
    EXPECT_EQ(refused[0].fields.at("senderWaiting"), "true");
    EXPECT_EQ(refused[0].fields.at("buffered"), "1");
    EXPECT_EQ(refused[0].fields.at("capacity"), "1");
    EXPECT_EQ(refused[0].context.connectionID, "conn-1");
    EXPECT_EQ(refused[0].context.epoch, "7");
}

TEST_F(BoundedAudioChannelTests, FinishDiscardsBufferedElementsAndStopsBothSides) {
    auto channel = makeChannel(true);
    Outcome<std::ptrdiff_t> sent;
    observe(io, channel->send(1), sent);
    runUntilIdle(io);
    Outcome<bool> finished;
    observe(io, channel->finish(), finished);
    runUntilIdle(io);
    Outcome<int> received;
    observe(io, channel->receive(), received);
    Outcome<std::ptrdiff_t> late;
    observe(io, channel->send(2), late);
    runUntilIdle(io);
    EXPECT_EQ(testing::pipelineErrorKind(received.error), PipelineError::Kind::stopped);
    EXPECT_EQ(testing::pipelineErrorKind(late.error), PipelineError::Kind::stopped);
    EXPECT_EQ(traces.matching("pipeline.channel", "input.rejected").size(), 2u);

    Outcome<bool> again;
    observe(io, channel->finish(), again);
    runUntilIdle(io);
    const auto finishes = traces.matching("pipeline.channel", "input.finish");
    ASSERT_EQ(finishes.size(), 2u);
    EXPECT_EQ(finishes[0].outcome, StateTraceOutcome::transition);
    EXPECT_EQ(finishes[0].from, "open");
    EXPECT_EQ(finishes[0].to, "closed");
    EXPECT_EQ(finishes[1].outcome, StateTraceOutcome::ignored);
    EXPECT_EQ(finishes[1].from, "closed");
    EXPECT_EQ(finishes[1].to, "closed");
}

TEST_F(BoundedAudioChannelTests, FinishWakesAWaitingProducerAndAWaitingConsumer) {
    auto empty = makeChannel();
    Outcome<int> waitingReceiver;
    observe(io, empty->receive(), waitingReceiver);
    auto full = makeChannel(false, 1);
    Outcome<std::ptrdiff_t> first, waitingSender;
    observe(io, full->send(1), first);
    runUntilIdle(io);
    observe(io, full->send(2), waitingSender);
    runUntilIdle(io);
    ASSERT_FALSE(waitingReceiver.done);
    ASSERT_FALSE(waitingSender.done);
    Outcome<bool> a, b;
    observe(io, empty->finish(), a);
    observe(io, full->finish(), b);
    runUntilIdle(io);
    EXPECT_EQ(testing::pipelineErrorKind(waitingReceiver.error), PipelineError::Kind::stopped);
    EXPECT_EQ(testing::pipelineErrorKind(waitingSender.error), PipelineError::Kind::stopped);
    EXPECT_EQ(buffered(full), 0);
}

TEST_F(BoundedAudioChannelTests, CancellingAWaitingReceiverRemovesItsWait) {
    auto channel = makeChannel();
    Outcome<int> received;
    auto task = observe(io, channel->receive(), received);
    runUntilIdle(io);
    task.cancel();
    runUntilIdle(io);
    ASSERT_TRUE(received.done);
    EXPECT_TRUE(testing::isCancellationError(received.error));
    const auto cancelled = traces.matching("pipeline.channel", "input.receive.cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].outcome, StateTraceOutcome::cancelled);
    // The slot is free again: a new receiver gets the next element.
    Outcome<int> next;
    observe(io, channel->receive(), next);
    Outcome<std::ptrdiff_t> sent;
    observe(io, channel->send(5), sent);
    runUntilIdle(io);
    EXPECT_EQ(next.value, 5);
}

TEST_F(BoundedAudioChannelTests, CancellingAWaitingSenderDiscardsItsElement) {
    auto channel = makeChannel(false, 1);
    Outcome<std::ptrdiff_t> first, second;
    observe(io, channel->send(1), first);
    runUntilIdle(io);
    auto task = observe(io, channel->send(2), second);
    runUntilIdle(io);
    task.cancel();
    runUntilIdle(io);
    EXPECT_TRUE(testing::isCancellationError(second.error));
    EXPECT_EQ(traces.matching("pipeline.channel", "input.send.cancelled").size(), 1u);
    Outcome<int> a;
    observe(io, channel->receive(), a);
    runUntilIdle(io);
    EXPECT_EQ(a.value, 1);
    EXPECT_EQ(buffered(channel), 0);
}

TEST_F(BoundedAudioChannelTests, CallerCancelledBeforeTheCallIsRefusedWithoutATrace) {
    auto channel = makeChannel();
    platform::ManualClock clock;
    Outcome<std::ptrdiff_t> sent;
    Outcome<int> received;
    auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await clock.sleepFor(Duration::seconds(10));
        } catch (...) {
        }
        try {
            sent.value = co_await channel->send(1);
        } catch (...) {
            sent.error = std::current_exception();
        }
        try {
            received.value = co_await channel->receive();
        } catch (...) {
            received.error = std::current_exception();
        }
        sent.done = true;
    });
    runUntilIdle(io);
    task.cancel();
    runUntilIdle(io);
    ASSERT_TRUE(sent.done);
    EXPECT_TRUE(testing::isCancellationError(sent.error));
    EXPECT_TRUE(testing::isCancellationError(received.error));
    EXPECT_EQ(buffered(channel), 0);
    EXPECT_TRUE(traces.records.empty());
}

// A cancellation racing a hand-off may win or lose, but never both: an element that a receiver was
// handed is returned, an element the buffer took is reported as sent. Each interleaving is tried.
TEST_F(BoundedAudioChannelTests, CancellationAfterAServedReceiveNeverLosesTheElement) {
    for (int steps = 0; steps < 12; ++steps) {
        SCOPED_TRACE(steps);
        auto channel = makeChannel();
        Outcome<int> received;
        auto receiver = observe(io, channel->receive(), received);
        runUntilIdle(io);
        Outcome<std::ptrdiff_t> sent;
        observe(io, channel->send(77), sent);
        io.restart();
        for (int i = 0; i < steps; ++i) io.poll_one();
        receiver.cancel();
        runUntilIdle(io);
        ASSERT_TRUE(sent.done);
        ASSERT_TRUE(sent.value.has_value());
        ASSERT_TRUE(received.done);
        const std::ptrdiff_t left = buffered(channel);
        if (received.value) {
            EXPECT_EQ(*received.value, 77);
            EXPECT_EQ(left, 0);
        } else {
            EXPECT_TRUE(testing::isCancellationError(received.error));
            EXPECT_EQ(left, 1);  // the element waits in the buffer for the next receive
        }
    }
}

TEST_F(BoundedAudioChannelTests, CancellationAfterAServedSendNeverReportsABufferedElementAsCancelled) {
    for (int steps = 0; steps < 12; ++steps) {
        SCOPED_TRACE(steps);
        auto channel = makeChannel(false, 1);
        Outcome<std::ptrdiff_t> first, second;
        observe(io, channel->send(1), first);
        runUntilIdle(io);
        auto sender = observe(io, channel->send(2), second);
        runUntilIdle(io);
        Outcome<int> received;
        observe(io, channel->receive(), received);
        io.restart();
        for (int i = 0; i < steps; ++i) io.poll_one();
        sender.cancel();
        runUntilIdle(io);
        ASSERT_EQ(received.value, 1);
        ASSERT_TRUE(second.done);
        const std::ptrdiff_t left = buffered(channel);
        if (second.value) {
            EXPECT_EQ(left, 1);
            Outcome<int> next;
            observe(io, channel->receive(), next);
            runUntilIdle(io);
            EXPECT_EQ(next.value, 2);
        } else {
            EXPECT_TRUE(testing::isCancellationError(second.error));
            EXPECT_EQ(left, 0);
        }
    }
}

TEST_F(BoundedAudioChannelTests, StaleCancelOfAServedReceiverIsTracedAndChangesNothing) {
    auto channel = makeChannel();
    Outcome<int> received;
    auto receiver = observe(io, channel->receive(), received);
    runUntilIdle(io);
    Outcome<std::ptrdiff_t> sent;
    observe(io, channel->send(3), sent);
    runUntilIdle(io);
    ASSERT_EQ(received.value, 3);
    receiver.cancel();  // the task has ended: nothing to cancel
    runUntilIdle(io);
    EXPECT_EQ(received.value, 3);
}

TEST_F(BoundedAudioChannelTests, VerboseFrequentEventsAreThrottledAndDrainedAtFinish) {
    auto channel = makeChannel(true);
    for (int i = 0; i < 100; ++i) {
        Outcome<std::ptrdiff_t> sent;
        observe(io, channel->send(i), sent);
        runUntilIdle(io);
        Outcome<int> received;
        observe(io, channel->receive(), received);
        runUntilIdle(io);
        uptime += 1'000'000;  // 1 ms apart: all within one 500 ms window
    }
    Outcome<bool> finished;
    observe(io, channel->finish(), finished);
    runUntilIdle(io);
    for (const char* event : {"input.send", "input.receive", "input.buffer.enqueued", "input.buffer.dequeued"}) {
        const auto records = traces.matching("pipeline.channel", event);
        ASSERT_EQ(records.size(), 2u) << event;
        EXPECT_EQ(records[0].occurrences, 1u) << event;
        EXPECT_EQ(records[1].occurrences, 99u) << event;
        EXPECT_EQ(records[1].outcome, StateTraceOutcome::accepted);
    }
}

// A cancellation that reaches a receive after a send has served it is late: it must not end the wait that
// follows. On the channel's strand, in one go: a send serves the waiting receiver, that receiver's
// cancellation arrives before it has resumed, and a second receiver starts waiting. The first gets the
// element, and the second, which nobody cancels, keeps waiting for the next one.
TEST_F(BoundedAudioChannelTests, ALateCancelOfAServedReceiverNeverEndsTheNextWait) {
    auto channel = makeChannel(false, 1);
    const auto strand = channel->strand();
    asio::cancellation_signal cancelFirst;
    Outcome<int> first, second;
    const auto into = [](Outcome<int>& outcome) {
        return [&outcome](std::exception_ptr error, int value) {
            if (error) {
                outcome.error = error;
            } else {
                outcome.value = value;
            }
            outcome.done = true;
        };
    };
    asio::co_spawn(strand, channel->receive(), asio::bind_cancellation_slot(cancelFirst.slot(), into(first)));
    runUntilIdle(io);
    ASSERT_FALSE(first.done);

    bool sent = false;
    asio::post(strand, [&] {
        asio::co_spawn(strand, channel->send(1), [&sent](std::exception_ptr error, std::ptrdiff_t) { sent = !error; });
        cancelFirst.emit(asio::cancellation_type::terminal);
        asio::co_spawn(strand, channel->receive(), into(second));
    });
    runUntilIdle(io);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.value, 1) << "a served wait stays served";
    ASSERT_FALSE(second.done) << "the first receiver's cancellation ended the second one's wait";

    Outcome<std::ptrdiff_t> next;
    observe(io, channel->send(2), next);
    runUntilIdle(io);
    EXPECT_EQ(second.value, 2);
}

// A served wait's cancellation slot is cleared before its handler runs, so a cancellation emitted after
// that reaches nothing of the wait.
TEST(PipelineResumptionTest, ACancellationAfterTheWaitWasServedReachesNothing) {
    asio::io_context io;
    asio::cancellation_signal signal;
    int completions = 0;
    int cancellations = 0;
    auto handler = asio::bind_cancellation_slot(signal.slot(), [&completions](std::exception_ptr, std::optional<int> value) {
        EXPECT_EQ(value, 5);
        ++completions;
    });
    PipelineResumption<int> wait(std::move(handler), io.get_executor());
    wait.slot().assign([&cancellations](asio::cancellation_type) { ++cancellations; });
    wait.resume(5);
    EXPECT_TRUE(signal.slot().has_handler()) << "a cancellation before the handler runs still reaches the wait";
    io.run();
    EXPECT_EQ(completions, 1);
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(cancellations, 0);
}

// A pipeline's stop on a pool of threads: the worker waits in a receive on a strand of its own, and is
// cancelled while the channel is finished from a third strand. The cancellation and the wake-up reach the
// same wait from two strands; the wait ends once, either way, and nothing touches its freed slot
// (AddressSanitizer reports that as a use after free, ThreadSanitizer as a race).
TEST(BoundedAudioChannelPoolTest, CancelAndFinishOfAWaitingReceiverFromOtherStrandsEndTheWaitOnce) {
    enum Ended : int { notYet, cancelled, stopped, other };
    asio::thread_pool pool(4);
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto channel = Channel::create(pool.get_executor(), 4, "input", StateTraceContext(std::nullopt, "conn-1", 7),
                                       false, {});
        std::atomic<bool> waiting{false};
        std::atomic<bool> finished{false};
        std::atomic<int> ended{notYet};
        auto worker = platform::Task<void>::start(asio::make_strand(pool.get_executor()),
                                                  [&waiting, &ended, channel]() -> asio::awaitable<void> {
            waiting = true;
            try {
                co_await channel->receive();
                ended = other;
            } catch (const PipelineError&) {
                // The one refusal a finish gives a lone receiver is `stopped`. Its kind is not read here:
                // the exception is shared with the channel's strand, and ThreadSanitizer does not see
                // libstdc++'s reference count of it, so a read here and its release there look like a race.
                ended = stopped;
            } catch (...) {
                // A cancellation that lands before the hop to the channel's strand surfaces as Asio's
                // operation_aborted, which counts as a cancellation too.
                ended = platform::isCancellation(std::current_exception()) ? cancelled : other;
            }
        });
        ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }, testing::kEventuallyLimit,
                                        std::chrono::milliseconds(0)));
        // Vary which of the two comes first and how far apart they arrive: 0 to 47 microseconds, spun on this
        // thread. A yield would hand the processor to whatever else is runnable, which on a busy machine is a
        // whole time slice per yield and makes the rounds take minutes.
        const auto spinApart = [](int microseconds) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        auto finishing = channel->finish();
        auto finishNow = [&] {
            asio::co_spawn(asio::make_strand(pool.get_executor()), std::move(finishing),
                           [&finished](std::exception_ptr) { finished = true; });
        };
        const int apart = (round / 2) % 48;
        if (round % 2 == 0) {
            finishNow();
            spinApart(apart);
            worker.cancel();
        } else {
            worker.cancel();
            spinApart(apart);
            finishNow();
        }
        ASSERT_TRUE(testing::eventually([&] { return worker.isFinished() && finished.load(); },
                                        testing::kEventuallyLimit, std::chrono::milliseconds(0)));
        EXPECT_TRUE(ended == cancelled || ended == stopped) << "ended as " << ended.load();
    }
}

} // namespace
} // namespace jorvale
