/*
 * Reads the system's monotonic time as fractional seconds, so changes to the wall clock do not
 * disturb it.
 */
#include "Platform/Graphics/MediaClock.h"

#include <time.h>

namespace jorvale::graphics {

namespace {

class SystemMediaClock final : public MediaClock {
public:
    double now() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // 5 s and 250,000,000 ns give 5.25.
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

} // namespace

MediaClock& MediaClock::system() {
    static SystemMediaClock clock;
    return clock;
}

} // namespace jorvale::graphics
