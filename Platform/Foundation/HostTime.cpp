/*
 * Reads the raw monotonic clock and converts between ticks, nanoseconds and Instants. Both tick
 * conversions go through scaleSaturating() with the timebase's two terms swapped, and the Instant
 * functions build on them.
 */
#include "Platform/Foundation/HostTime.h"

#include <time.h>

#include <limits>

namespace jorvale::platform {

namespace {

// 64 by 32 bits needs at most 96, so the product cannot overflow. Division truncates: 10 ticks at
// 125/3 give 1250/3 = 416 ns, and converting back gives 1248/125 = 9, so a round trip may lose a
// tick.
std::uint64_t scaleSaturating(std::uint64_t value, std::uint32_t multiplier, std::uint32_t divisor) {
    if (multiplier == 0) multiplier = 1;
    if (divisor == 0) divisor = 1;
    unsigned __int128 wide = static_cast<unsigned __int128>(value) * multiplier / divisor;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return wide > max ? max : static_cast<std::uint64_t>(wide);
}

} // namespace

std::uint64_t hostTicksNow() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t hostTicksToNanoseconds(std::uint64_t ticks, HostTimebase timebase) noexcept {
    return scaleSaturating(ticks, timebase.numer, timebase.denom);
}

std::uint64_t nanosecondsToHostTicks(std::uint64_t nanoseconds, HostTimebase timebase) noexcept {
    return scaleSaturating(nanoseconds, timebase.denom, timebase.numer);
}

Instant hostTicksToInstant(std::uint64_t ticks, HostTimebase timebase) noexcept {
    std::uint64_t ns = hostTicksToNanoseconds(ticks, timebase);
    // One nanosecond is 10^9 attoseconds; the cast comes first so that the product is formed in
    // Rep.
    return Instant::fromOrigin(Duration::attoseconds(static_cast<Duration::Rep>(ns) * 1'000'000'000));
}

std::uint64_t instantToHostTicks(Instant instant, HostTimebase timebase) noexcept {
    Duration::Rep atto = instant.sinceOrigin().attosecondsCount();
    if (atto <= 0) return 0;
    Duration::Rep ns = atto / 1'000'000'000;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Clamped before the narrowing cast, which would otherwise wrap.
    if (ns > static_cast<Duration::Rep>(max)) ns = static_cast<Duration::Rep>(max);
    return nanosecondsToHostTicks(static_cast<std::uint64_t>(ns), timebase);
}

} // namespace jorvale::platform
