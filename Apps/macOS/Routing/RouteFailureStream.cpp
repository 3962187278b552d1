/*
 * Hands failure texts from a feed to one awaiting consumer through a shared, mutex-guarded state.
 * yield() and finish() change that state and wake the stored waiter; the wake carries no text, so
 * next() loops and reads the state again. Either half may go first, since both share ownership of
 * the state.
 */
#include "Apps/macOS/Routing/RouteFailureStream.h"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

namespace detail {
// Call with the lock held; it returns with the lock released. The waiter is taken out first, so it
// is completed once and outside the mutex.
void RouteFailureStreamState::wakeLocked(std::unique_lock<std::mutex>& lock) {
    auto waiting = std::move(waiter);
    waiter = {};
    lock.unlock();
    if (waiting) waiting.complete(nullptr);
}
} // namespace detail

void RouteFailureFeed::yield(std::string text) const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    // Replaces an unread text: after "a" and then "b" with no reader, next() gives "b".
    state_->value = std::move(text);
    state_->wakeLocked(lock);
}

void RouteFailureFeed::finish() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->finished = true;
    state_->wakeLocked(lock);
}

std::pair<RouteFailureStream, RouteFailureFeed> RouteFailureStream::make(std::function<void()> gone) {
    auto state = std::make_shared<detail::RouteFailureStreamState>();
    return {RouteFailureStream(state, std::move(gone)), RouteFailureFeed(state)};
}

RouteFailureStream& RouteFailureStream::operator=(RouteFailureStream&& other) noexcept {
    if (this != &other) {
        // Runs the replaced stream's callback before its members are overwritten.
        release();
        state_ = std::move(other.state_);
        gone_ = std::move(other.gone_);
    }
    return *this;
}

RouteFailureStream::~RouteFailureStream() { release(); }

void RouteFailureStream::release() noexcept {
    if (state_ && gone_) {
        // Moved out before the call, so a second release() finds nothing to run. Exceptions stop
        // here because this function is noexcept and the destructor uses it.
        auto gone = std::move(gone_);
        gone_ = nullptr;
        try {
            gone();
        } catch (...) {
        }
    }
    state_.reset();
}

asio::awaitable<std::optional<std::string>> RouteFailureStream::next() {
    // This copy keeps the state alive while the coroutine is suspended, even if the stream lets go
    // of it.
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->value) {
                auto text = std::move(state->value);
                state->value.reset();
                co_return text;
            }
            if (state->finished) co_return std::nullopt;
        }
        // Tested after the buffer, so a text already waiting is still delivered to a cancelled
        // caller.
        if (co_await platform::isCancelled()) throw platform::CancellationError();
        asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto initiation = [state, executor](auto handler) {
            platform::detail::AsyncWaiter waiter(std::move(handler), executor, true);
            asio::cancellation_slot slot = waiter.slot();
            std::unique_lock lock(state->mutex);
            // A text or the end may have arrived since the check above released the mutex.
            // Completing at once sends the loop round to read it; storing the waiter would miss
            // that wake.
            if (state->value || state->finished) {
                lock.unlock();
                waiter.complete(nullptr);
                return;
            }
            const std::uint64_t id = ++state->waiterID;
            state->waiter = std::move(waiter);
            lock.unlock();
            if (slot.is_connected()) {
                slot.assign([state, id](asio::cancellation_type) {
                    std::unique_lock inner(state->mutex);
                    // A late cancellation must not take a newer waiter: one issued for id 1 does
                    // nothing once id 2 is stored.
                    if (state->waiterID != id || !state->waiter) return;
                    auto cancelled = std::move(state->waiter);
                    state->waiter = {};
                    inner.unlock();
                    cancelled.complete(std::make_exception_ptr(platform::CancellationError()));
                });
            }
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                             asio::use_awaitable);
    }
}

} // namespace jorvale
