#pragma once
// Host time: the machine's raw monotonic tick counter, as audio time stamps carry it.
//
// Ticks come from CLOCK_MONOTONIC_RAW (never slewed by NTP), counted in nanoseconds. Code that converts
// ticks keeps the numerator/denominator timebase as a parameter, the way the audio hardware services
// report it, although on Linux it is always 1/1. Thread-safe, lock-free and allocation-free: the
// conversions may run on real-time threads.

#include <cstdint>

#include "Platform/Foundation/Duration.h"

namespace jorvale::platform {

// ticks * numer / denom = nanoseconds.
struct HostTimebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
    constexpr bool operator==(const HostTimebase&) const = default;
};

// The timebase of hostTicksNow() on this machine (1/1).
constexpr HostTimebase hostTimebase() { return HostTimebase{}; }

// The current host time in ticks (CLOCK_MONOTONIC_RAW).
std::uint64_t hostTicksNow() noexcept;

// Conversions, exact in 128-bit intermediates and saturating at the 64-bit range; a zero numerator or
// denominator in the timebase is treated as 1.
std::uint64_t hostTicksToNanoseconds(std::uint64_t ticks, HostTimebase timebase = hostTimebase()) noexcept;
std::uint64_t nanosecondsToHostTicks(std::uint64_t nanoseconds, HostTimebase timebase = hostTimebase()) noexcept;

// Host ticks as an instant of the host clock's own time line (origin = tick 0) and back; instants before
// the origin map to tick 0.
Instant hostTicksToInstant(std::uint64_t ticks, HostTimebase timebase = hostTimebase()) noexcept;
std::uint64_t instantToHostTicks(Instant instant, HostTimebase timebase = hostTimebase()) noexcept;

} // namespace jorvale::platform
