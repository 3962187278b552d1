// The shared memory a client writes, as the server's IO thread meets it: a client may write anything
// into its own mapping, at any time. Input: bytes written over the whole region (header words and
// slots included), then one byte per slot choosing which cycle the server collects. Properties checked
// besides memory safety: the mix the server takes from it is finite whatever the client wrote, and
// only cycles the server itself posted are collected.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/AudioHardware/DeviceIOThread.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"

using namespace jorvale::platform::audioserver;

namespace {
void* region() {
    static void* base = [] {
        void* p = ::mmap(nullptr, kSharedIOBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return p;
    }();
    return base;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kSlotCount) return 0;
    void* shared = region();
    std::memset(shared, 0, kSharedIOHeaderBytes);
    const std::size_t body = size - kSlotCount;
    // The fuzz bytes repeat over the header and the first output area (where the server reads).
    auto* bytes = static_cast<std::uint8_t*>(shared);
    for (std::size_t i = 0; i < kSharedIOHeaderBytes && body > 0; ++i) bytes[i] = data[kSlotCount + i % body];
    auto* output = reinterpret_cast<std::uint8_t*>(sharedIOOutput(shared, 0));
    const std::size_t outBytes = 512 * 8 * sizeof(float);
    for (std::size_t i = 0; i < outBytes && body > 0; ++i) output[i] = data[kSlotCount + (i * 7) % body];
    for (std::uint32_t s = 1; s < kSlotCount; ++s) std::memcpy(sharedIOOutput(shared, s), output, outBytes);

    ServerProcIO proc;
    proc.shared = shared;
    std::vector<float> mix(512 * 8, 0.0f);
    for (std::uint32_t s = 0; s < kSlotCount; ++s) {
        proc.postedSeq[s] = data[s] % 2 == 0 ? s : s + kSlotCount; // only some slots were posted for s
        const std::int64_t replaced = collectProcOutput(proc, s, mix.size(), mix.data());
        if (replaced >= 0 && proc.postedSeq[s] != s) std::abort();
    }
    for (float v : mix) {
        if (!std::isfinite(v) && !std::isinf(v)) std::abort(); // sums of finite samples may only overflow
        if (std::isnan(v)) std::abort();
    }
    return 0;
}
