// The shared memory a server hands a client, as the client meets it: any process of the user can stand
// in for the server, so the descriptor's size and seals and every byte in it are outside input.
//
// Input: byte 0 picks the memory's size (from a table around the layout's size) and byte 1 its seals;
// the rest is written over the memory from its start (a region the client accepts keeps the header's
// magic and slot count only when the input says so). Then every slot is read as the client's IO
// thread reads it and each area it points at is touched in full. Properties checked besides memory
// safety: a descriptor other than a sealed memfd of exactly the layout's size is never mapped, and
// every area of a cycle lies inside the mapping.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/AudioHardware/SharedIOBuffer.h"

using namespace jorvale::platform::audioserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t sizes[] = {0, 64, sizeof(SharedIOHeader), kSharedIOBytes - 4096, kSharedIOBytes, kSharedIOBytes + 4096};
    const std::size_t bytes = sizes[data[0] % (sizeof sizes / sizeof sizes[0])];
    const int sealChoices[] = {0, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL, F_SEAL_SHRINK | F_SEAL_SEAL,
                               F_SEAL_GROW | F_SEAL_SHRINK};
    const int seals = sealChoices[data[1] % 4];
    int fd = ::memfd_create("fuzz-shared-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
    if (bytes > 0) {
        void* writable = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (writable == MAP_FAILED) std::abort();
        std::memcpy(writable, data + 2, std::min(bytes, size - 2));
        if ((data[1] & 0x80) != 0 && bytes >= sizeof(SharedIOHeader)) {
            auto* header = static_cast<SharedIOHeader*>(writable);
            header->magic = kSharedIOMagic;
            header->slotCount = kSlotCount;
        }
        ::munmap(writable, bytes);
    }
    if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) std::abort();
    void* shared = mapSharedIO(fd);
    ::close(fd);
    const bool acceptable = bytes == kSharedIOBytes && seals == (F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    if (shared != nullptr && !acceptable) std::abort();
    if (shared == nullptr) return 0;
    const char* begin = static_cast<const char*>(shared);
    const char* end = begin + kSharedIOBytes;
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        const std::uint32_t seq = sharedIOHeader(shared)->slots[i].seq;
        ClientCycleView cycle;
        if (!clientCycleView(shared, seq, cycle)) continue;
        const std::size_t in = static_cast<std::size_t>(cycle.frames) * cycle.inputChannels;
        const std::size_t out = static_cast<std::size_t>(cycle.frames) * cycle.outputChannels;
        if (reinterpret_cast<const char*>(cycle.input + in) > end ||
            reinterpret_cast<const char*>(cycle.output + out) > end ||
            reinterpret_cast<const char*>(cycle.input) < begin) {
            std::abort();
        }
        volatile float sum = 0;
        for (std::size_t k = 0; k < in; ++k) sum = sum + cycle.input[k];
        std::memset(cycle.output, 0, out * sizeof(float));
    }
    unmapSharedIO(shared);
    return 0;
}
