#pragma once
// Clocks that services get injected: one monotonic time line with awaitable sleeps.
//
// 1. now() may be called from any thread.
// 2. sleepUntil()/sleepFor() are coroutines; they resume on the awaiting coroutine's executor.
// 3. A sleep whose awaiting coroutine is cancelled (Task::cancel, a cancellation slot) ends at once with
//    CancellationError; a sleep started after the cancellation throws it without waiting.
// 4. A deadline at or before now() returns without suspending.
//
// SystemUptimeClock counts while the machine is awake (CLOCK_MONOTONIC); SystemContinuousClock also counts
// while it sleeps (CLOCK_BOOTTIME). Their instants are not comparable with each other. Tests use ManualClock.

#include <asio/awaitable.hpp>

#include "Platform/Foundation/Duration.h"

namespace jorvale::platform {

class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual asio::awaitable<void> sleepUntil(Instant deadline) = 0;

    asio::awaitable<void> sleepFor(Duration duration);
};

class SystemUptimeClock final : public Clock {
public:
    // A process-wide instance (the clock has no state).
    static SystemUptimeClock& shared();

    Instant now() const override;
    asio::awaitable<void> sleepUntil(Instant deadline) override;
};

class SystemContinuousClock final : public Clock {
public:
    static SystemContinuousClock& shared();

    Instant now() const override;
    asio::awaitable<void> sleepUntil(Instant deadline) override;
};

} // namespace jorvale::platform
