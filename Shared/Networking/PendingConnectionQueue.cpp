/*
 * Hands connections from the threads that offer them to the coroutine that awaits them. The items,
 * the ended flag, the error and the parked waiter share one mutex. offer() and finish() change
 * that state under the lock, take the waiter out and complete it after unlocking. The wake-up
 * carries no data: next() looks at the state again and takes an item, reports the end or parks
 * once more through waitForChange().
 */
#include "Shared/Networking/PendingConnectionQueue.h"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

// The ended check comes first, so a queue that is both full and ended answers ended.
PendingConnectionQueue::Offer PendingConnectionQueue::offer(Item connection) {
    platform::detail::AsyncWaiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return Offer::ended;
        if (items_.size() >= capacity_) return Offer::full;
        items_.push_back(std::move(connection));
        waiter = std::move(waiter_);
    }
    // Completed outside the lock, because the woken coroutine goes on to lock the same mutex.
    waiter.complete(nullptr);
    return Offer::queued;
}

void PendingConnectionQueue::finish(std::exception_ptr error) {
    platform::detail::AsyncWaiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        error_ = std::move(error);
        waiter = std::move(waiter_);
    }
    waiter.complete(nullptr);
}

bool PendingConnectionQueue::isEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// Neither ends the queue nor wakes the waiter; a next() that was woken for a drained item finds
// nothing and waits again.
std::vector<PendingConnectionQueue::Item> PendingConnectionQueue::drain() {
    std::lock_guard lock(mutex_);
    std::vector<Item> left(items_.begin(), items_.end());
    items_.clear();
    return left;
}

void PendingConnectionQueue::setCancellationHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    cancellationHook_ = std::move(hook);
}

asio::awaitable<std::optional<PendingConnectionQueue::Item>> PendingConnectionQueue::next() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) {
                Item item = std::move(items_.front());
                items_.pop_front();
                co_return item;
            }
            // Reached only with no items left, so queued connections come out before the end.
            // error_ stays set, so a later call throws it again.
            if (ended_) {
                if (error_) std::rethrow_exception(error_);
                co_return std::nullopt;
            }
        }
        co_await waitForChange();
    }
}

asio::awaitable<void> PendingConnectionQueue::waitForChange() {
    auto self = shared_from_this();
    // A cancellation that reached the caller while it was not suspended here has no slot to wake.
    if (co_await platform::isCancelled()) {
        // The hook is copied and run unlocked, so it may call finish() or offer(). next() leaves
        // its loop only with an item or an end, so the hook has to bring about one of them.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = cancellationHook_;
        }
        if (hook) {
            hook();
        } else {
            finish(std::make_exception_ptr(platform::CancellationError()));
        }
        co_return;
    }
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto initiation = [self, executor](auto handler) {
        platform::detail::AsyncWaiter waiter(std::move(handler), executor, true);
        // Fetched before the waiter is moved into the queue below.
        asio::cancellation_slot slot = waiter.slot();
        {
            std::unique_lock lock(self->mutex_);
            // An offer or end may have arrived after next() released the lock, when no waiter was
            // stored to wake. Checking and storing under one lock closes that gap.
            if (self->ended_ || !self->items_.empty()) {
                lock.unlock();
                waiter.complete(nullptr);
                return;
            }
            self->waiter_ = std::move(waiter);
        }
        if (slot.is_connected()) {
            slot.assign([self](asio::cancellation_type) {
                std::function<void()> hook;
                {
                    std::lock_guard lock(self->mutex_);
                    hook = self->cancellationHook_;
                }
                if (hook) {
                    hook();
                } else {
                    // finish() takes the parked waiter and completes it, so next() resumes and
                    // throws this error from error_.
                    self->finish(std::make_exception_ptr(platform::CancellationError()));
                }
            });
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
}

} // namespace jorvale
