/*
 * Reads wall time from the system clock or from a settable count of nanoseconds since 1970. Both
 * answer through now(), on which the conversion to seconds is built. The settable count is one
 * atomic, so no lock is needed.
 */
#include "Platform/Foundation/WallClock.h"

#include <cmath>

namespace jorvale::platform {

namespace {

class SystemWallClock final : public WallClock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

} // namespace

double WallClock::secondsSince1970() const {
    auto since = now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

WallClock& WallClock::system() {
    static SystemWallClock* clock = new SystemWallClock(); // never destroyed: read by threads still running at exit
    return *clock;
}

ManualWallClock::ManualWallClock(double secondsSince1970) : nanosecondsSince1970_(0) { set(secondsSince1970); }

std::chrono::system_clock::time_point ManualWallClock::now() const {
    auto ns = std::chrono::nanoseconds(nanosecondsSince1970_.load());
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

// Rounds to the nearest nanosecond, so 1.5 is stored as 1,500,000,000.
void ManualWallClock::set(double secondsSince1970) {
    nanosecondsSince1970_.store(static_cast<std::int64_t>(std::llround(secondsSince1970 * 1e9)));
}

// One atomic addition, so concurrent advances all count; a negative step moves the time back.
void ManualWallClock::advance(std::chrono::nanoseconds by) { nanosecondsSince1970_.fetch_add(by.count()); }

} // namespace jorvale::platform
