#pragma once
// A Clock for tests: time stands still until the test moves it.
//
// 1. now() starts at the given instant and changes only through advance()/advanceTo().
// 2. A sleep suspends until the clock reaches its deadline; advancing wakes every sleeper whose deadline
//    has been reached, earliest deadline first (equal deadlines in the order they began). The wake-up is
//    posted to the sleeper's executor, so the test runs its io_context afterwards to see it.
// 3. A sleep adds no outstanding work of its own, but a coroutine started with co_spawn (or Task) counts
//    as work until it ends, so io_context::run() would block while it sleeps here: tests drive the
//    io_context with poll() / run_one() (after restart()) between advances.
// 4. Cancelling a sleeper wakes it with CancellationError and removes its deadline.
// 5. Thread-safe: tests may advance from any thread. Moving time backwards is refused.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/detail/AsyncWaiter.h"

namespace jorvale::platform {

class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant::fromOrigin(Duration::seconds(1'000)));
    ~ManualClock() override;

    Instant now() const override;
    asio::awaitable<void> sleepUntil(Instant deadline) override;

    // Moves time forward and wakes the sleepers that are due. advance() with a negative duration and
    // advanceTo() with an earlier instant throw std::invalid_argument.
    void advance(Duration duration);
    void advanceTo(Instant instant);

    // Number of coroutines asleep on this clock, and the earliest deadline among them.
    std::size_t sleeperCount() const;
    std::optional<Instant> nextDeadline() const;

private:
    struct Key {
        Instant deadline;
        std::uint64_t sequence = 0;
        auto operator<=>(const Key&) const = default;
    };

    void addSleeper(Instant deadline, detail::AsyncWaiter waiter);
    void cancelSleeper(Key key);

    mutable std::mutex mutex_;
    Instant now_;
    std::uint64_t nextSequence_ = 0;
    std::map<Key, detail::AsyncWaiter> sleepers_;
};

} // namespace jorvale::platform
