/*
 * A clock that moves only when told to, with coroutines sleeping on it. sleepUntil() parks a
 * waiter in sleepers_, a map ordered by deadline; advance(), cancellation or the destructor takes
 * it out and completes it. Removal happens under the mutex and completion after it, so each waiter
 * is completed once and resumed code may call the clock again.
 */
#include "Platform/Foundation/ManualClock.h"

#include <stdexcept>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale::platform {

ManualClock::ManualClock(Instant start) : now_(start) {}

ManualClock::~ManualClock() {
    // Sleepers still waiting would never wake; end them as cancelled instead of leaking their frames.
    std::map<Key, detail::AsyncWaiter> sleepers;
    {
        std::lock_guard lock(mutex_);
        sleepers.swap(sleepers_);
    }
    for (auto& [key, waiter] : sleepers) waiter.complete(std::make_exception_ptr(CancellationError()));
}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

asio::awaitable<void> ManualClock::sleepUntil(Instant deadline) {
    if (co_await isCancelled()) throw CancellationError();
    // A deadline already reached returns without suspending.
    if (deadline <= now()) co_return;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto initiation = [this, deadline, executor](auto handler) {
        addSleeper(deadline, detail::AsyncWaiter(std::move(handler), executor, false));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
}

void ManualClock::addSleeper(Instant deadline, detail::AsyncWaiter waiter) {
    // Fetched now because the waiter is moved into the map below.
    asio::cancellation_slot slot = waiter.slot();
    Key key;
    {
        std::unique_lock lock(mutex_);
        // Time may have advanced since sleepUntil() compared the deadline, and a sleeper added now
        // would have missed that wake-up.
        if (deadline <= now_) {
            lock.unlock();
            waiter.complete(nullptr);
            return;
        }
        // The sequence number keeps keys distinct, so several sleepers can share one deadline.
        key = Key{deadline, nextSequence_++};
        sleepers_.emplace(key, std::move(waiter));
    }
    if (slot.is_connected()) {
        slot.assign([this, key](asio::cancellation_type) { cancelSleeper(key); });
    }
}

void ManualClock::cancelSleeper(Key key) {
    detail::AsyncWaiter waiter;
    {
        std::lock_guard lock(mutex_);
        auto it = sleepers_.find(key);
        // advance() or the destructor took the waiter first and completes it, so a late
        // cancellation does nothing.
        if (it == sleepers_.end()) return;
        waiter = std::move(it->second);
        sleepers_.erase(it);
    }
    waiter.complete(std::make_exception_ptr(CancellationError()));
}

void ManualClock::advance(Duration duration) {
    if (duration < Duration::zero()) throw std::invalid_argument("ManualClock: time cannot move backwards");
    std::vector<detail::AsyncWaiter> due;
    {
        std::lock_guard lock(mutex_);
        now_ += duration;
        // The largest sequence number makes the range include all sleepers due exactly now: at
        // time 5, deadlines 3 and 5 wake while 7 stays.
        auto end = sleepers_.upper_bound(Key{now_, UINT64_MAX});
        for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
        sleepers_.erase(sleepers_.begin(), end);
    }
    for (auto& waiter : due) waiter.complete(nullptr);
}

void ManualClock::advanceTo(Instant instant) {
    Duration by;
    {
        std::lock_guard lock(mutex_);
        if (instant < now_) throw std::invalid_argument("ManualClock: time cannot move backwards");
        by = instant - now_;
    }
    // advance() takes the mutex itself, so the lock above has to be released first.
    advance(by);
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

std::optional<Instant> ManualClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return std::nullopt;
    // The map is ordered by deadline, so its first key holds the earliest.
    return sleepers_.begin()->first.deadline;
}

} // namespace jorvale::platform
