/*
 * Checks, maps and pins the shared audio region, reads posted cycles out of it, mixes client
 * output and wraps the futex that both processes use. mapSharedIO checks the descriptor before
 * mmap and the header after it, because the header can be read only once mapped; if either check
 * fails, nothing stays mapped.
 */
#include "Platform/AudioHardware/SharedIOBuffer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace jorvale::platform::audioserver {

bool checkSharedIODescriptor(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // Without the shrink seal the size test would prove little: the file could be truncated after
    // it, and touching the lost pages raises SIGBUS.
    const int required = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & required) == required && st.st_size == static_cast<off_t>(kSharedIOBytes);
}

bool checkSharedIOHeader(const void* base) {
    const auto* header = static_cast<const SharedIOHeader*>(base);
    return header->magic == kSharedIOMagic && header->slotCount == kSlotCount;
}

bool lockSharedIO(void* base, std::size_t bytes) {
    const bool locked = ::mlock(base, bytes) == 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    // The volatile access keeps the compiler from dropping the self-assignment, which leaves the
    // byte's value as it was.
    auto* bytesOf = static_cast<volatile char*>(base);
    for (std::size_t off = 0; off < bytes; off += static_cast<std::size_t>(page > 0 ? page : 4096)) {
        bytesOf[off] = bytesOf[off]; // fault the page in now, not on the real-time thread
    }
    return locked;
}

void* mapSharedIO(int fd) {
    if (!checkSharedIODescriptor(fd)) {
        return nullptr;
    }
    void* base = ::mmap(nullptr, kSharedIOBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    if (!checkSharedIOHeader(base)) {
        ::munmap(base, kSharedIOBytes);
        return nullptr;
    }
    (void)lockSharedIO(base, kSharedIOBytes);
    return base;
}

void unmapSharedIO(void* base) {
    if (base != nullptr) {
        ::munmap(base, kSharedIOBytes);
    }
}

bool clientCycleView(void* base, std::uint32_t seq, ClientCycleView& out) {
    SharedIOHeader* header = sharedIOHeader(base);
    const std::uint32_t slotIndex = seq % kSlotCount;
    const SharedIOSlot& slot = header->slots[slotIndex];
    // Cycles 2 and 6 share slot 2. A client asking for cycle 6 while the slot still holds cycle 2
    // gets false, not old audio.
    if (slot.seq != seq) {
        return false;
    }
    out.frames = std::min(slot.frames, kMaxFrames);
    out.inputChannels = std::min(slot.inputChannels, kMaxChannels);
    out.outputChannels = std::min(slot.outputChannels, kMaxChannels);
    out.input = sharedIOInput(base, slotIndex);
    out.output = sharedIOOutput(base, slotIndex);
    out.now = slot.now;
    out.inputTime = slot.inputTime;
    out.outputTime = slot.outputTime;
    return true;
}

std::uint32_t mixSanitised(const float* output, std::size_t count, float* mix) {
    std::uint32_t replaced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float v = output[i];
        if (std::isfinite(v)) {
            mix[i] += v;
        } else {
            ++replaced;
        }
    }
    return replaced;
}

// The kernel compares the word with expected before sleeping, so a change made just before the
// call is not slept through. The result is dropped, so callers must read the word again. A timeout
// of 1500000000 splits into 1 s and 500000000 ns.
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
