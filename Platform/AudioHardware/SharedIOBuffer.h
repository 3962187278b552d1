#pragma once
// The shared memory through which the server's IO thread and one client's IO proc exchange audio.
//
// One memfd per IO proc, created by the server at its fixed size and sealed against growing, shrinking
// and further sealing, then passed to the client. Layout: this header, then kSlotCount cycle slots,
// each with an input area and an output area of kMaxFrames x kMaxChannels floats. Cycle n uses slot
// n % kSlotCount.
//
// Protocol: at cycle n the server fills slot n (facts, input, zeroed output), stores cycleSeq = n
// (release) and wakes the futex on cycleSeq; it never waits for the client. The client reads cycleSeq
// (acquire), runs the proc on each cycle it has not run yet, oldest first (skipping cycles more than
// kClientSlackCycles behind), and stores slotDone[n % kSlotCount] = n and doneSeq = n (release) after
// each. At cycle n + kClientSlackCycles the server takes slot n's output into the mix when the client
// marked slot n done for cycle n; otherwise (late, or skipped while catching up) the cycle counts as
// missed and that client contributes silence. So a client has kClientSlackCycles periods for its
// proc, as many as its slots allow, and a slow or stuck client never delays the device.
// The words are process-shared atomics (lock-free, address-free), the futex is a shared futex.
//
// Trust: neither side believes the other's writes. The client maps a descriptor only when it is a
// sealed memfd of exactly kSharedIOBytes whose header says so (checkSharedIODescriptor,
// checkSharedIOHeader) and clamps every slot field it reads; the server keeps its own record of what
// it posted and reads back only the output samples, which it sanitises (non-finite samples become
// silence and are counted).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Platform/AudioHardware/AudioHardwareTypes.h"

namespace jorvale::platform::audioserver {

inline constexpr std::uint32_t kSharedIOMagic = 0x4A56494F; // "JVIO"
inline constexpr std::uint32_t kMaxFrames = 4096;
inline constexpr std::uint32_t kMaxChannels = 8;
inline constexpr std::size_t kAreaFloats = static_cast<std::size_t>(kMaxFrames) * kMaxChannels;
inline constexpr std::uint32_t kSlotCount = 4;
// A client's output for cycle n is mixed at cycle n + 2: a proc may finish up to one period late (its
// output then reaches the device one buffer after its output time), and a slot is still rewritten
// only after its output was taken.
inline constexpr std::uint32_t kClientSlackCycles = 2;
static_assert(kClientSlackCycles + 1 < kSlotCount, "a slot is rewritten only after its output was taken");

struct SharedIOSlot {
    std::uint32_t frames;
    std::uint32_t inputChannels;  // 0 when the device has no input
    std::uint32_t outputChannels; // 0 when the device has no output
    std::uint32_t seq;            // the cycle the slot was last filled for
    AudioTimeStamp now;
    AudioTimeStamp inputTime;
    AudioTimeStamp outputTime;
};

struct SharedIOHeader {
    std::uint32_t magic;
    std::uint32_t slotCount;
    std::atomic<std::uint32_t> cycleSeq; // written by the server
    std::atomic<std::uint32_t> doneSeq;  // written by the client
    std::atomic<std::uint32_t> stopping; // set by the server when the proc is being torn down
    std::atomic<std::uint32_t> missedCycles;
    std::atomic<std::uint32_t> slotDone[kSlotCount]; // written by the client: the cycle it ran in each slot
    SharedIOSlot slots[kSlotCount];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr std::size_t kSharedIOHeaderBytes = (sizeof(SharedIOHeader) + 63) / 64 * 64;
inline constexpr std::size_t kSharedIOBytes = kSharedIOHeaderBytes + 2 * kSlotCount * kAreaFloats * sizeof(float);

inline SharedIOHeader* sharedIOHeader(void* base) { return static_cast<SharedIOHeader*>(base); }
inline float* sharedIOInput(void* base, std::uint32_t slot) {
    return reinterpret_cast<float*>(static_cast<char*>(base) + kSharedIOHeaderBytes) + (2 * slot) * kAreaFloats;
}
inline float* sharedIOOutput(void* base, std::uint32_t slot) {
    return reinterpret_cast<float*>(static_cast<char*>(base) + kSharedIOHeaderBytes) + (2 * slot + 1) * kAreaFloats;
}

// Whether cycle `done` is at or after cycle `wanted` (sequence numbers wrap).
inline bool sequenceReached(std::uint32_t done, std::uint32_t wanted) {
    return static_cast<std::int32_t>(done - wanted) >= 0;
}

// Whether `fd` may be mapped as an IO proc's shared memory: a memfd sealed against growing, shrinking
// and resealing whose size is exactly kSharedIOBytes. Mapping a smaller one would fault on access.
bool checkSharedIODescriptor(int fd);
// Whether a mapped region's header is one the server initialised (magic and slot count).
bool checkSharedIOHeader(const void* base);
// Maps a checked descriptor read-write and pre-faulted, locked in memory where the limits allow
// (see lockSharedIO); nullptr when the descriptor fails checkSharedIODescriptor or the header
// fails checkSharedIOHeader. Unmap with unmapSharedIO.
void* mapSharedIO(int fd);
void unmapSharedIO(void* base);
// Locks a region in memory and touches every page once, so that the real-time paths never fault;
// returns whether the lock was granted (a process without the right keeps the pre-faulted pages).
bool lockSharedIO(void* base, std::size_t bytes);

// One posted cycle as the client reads it: every field clamped to the layout, the areas inside it.
struct ClientCycleView {
    std::uint32_t frames = 0;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    float* input = nullptr;
    float* output = nullptr;
    AudioTimeStamp now{};
    AudioTimeStamp inputTime{};
    AudioTimeStamp outputTime{};
};
// False when the slot of `seq` was not posted for that cycle (the proc started later or was skipped).
bool clientCycleView(void* base, std::uint32_t seq, ClientCycleView& out);

// Adds one cycle's output of a client into the mix, replacing NaN and infinite samples by silence;
// returns how many it replaced. Real-time safe.
std::uint32_t mixSanitised(const float* output, std::size_t count, float* mix);

// Shared futex helpers. Wait returns when *word != expected, on a wake, or after timeoutNS (0 = none).
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::uint64_t timeoutNS);
void futexWakeAll(std::atomic<std::uint32_t>* word);

} // namespace jorvale::platform::audioserver
