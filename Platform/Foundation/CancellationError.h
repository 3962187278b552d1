#pragma once
// Cancellation of asynchronous work.
//
// A cancelled Task (and a coroutine run through Actor::onStrand) ends with CancellationError, never with
// an ordinary error, so callers and traces can tell "cancelled" from "failed". Sleeps of every Clock throw
// it directly. Raw Asio operations (sockets, channels) complete with operation_aborted when cancelled;
// Task translates those into CancellationError once the task was cancelled, and asCancellation() lets any
// other catch site do the same.
//
// Inside a Task, cancellation is cooperative: an ordinary co_await does not throw; sleeps, timers,
// channel waits and socket operations do, and checkCancellation() lets a loop look for it.

#include <exception>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

namespace jorvale::platform {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// True for CancellationError and for the errors Asio reports for a cancelled operation
// (operation_aborted, a cancelled channel wait).
bool isCancellation(const std::exception_ptr& error) noexcept;
bool isCancellationCode(const std::error_code& code) noexcept;

// The error unchanged, or a CancellationError where isCancellation(error) holds.
std::exception_ptr asCancellation(const std::exception_ptr& error);

// True when the running coroutine has been asked to stop (terminal, partial or total cancellation).
inline asio::awaitable<bool> isCancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Throws CancellationError when the running coroutine has been asked to stop.
inline asio::awaitable<void> checkCancellation() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

} // namespace jorvale::platform
