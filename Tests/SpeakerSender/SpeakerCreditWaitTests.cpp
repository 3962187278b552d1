// The pump's parked credit wait on a manual clock: its limit, the resumes and their identifiers, cancellation.
#include "Apps/macOS/Audio/SpeakerCreditWait.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "Apps/macOS/Audio/SpeakerSenderValues.h"
#include "Platform/Foundation/ManualClock.h"

namespace jorvale::testing {
namespace {

// Tests park coroutines on one SpeakerCreditWait, then end them by time, by a resume or by
// cancellation, and check which have finished. Everything runs on the test's own thread: handlers
// run only inside pump(), and the clock moves only through advance(). Each helper pumps before it
// returns, so the expectations after it see a settled state without sleeping or locking.
constexpr Duration kLimit = Duration::milliseconds(16);

struct CreditWaitWorld {
    // Declaration order matters: strand is built from io, and wait from both strand and clock.
    asio::io_context io;
    platform::Actor::Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    platform::ManualClock clock;
    std::shared_ptr<SpeakerCreditWait> wait = SpeakerCreditWait::make(strand, clock);

    struct Waiter {
        bool done = false;
        std::exception_ptr error;
        asio::cancellation_signal cancel;
    };

    void pump() {
        // A poll that runs out of work leaves the io_context stopped, and later polls would run
        // nothing without this restart.
        io.restart();
        io.poll();
    }
    std::shared_ptr<Waiter> park(std::uint64_t frames) {
        auto waiter = std::make_shared<Waiter>();
        // The lambda captures nothing and takes its inputs as parameters, which are kept in the
        // coroutine frame; captures would dangle once park() returns and the lambda object is
        // gone.
        auto body = [](std::shared_ptr<SpeakerCreditWait> w, std::uint64_t f, Instant d) -> asio::awaitable<void> {
            co_await w->park(f, d);
        };
        // The deadline is absolute, 16 ms after the clock's present time. The completion handler
        // shares ownership of the waiter, keeping the cancellation signal alive while the
        // coroutine can still use its slot.
        asio::co_spawn(strand, body(wait, frames, clock.now() + kLimit),
                       asio::bind_cancellation_slot(waiter->cancel.slot(), [waiter](std::exception_ptr e) {
                           waiter->error = e;
                           waiter->done = true;
                       }));
        pump();
        return waiter;
    }
    // Runs `call` on the strand, as the owner does.
    template <typename Call>
    void onStrand(Call call) {
        // Callers may capture locals by reference, because the pump below runs the call before
        // this returns.
        asio::post(strand, [this, call] { call(*wait); });
        pump();
    }
    void advance(Duration d) {
        clock.advance(d);
        pump();
    }
};

TEST(SpeakerCreditWaitTest, ParkedWaitEndsAtItsLimit) {
    CreditWaitWorld w;
    auto waiter = w.park(960);
    EXPECT_TRUE(w.wait->parked());
    EXPECT_EQ(w.wait->latestID(), 1u);
    w.advance(Duration::milliseconds(15));
    EXPECT_FALSE(waiter->done);
    w.advance(Duration::milliseconds(1));
    EXPECT_TRUE(waiter->done);
    EXPECT_EQ(waiter->error, nullptr);
    EXPECT_FALSE(w.wait->parked());
}

TEST(SpeakerCreditWaitTest, ResumesOnlyOnceTheFramesFitTheWindow) {
    struct Row {
        const char* name;
        std::uint64_t outstanding;
        bool resumes;
    };
    const std::uint64_t window = SpeakerCreditRoom::kWindowFrames;
    // With 960 frames asked for, window - 959 leaves 959 free, one too few, and window - 960
    // leaves exactly enough. In the last row an unsigned window - outstanding would wrap to a huge
    // room.
    for (const Row& row : {Row{"less room than asked", window - 959, false}, Row{"exactly the room", window - 960, true},
                           Row{"more room", 0, true}, Row{"over-full window", window + 1, false}}) {
        CreditWaitWorld w;
        auto waiter = w.park(960);
        w.onStrand([&](SpeakerCreditWait& c) { c.resumeIfFits(row.outstanding); });
        EXPECT_EQ(waiter->done, row.resumes) << row.name;
        EXPECT_EQ(w.wait->parked(), !row.resumes) << row.name;
        if (row.resumes) {
            EXPECT_EQ(w.clock.sleeperCount(), 0u) << row.name << ": the resume cancels the limit's timer";
        }
        // Ends the wait in the rows that did not resume; in the others nothing is parked and the
        // waiter stays done.
        w.onStrand([](SpeakerCreditWait& c) { c.resume(std::nullopt); });
        EXPECT_TRUE(waiter->done) << row.name;
    }
}

TEST(SpeakerCreditWaitTest, AResumeOfAnEarlierWaitLeavesTheNewerOneParked) {
    CreditWaitWorld w;
    auto first = w.park(960);
    const std::uint64_t firstID = w.wait->latestID();
    w.onStrand([&](SpeakerCreditWait& c) { c.resume(firstID); });
    ASSERT_TRUE(first->done);
    auto second = w.park(960);
    EXPECT_EQ(w.wait->latestID(), firstID + 1);
    // The stale identifier must not match, though the same object now holds a newer wait.
    w.onStrand([&](SpeakerCreditWait& c) { c.resume(firstID); });
    EXPECT_FALSE(second->done);
    EXPECT_TRUE(w.wait->parked());
    w.onStrand([](SpeakerCreditWait& c) { c.resume(std::nullopt); });
    EXPECT_TRUE(second->done);
    EXPECT_EQ(second->error, nullptr);
}

TEST(SpeakerCreditWaitTest, CancellingTheWaiterEndsItsWait) {
    CreditWaitWorld w;
    auto waiter = w.park(960);
    ASSERT_TRUE(w.wait->parked());
    // Emitted on the strand because a cancellation signal is not thread-safe and must not race the
    // coroutine it cancels.
    asio::post(w.strand, [waiter] { waiter->cancel.emit(asio::cancellation_type::terminal); });
    w.pump();
    EXPECT_TRUE(waiter->done);
    EXPECT_FALSE(w.wait->parked());
    EXPECT_EQ(w.clock.sleeperCount(), 0u);
}

TEST(SpeakerCreditWaitTest, ASecondWaiterWhileOneIsParkedIsRefused) {
    CreditWaitWorld w;
    auto first = w.park(960);
    auto second = w.park(480);
    // The refusal arrives as an exception through the completion handler within the same pump,
    // without the clock moving.
    ASSERT_TRUE(second->done);
    ASSERT_NE(second->error, nullptr);
    EXPECT_THROW(std::rethrow_exception(second->error), std::logic_error);
    EXPECT_FALSE(first->done);
    w.onStrand([](SpeakerCreditWait& c) { c.resume(std::nullopt); });
    EXPECT_TRUE(first->done);
}

} // namespace
} // namespace jorvale::testing
