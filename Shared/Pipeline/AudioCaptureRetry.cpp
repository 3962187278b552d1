/*
 * Turns the host timebase ratio into microseconds per tick and keeps it; a ratio of 125/3 gives
 * about 0.0417.
 */
#include "Shared/Pipeline/AudioCaptureRetry.h"

#include "Platform/Foundation/HostTime.h"

namespace jorvale {

double AudioCaptureRetry::microsecondsPerTick() {
    static const double value = [] {
        const platform::HostTimebase timebase = platform::hostTimebase();
        return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) / 1000.0;
    }();
    return value;
}

} // namespace jorvale
