#pragma once
// Task<T>: a coroutine started on an executor, with a handle to cancel it and await its result.
//
// 1. Task<T>::start(executor, body) starts `body` (an asio::awaitable<T>, or a callable returning one,
//    kept alive for the task's lifetime) on `executor`. The executor must run one handler at a time: a
//    strand, or an io_context run by one thread. The task starts fresh: it is never a child of the
//    caller's cancellation (the platform's "detached" start), and it holds no reference to the caller.
// 2. Dropping every handle does not cancel the task; it runs to its end.
// 3. cancel() may be called from any thread, any number of times. It reaches the sleep, timer, channel or
//    socket wait the task is suspended in (through Asio cancellation slots) and checkCancellation().
//    A task cancelled before it began never runs its body. A cancelled task ends with CancellationError
//    unless its body finished or failed some other way first; an operation_aborted error after the cancel
//    is reported as CancellationError, never as an ordinary failure.
// 4. value() may be awaited by any number of awaiters at once, from any executor; each gets a copy of
//    the result or the task's exception. value() waits for the end even if the awaiter is cancelled
//    (as the platform's task value does); cancellableValue() instead ends the awaiter's wait with
//    CancellationError while the task runs on. An awaiter's wait counts as outstanding work on its
//    executor.
// 5. Inside the task an ordinary co_await does not throw on cancellation; cancellation is cooperative.
//
// T must be copy-constructible (or void).
//
// Compiler faults to keep in mind in every coroutine (GCC 12): an aggregate or lambda temporary built
// inside a co_await expression is destroyed twice, and a co_await inside either arm of ?: can resume
// wrongly. Build such objects as named locals before the co_await, and use if/else instead of ?:.

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/detail/AsyncWaiter.h"

namespace jorvale::platform {

template <typename T = void>
class Task;

namespace detail {

template <typename T>
struct TaskValueStore {
    std::optional<T> value;
    bool has() const { return value.has_value(); }
};
template <>
struct TaskValueStore<void> {
    bool done = false;
    bool has() const { return done; }
};

template <typename T>
class TaskState : public std::enable_shared_from_this<TaskState<T>> {
public:
    explicit TaskState(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    const asio::any_io_executor& executor() const { return executor_; }
    asio::cancellation_slot slot() { return signal_.slot(); }

    bool cancelRequested() const { return cancelRequested_.load(std::memory_order_acquire); }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    void requestCancel() {
        if (cancelRequested_.exchange(true, std::memory_order_acq_rel)) return;
        // The signal belongs to the task's executor; emitting there cannot race the body.
        asio::post(executor_, [self = this->shared_from_this()] {
            {
                std::lock_guard lock(self->mutex_);
                if (self->finished_) return;
            }
            self->signal_.emit(asio::cancellation_type::terminal);
        });
    }

    template <typename... V>
    void finishWithValue(V&&... value) {
        std::list<Entry> waiters;
        {
            std::lock_guard lock(mutex_);
            if constexpr (std::is_void_v<T>) {
                store_.done = true;
            } else {
                store_.value.emplace(std::forward<V>(value)...);
            }
            finished_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w.waiter.complete(nullptr);
    }

    void finishWithError(std::exception_ptr error) {
        std::list<Entry> waiters;
        {
            std::lock_guard lock(mutex_);
            error_ = error;
            finished_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w.waiter.complete(error);
    }

    // Copies the result out; only valid once finished without error.
    auto result() const {
        std::lock_guard lock(mutex_);
        if constexpr (!std::is_void_v<T>) return T(*store_.value);
    }

    template <typename Handler>
    void addWaiter(Handler&& handler, bool cancellable) {
        AsyncWaiter waiter(std::forward<Handler>(handler), executor_, true);
        std::unique_lock lock(mutex_);
        if (finished_) {
            std::exception_ptr error = error_;
            lock.unlock();
            waiter.complete(error);
            return;
        }
        std::uint64_t id = nextWaiterID_++;
        asio::cancellation_slot slot = waiter.slot();
        waiters_.push_back(Entry{id, std::move(waiter)});
        lock.unlock();
        if (cancellable && slot.is_connected()) {
            slot.assign([self = this->shared_from_this(), id](asio::cancellation_type) { self->dropWaiter(id); });
        }
    }

private:
    struct Entry {
        std::uint64_t id;
        AsyncWaiter waiter;
    };

    void dropWaiter(std::uint64_t id) {
        AsyncWaiter waiter;
        {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                    waiter = std::move(it->waiter);
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (waiter) waiter.complete(std::make_exception_ptr(CancellationError()));
    }

    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    std::atomic<bool> cancelRequested_{false};
    mutable std::mutex mutex_;
    bool finished_ = false;
    TaskValueStore<T> store_;
    std::exception_ptr error_;
    std::uint64_t nextWaiterID_ = 0;
    std::list<Entry> waiters_;
};

template <typename T, typename F>
asio::awaitable<void> runTask(std::shared_ptr<TaskState<T>> state, F body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        if (state->cancelRequested()) throw CancellationError();
        if constexpr (std::is_void_v<T>) {
            co_await body();
            state->finishWithValue();
        } else {
            state->finishWithValue(co_await body());
        }
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        state->finishWithError(state->cancelRequested() ? asCancellation(error) : error);
    }
}

template <typename T>
struct AwaitableHolder {
    asio::awaitable<T> awaitable;
    asio::awaitable<T> operator()() { return std::move(awaitable); }
};

} // namespace detail

template <typename T>
class Task {
public:
    using ValueType = T;

    // An empty handle: isValid() is false; cancel() does nothing.
    Task() = default;

    template <typename Executor>
    static Task start(const Executor& executor, asio::awaitable<T> body) {
        return startWith(asio::any_io_executor(executor), detail::AwaitableHolder<T>{std::move(body)});
    }

    template <typename Executor, typename F>
        requires std::is_invocable_r_v<asio::awaitable<T>, F&>
    static Task start(const Executor& executor, F&& body) {
        return startWith(asio::any_io_executor(executor), std::decay_t<F>(std::forward<F>(body)));
    }

    bool isValid() const { return state_ != nullptr; }
    bool isFinished() const { return state_ && state_->isFinished(); }
    bool isCancelled() const { return state_ && state_->cancelRequested(); }

    void cancel() const {
        if (state_) state_->requestCancel();
    }

    asio::awaitable<T> value() const { return wait(state_, false); }
    asio::awaitable<T> cancellableValue() const { return wait(state_, true); }

    // Two handles are equal when they refer to the same task.
    bool operator==(const Task& other) const { return state_ == other.state_; }

private:
    using State = detail::TaskState<T>;

    template <typename F>
    static Task startWith(asio::any_io_executor executor, F body) {
        Task task;
        task.state_ = std::make_shared<State>(executor);
        asio::co_spawn(executor, detail::runTask<T>(task.state_, std::move(body)),
                       asio::bind_cancellation_slot(task.state_->slot(), asio::detached));
        return task;
    }

    static asio::awaitable<T> wait(std::shared_ptr<State> state, bool cancellable) {
        if (!state) throw std::logic_error("Task: value() of an empty task handle");
        // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
        auto initiation = [state, cancellable](auto handler) { state->addWaiter(std::move(handler), cancellable); };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                             asio::use_awaitable);
        co_return state->result();
    }

    std::shared_ptr<State> state_;
};

} // namespace jorvale::platform
