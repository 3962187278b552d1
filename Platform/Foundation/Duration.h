#pragma once
// Exact durations and instants on one monotonic time line.
//
// Durations keep attoseconds in a 128-bit integer, so sums and comparisons are exact;
// state machines take instants as arguments and never read a clock themselves.

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace jorvale {

class Duration {
public:
    using Rep = __int128;
    static constexpr Rep kAttosecondsPerSecond = 1'000'000'000'000'000'000;

    constexpr Duration() = default;

    static constexpr Duration zero() { return Duration(); }
    static constexpr Duration attoseconds(Rep value) { return Duration(value); }
    static constexpr Duration nanoseconds(std::int64_t value) { return Duration(Rep(value) * 1'000'000'000); }
    static constexpr Duration microseconds(std::int64_t value) { return Duration(Rep(value) * 1'000'000'000'000); }
    static constexpr Duration milliseconds(std::int64_t value) { return Duration(Rep(value) * 1'000'000'000'000'000); }
    static constexpr Duration seconds(std::int64_t value) { return Duration(Rep(value) * kAttosecondsPerSecond); }
    // Fractional seconds, rounded to the nearest attosecond.
    static Duration secondsDouble(double value);
    static Duration millisecondsDouble(double value) { return secondsDouble(value / 1000.0); }

    constexpr Rep attosecondsCount() const { return value_; }
    // Whole seconds (toward negative infinity) and the attoseconds left over, in [0, 1e18).
    constexpr std::int64_t secondsComponent() const {
        Rep s = value_ / kAttosecondsPerSecond;
        if (value_ % kAttosecondsPerSecond < 0) --s;
        return static_cast<std::int64_t>(s);
    }
    constexpr std::int64_t attosecondsComponent() const {
        Rep r = value_ % kAttosecondsPerSecond;
        if (r < 0) r += kAttosecondsPerSecond;
        return static_cast<std::int64_t>(r);
    }
    // Truncated toward zero.
    constexpr std::int64_t toNanoseconds() const { return static_cast<std::int64_t>(value_ / 1'000'000'000); }
    constexpr std::int64_t toMilliseconds() const { return static_cast<std::int64_t>(value_ / 1'000'000'000'000'000); }
    double toSecondsDouble() const;
    double toMillisecondsDouble() const { return toSecondsDouble() * 1000.0; }

    constexpr Duration operator+(Duration other) const { return Duration(value_ + other.value_); }
    constexpr Duration operator-(Duration other) const { return Duration(value_ - other.value_); }
    constexpr Duration operator-() const { return Duration(-value_); }
    constexpr Duration operator*(std::int64_t factor) const { return Duration(value_ * factor); }
    constexpr Duration operator/(std::int64_t divisor) const { return Duration(value_ / divisor); }
    constexpr Duration& operator+=(Duration other) { value_ += other.value_; return *this; }
    constexpr Duration& operator-=(Duration other) { value_ -= other.value_; return *this; }

    constexpr auto operator<=>(const Duration&) const = default;
    constexpr bool operator==(const Duration&) const = default;

    // "1.5 seconds"-style text for traces and test failure messages.
    std::string description() const;

private:
    constexpr explicit Duration(Rep value) : value_(value) {}
    Rep value_ = 0;
};

// An instant of one monotonic clock, as the duration since that clock's origin.
class Instant {
public:
    constexpr Instant() = default;
    static constexpr Instant fromOrigin(Duration sinceOrigin) { return Instant(sinceOrigin); }
    static constexpr Instant fromNanoseconds(std::int64_t ns) { return Instant(Duration::nanoseconds(ns)); }

    constexpr Duration sinceOrigin() const { return since_; }
    constexpr Instant operator+(Duration d) const { return Instant(since_ + d); }
    constexpr Instant operator-(Duration d) const { return Instant(since_ - d); }
    constexpr Duration operator-(Instant other) const { return since_ - other.since_; }
    constexpr Instant& operator+=(Duration d) { since_ += d; return *this; }

    constexpr auto operator<=>(const Instant&) const = default;
    constexpr bool operator==(const Instant&) const = default;

private:
    constexpr explicit Instant(Duration d) : since_(d) {}
    Duration since_;
};

} // namespace jorvale
