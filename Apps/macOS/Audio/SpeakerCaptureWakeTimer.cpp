/*
 * Sleeps until a steady-clock deadline on a timer bound to the object's own serial queue, and
 * latches the first cancellation in a flag that later sleeps check before they touch the timer.
 */
#include "Apps/macOS/Audio/SpeakerCaptureWakeTimer.h"

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

SpeakerCaptureWakeTimer::SpeakerCaptureWakeTimer(const asio::any_io_executor& executor)
    : queue_(executor, kQueueLabel), timer_(queue_.executor()) {}

SpeakerCaptureWakeTimer::~SpeakerCaptureWakeTimer() { timer_.cancel(); }

asio::awaitable<void> SpeakerCaptureWakeTimer::sleep(Duration duration) {
    if (cancelled_.load()) {
        throw platform::CancellationError();
    }
    if (co_await platform::isCancelled()) {
        cancelled_.store(true);
        throw platform::CancellationError();
    }
    // A negative duration counts as zero.
    const auto ns = std::chrono::nanoseconds(std::max<std::int64_t>(duration.toNanoseconds(), 0));
    const auto deadline = std::chrono::steady_clock::now() + ns;
    for (;;) {
        // The deadline is fixed before the loop, so an early wake waits only for the remainder,
        // not the whole duration again.
        timer_.expires_at(deadline);
        std::error_code error;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // Cancelling the timer shows up as an error, but a cancellation that arrives just as the
        // timer fires shows only in the task's state.
        if (error || co_await platform::isCancelled()) {
            cancelled_.store(true);
            throw platform::CancellationError();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return;
        }
    }
}

} // namespace jorvale
