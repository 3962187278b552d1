/*
 * Runs one background loop that sends receipts at the pace its send step asks for. admit records
 * the highest position and starts the loop; run then alternates between sending and sleeping,
 * handing each send the position named by the previous check.
 */
#include "Shared/Protocol/SpeakerReceiptSchedule.h"

#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

void SpeakerReceiptSchedule::admit(std::uint64_t position, bool combinesProgress, SendStep send, FailureStep failed,
                                   const asio::any_io_executor& executor, platform::Clock& clock) {
    if (position > through) through = position;
    if (task.isValid()) return;
    // The coroutine keeps its own callbacks but only a pointer to the clock, so the clock must
    // outlive the task.
    task = platform::Task<void>::start(executor, run(combinesProgress, std::move(send), std::move(failed), &clock));
}

asio::awaitable<void> SpeakerReceiptSchedule::run(bool combinesProgress, SendStep send, FailureStep failed,
                                                  platform::Clock* clock) {
    std::exception_ptr error;
    try {
        if (combinesProgress) co_await clock->sleepFor(kCombinedProgressDelay);
        if (co_await platform::isCancelled()) co_return;
        std::optional<Check> check = co_await send(0);
        while (check) {
            Instant deadline = clock->now() + check->delay;
            co_await clock->sleepUntil(deadline);
            // Checked again after the sleep, so that a cancelled task does not send once more.
            if (co_await platform::isCancelled()) co_return;
            std::uint64_t covered = check->through;
            check = co_await send(covered);
        }
        co_return;
    } catch (...) {
        // co_await is not allowed inside a handler, so the error is kept and reported below.
        error = std::current_exception();
    }
    if (co_await platform::isCancelled() || platform::isCancellation(error)) co_return;
    co_await failed(error);
}

} // namespace jorvale
