/*
 * Puts the calling thread on SCHED_FIFO, asking for the wanted priority first and looking at
 * RLIMIT_RTPRIO only after that is refused.
 */
#include "Platform/AudioHardware/RealTimePriority.h"

#include <algorithm>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace jorvale::platform::audioserver {

int requestRealTimePriority(int wanted) noexcept {
    const int low = sched_get_priority_min(SCHED_FIFO);
    const int high = sched_get_priority_max(SCHED_FIFO);
    sched_param param{};
    param.sched_priority = std::clamp(wanted, low, high);
    int status = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (status == 0) {
        return 0;
    }
    // Without the privilege, the limit decides: as high as the user's hard limit allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) {
        return status;
    }
    if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_RTPRIO, &raised) == 0) {
            limit = raised;
        }
    }
    // A limit below the policy's minimum leaves no priority to retry with, so the error of the
    // first attempt is returned.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < static_cast<rlim_t>(low)) {
        return status;
    }
    // With 80 wanted and a limit of 20 the retry asks for 20, and its result is what the caller
    // gets.
    param.sched_priority = std::min(param.sched_priority, static_cast<int>(limit.rlim_cur));
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace jorvale::platform::audioserver
