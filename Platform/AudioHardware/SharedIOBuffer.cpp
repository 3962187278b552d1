#include "Platform/AudioHardware/SharedIOBuffer.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace jorvale::platform::audioserver {

void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::uint64_t timeoutNS) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (timeoutNS > 0) {
        ts.tv_sec = static_cast<time_t>(timeoutNS / 1'000'000'000ull);
        ts.tv_nsec = static_cast<long>(timeoutNS % 1'000'000'000ull);
        timeout = &ts;
    }
    // Shared (not private) futex: the word lives in memory mapped by two processes.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, timeout, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace jorvale::platform::audioserver
