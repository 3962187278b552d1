#pragma once
// The error model of our coroutines, and attempt(): an awaited operation's failure as a value.
//
// 1. Refusals are values. Where "no" is an ordinary answer the caller acts on (a full queue, an unknown
//    raw text, a packet that does not continue the stream, a peer that is not admitted), the result says
//    so: std::optional, bool or a small result enum. Nothing is thrown for it.
// 2. Everything else is an exception, of one of three kinds:
//    a. Cancellation: CancellationError (Asio's operation_aborted after a cancel is translated by Task,
//       Actor::onStrand and asCancellation()). It always has its own branch: it is never shown to the
//       user as a failure, never retried, and never absorbed by a catch-all that carries on as if the
//       work had been done.
//    b. A broken contract: a caller that breaks a documented rule of the callee (a second producer, a
//       start while a run is active, epoch 0) gets the callee's typed error (PipelineError::
//       invalidState, concurrentProducer, …); the callee's state is left as it was.
//    c. A failure of I/O, a device or a peer: NetworkError, CryptoError, DataCorruptedError, MicError
//       (one user-facing message), or a typed error where callers branch on the cause.
// 3. A coroutine may not co_await inside a catch block. Where a failure must be followed by awaited work
//    (a report, a stop, a hand-over), the operation is awaited through attempt(), which turns its end
//    into an Attempt, and the coroutine branches on that outside any handler. Where nothing is awaited
//    after the failure, a plain try/catch stays the clearer form.
// 4. attempt() changes nothing about cancellation: the operation runs in the caller's coroutine, sees
//    its cancellation, and its CancellationError arrives as the Attempt's error (isCancelled() is true).
//    Callers that turn any end of a cancelled wait into CancellationError do so after the attempt.
// 5. (GCC 12: build the attempt as a named local, then co_await it, as for every awaitable whose
//    arguments have non-trivial destructors.)
//
//        auto receiving = platform::attempt(channel->receive());
//        platform::Attempt<Ticket> received = co_await std::move(receiving);
//        if (!received) co_return co_await reportFailure(received.error());

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale::platform {

// The end of one awaited operation: its value, or the exception it ended with.
template <typename T>
class Attempt {
public:
    static Attempt succeeded(T value) { return Attempt(std::move(value)); }
    static Attempt failed(std::exception_ptr error) { return Attempt(std::move(error)); }

    explicit operator bool() const noexcept { return !error_; }
    const std::exception_ptr& error() const noexcept { return error_; }
    // True when the operation ended with a cancellation (CancellationError or Asio's abort).
    bool isCancelled() const noexcept { return error_ && isCancellation(error_); }

    // The value; rethrows the operation's exception when it failed.
    T& value() & {
        rethrowIfFailed();
        return *value_;
    }
    T value() && {
        rethrowIfFailed();
        return std::move(*value_);
    }
    void rethrowIfFailed() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    explicit Attempt(T value) : value_(std::move(value)) {}
    explicit Attempt(std::exception_ptr error) : error_(std::move(error)) {}

    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class Attempt<void> {
public:
    static Attempt succeeded() { return Attempt(nullptr); }
    static Attempt failed(std::exception_ptr error) { return Attempt(std::move(error)); }

    explicit operator bool() const noexcept { return !error_; }
    const std::exception_ptr& error() const noexcept { return error_; }
    bool isCancelled() const noexcept { return error_ && isCancellation(error_); }
    void value() const { rethrowIfFailed(); }
    void rethrowIfFailed() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    explicit Attempt(std::exception_ptr error) : error_(std::move(error)) {}

    std::exception_ptr error_;
};

// Awaits `operation` in the calling coroutine and returns how it ended; never throws what the operation
// threw (only std::bad_alloc from the frame itself).
template <typename T>
asio::awaitable<Attempt<T>> attempt(asio::awaitable<T> operation) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return Attempt<void>::succeeded();
        } else {
            co_return Attempt<T>::succeeded(co_await std::move(operation));
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return Attempt<T>::failed(std::move(error));
}

} // namespace jorvale::platform
