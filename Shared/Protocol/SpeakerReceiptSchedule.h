#pragma once
// Paces the receipts the receiving side of the speaker stream sends for admitted audio.
//
// 1. A value held by its owner (the session) and changed only on the owner's strand.
// 2. admit() raises the cursor and, when no task is held, starts one on the owner's executor that calls the
//    owner's send step, sleeps for the delay the step returns, and repeats until the step returns nothing.
// 3. The owner cancels the task and clears it when it ends the epoch or the session; the schedule never
//    clears its task handle itself, so after the task ended later admissions only move the cursor.
// 4. A throwing sleep or send step ends the loop; the failure step is called with the error unless the task
//    was cancelled (then the loop ends silently).

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/Task.h"

namespace jorvale {

class SpeakerReceiptSchedule {
public:
    static constexpr Duration kCombinedProgressDelay = Duration::milliseconds(15);

    struct Check {
        std::uint64_t through = 0;
        Duration delay;
        bool operator==(const Check&) const = default;
    };
    // Takes the cursor already covered; answers the next check, or nothing to end the loop.
    using SendStep = std::function<asio::awaitable<std::optional<Check>>(std::uint64_t covered)>;
    using FailureStep = std::function<asio::awaitable<void>(std::exception_ptr error)>;

    std::uint64_t through = 0;
    platform::Task<void> task;

    void resetCursor() { through = 0; }

    void admit(std::uint64_t position, bool combinesProgress, SendStep send, FailureStep failed,
               const asio::any_io_executor& executor, platform::Clock& clock);

private:
    static asio::awaitable<void> run(bool combinesProgress, SendStep send, FailureStep failed,
                                     platform::Clock* clock);
};

} // namespace jorvale
