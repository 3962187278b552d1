#pragma once
// AsyncStream<T>: an asynchronous stream of values with a producing end (Continuation) and one consumer.
//
// 1. make(bufferLimit) returns the stream and its continuation. The buffer keeps at most `bufferLimit`
//    elements (0 means no limit); when it is full, a new element replaces the oldest one, so a buffer of
//    one always holds the newest element. yield() never waits for the consumer.
// 2. The continuation may be copied and used from any thread. yield() after finish() (or after the
//    consumer is gone) drops the element and answers false.
// 3. next() is awaited by one consumer at a time, on any executor: it answers the oldest buffered
//    element, waits for one when none is buffered, and answers nothing once the stream has finished and
//    its buffer is empty. A cancelled next() ends with CancellationError and leaves the buffer as it was.
// 4. The termination handler (setOnTermination) runs exactly once, on the thread that ends the stream:
//    the first finish(), or the destruction of the consumer half, whichever comes first. It must not
//    touch the stream itself; it typically posts the removal of a subscription to its owner's executor.
// 5. A default-constructed stream has ended: next() answers nothing at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/detail/AsyncWaiter.h"

namespace jorvale::platform {

namespace detail {
template <typename T>
struct AsyncStreamState {
    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t limit = 0;
    bool finished = false;
    AsyncWaiter waiter;
    std::uint64_t waiterID = 0;
    std::function<void()> onTermination;

    // Wakes the waiting consumer; unlocks.
    void wake(std::unique_lock<std::mutex>& lock) {
        AsyncWaiter waiting = std::move(waiter);
        waiter = {};
        lock.unlock();
        if (waiting) waiting.complete(nullptr);
    }

    // Marks the stream ended, runs the termination handler once; unlocks.
    void terminate(std::unique_lock<std::mutex>& lock) {
        std::function<void()> handler;
        if (!finished) {
            finished = true;
            handler = std::move(onTermination);
            onTermination = nullptr;
        }
        wake(lock);
        if (handler) handler();
    }
};
} // namespace detail

template <typename T>
class AsyncStream {
public:
    class Continuation {
    public:
        Continuation() = default;

        // Buffers the element for the consumer; false when the stream has ended.
        bool yield(T value) const {
            if (!state_) return false;
            std::unique_lock lock(state_->mutex);
            if (state_->finished) return false;
            if (state_->limit != 0 && state_->buffer.size() >= state_->limit) state_->buffer.pop_front();
            state_->buffer.push_back(std::move(value));
            state_->wake(lock);
            return true;
        }

        // Ends the stream; the consumer still reads what is buffered.
        void finish() const {
            if (!state_) return;
            std::unique_lock lock(state_->mutex);
            state_->terminate(lock);
        }

        // Runs once when the stream ends (see 4 above); replaces an earlier handler. Runs at once when the
        // stream has already ended.
        void setOnTermination(std::function<void()> handler) const {
            if (!state_) return;
            std::unique_lock lock(state_->mutex);
            if (state_->finished) {
                lock.unlock();
                if (handler) handler();
                return;
            }
            state_->onTermination = std::move(handler);
        }

        bool isFinished() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->finished;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<detail::AsyncStreamState<T>> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::AsyncStreamState<T>> state_;
    };

    static std::pair<AsyncStream, Continuation> make(std::size_t bufferLimit = 0) {
        auto state = std::make_shared<detail::AsyncStreamState<T>>();
        state->limit = bufferLimit;
        return {AsyncStream(state), Continuation(state)};
    }

    // A stream that has already ended.
    static AsyncStream finished() { return AsyncStream(); }

    AsyncStream() = default;
    AsyncStream(AsyncStream&& other) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { release(); }

    // The next element, or nothing once the stream has ended and nothing is buffered.
    asio::awaitable<std::optional<T>> next() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->buffer.empty()) {
                    std::optional<T> value(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                    co_return value;
                }
                if (state->finished) co_return std::nullopt;
            }
            if (co_await isCancelled()) throw CancellationError();
            asio::any_io_executor executor = co_await asio::this_coro::executor;
            auto initiation = [state, executor](auto handler) {
                detail::AsyncWaiter waiter(std::move(handler), executor, true);
                asio::cancellation_slot slot = waiter.slot();
                std::unique_lock lock(state->mutex);
                if (!state->buffer.empty() || state->finished) {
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
                        if (state->waiterID != id || !state->waiter) return;
                        detail::AsyncWaiter cancelled = std::move(state->waiter);
                        state->waiter = {};
                        inner.unlock();
                        cancelled.complete(std::make_exception_ptr(CancellationError()));
                    });
                }
            };
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
                std::move(initiation), asio::use_awaitable);
        }
    }

    // Elements buffered now (for tests and diagnostics).
    std::size_t bufferedCount() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

private:
    explicit AsyncStream(std::shared_ptr<detail::AsyncStreamState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        state->buffer.clear();
        state->terminate(lock);
    }

    std::shared_ptr<detail::AsyncStreamState<T>> state_;
};

} // namespace jorvale::platform
