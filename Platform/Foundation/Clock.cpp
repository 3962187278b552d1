#include "Platform/Foundation/Clock.h"

#include <time.h>

#include <chrono>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale::platform {

namespace {

Instant readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return Instant::fromOrigin(Duration::seconds(ts.tv_sec) + Duration::nanoseconds(ts.tv_nsec));
}

// Waits on the steady (CLOCK_MONOTONIC) timer for the time still missing on `clock`, again and again until
// `clock` itself has reached the deadline: the continuous clock runs ahead of the timer across a suspend.
asio::awaitable<void> sleepOn(const Clock& clock, Instant deadline) {
    if (co_await isCancelled()) throw CancellationError();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Duration remaining = deadline - clock.now();
        if (remaining <= Duration::zero()) co_return;
        // Round up so one wait normally suffices; far deadlines wait in day-long steps, which keeps
        // the nanosecond count in range.
        if (remaining > Duration::seconds(86'400)) remaining = Duration::seconds(86'400);
        std::int64_t ns = remaining.toNanoseconds() + 1;
        timer.expires_after(std::chrono::nanoseconds(ns));
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const std::system_error& e) {
            if (isCancellationCode(e.code())) throw CancellationError();
            throw;
        }
        if (co_await isCancelled()) throw CancellationError();
    }
}

} // namespace

asio::awaitable<void> Clock::sleepFor(Duration duration) {
    co_await sleepUntil(now() + duration);
}

SystemUptimeClock& SystemUptimeClock::shared() {
    static SystemUptimeClock* clock = new SystemUptimeClock(); // never destroyed: read by threads still running at exit
    return *clock;
}

Instant SystemUptimeClock::now() const { return readClock(CLOCK_MONOTONIC); }

asio::awaitable<void> SystemUptimeClock::sleepUntil(Instant deadline) { return sleepOn(*this, deadline); }

SystemContinuousClock& SystemContinuousClock::shared() {
    static SystemContinuousClock* clock = new SystemContinuousClock(); // never destroyed: read by threads still running at exit
    return *clock;
}

Instant SystemContinuousClock::now() const { return readClock(CLOCK_BOOTTIME); }

asio::awaitable<void> SystemContinuousClock::sleepUntil(Instant deadline) { return sleepOn(*this, deadline); }

} // namespace jorvale::platform
