#pragma once
// Wall-clock time (seconds since 1970, UTC) for time stamps in records and files; never for measuring
// durations or deadlines (use a Clock). Injectable: services take a WallClock&, tests pass ManualWallClock.
// Thread-safe.

#include <atomic>
#include <chrono>

namespace jorvale::platform {

class WallClock {
public:
    virtual ~WallClock() = default;

    virtual std::chrono::system_clock::time_point now() const = 0;

    // now() as fractional seconds since 1970-01-01T00:00:00Z.
    double secondsSince1970() const;

    // The real wall clock (CLOCK_REALTIME).
    static WallClock& system();
};

class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(double secondsSince1970 = 1'800'000'000.0);

    std::chrono::system_clock::time_point now() const override;
    void set(double secondsSince1970);
    void advance(std::chrono::nanoseconds by);

private:
    std::atomic<std::int64_t> nanosecondsSince1970_;
};

} // namespace jorvale::platform
