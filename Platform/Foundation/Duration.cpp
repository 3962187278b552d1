/*
 * Converts between the exact attosecond count and floating-point seconds, and formats the latter
 * as text.
 */
#include "Platform/Foundation/Duration.h"

#include <cmath>
#include <cstdio>

namespace jorvale {

Duration Duration::secondsDouble(double value) {
    // Infinities become the int64 limits in whole seconds; NaN fails the comparison and takes the
    // lower one.
    if (!std::isfinite(value)) {
        return value > 0 ? Duration(std::numeric_limits<std::int64_t>::max() * Rep(kAttosecondsPerSecond))
                         : Duration(std::numeric_limits<std::int64_t>::min() * Rep(kAttosecondsPerSecond));
    }
    // Flooring keeps the fraction non-negative: -1.25 splits into -2 and 0.75, which add up again
    // below.
    double whole = std::floor(value);
    double frac = value - whole;
    Rep atto = static_cast<Rep>(std::llround(frac * 1e18));
    return Duration(static_cast<Rep>(static_cast<std::int64_t>(whole)) * kAttosecondsPerSecond + atto);
}

double Duration::toSecondsDouble() const {
    return static_cast<double>(secondsComponent()) + static_cast<double>(attosecondsComponent()) / 1e18;
}

std::string Duration::description() const {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g seconds", toSecondsDouble());
    return buffer;
}

} // namespace jorvale
