// A shared PCM ring comes from another process (the broker) that may write anything into it at any time:
// the reader must never read outside the ring or return frames beyond its buffer, whatever the header and
// slots hold. The input is a ring image followed by a list of reads (capacity, expected frame).
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Apps/macOS/Audio/JVSpeakerCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, JV_SHARED_PCM_RING_BYTES) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    auto* ring = static_cast<std::uint8_t*>(
        ::mmap(nullptr, JV_SHARED_PCM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // The header and the first slots from the input, the rest of the image zero.
    const std::size_t image = size < 0x88 + 2 * sizeof(JVSharedPCMSlot) ? size : 0x88 + 2 * sizeof(JVSharedPCMSlot);
    std::memcpy(ring, data, image);
    JVSpeakerPCMInput* input = jv_speaker_pcm_input_open(fd, 1);
    if (input != nullptr) {
        std::vector<float> out(2 * JV_SHARED_PCM_SLOT_FRAMES + 2);
        std::size_t at = image;
        for (int i = 0; i < 64 && at + 4 <= size; ++i, at += 4) {
            std::uint32_t capacity = (data[at] | (data[at + 1] << 8)) % (JV_SHARED_PCM_SLOT_FRAMES + 1);
            const std::uint64_t expected = data[at + 2] | (static_cast<std::uint64_t>(data[at + 3]) << 8);
            (void)jv_speaker_pcm_input_available(input);
            out.back() = 12345.0f;
            JVSpeakerPCMRead r = jv_speaker_pcm_input_read(input, (data[at + 3] & 1) != 0, expected, 0, out.data(),
                                                           capacity);
            if (r.frames > capacity || out.back() != 12345.0f) __builtin_trap();
            // The writer moves on between reads.
            reinterpret_cast<JVSharedPCMRing*>(ring)->writeIndex += data[at] & 3;
        }
        jv_speaker_pcm_input_discard_preparation(input);
        jv_speaker_pcm_input_close(input);
    }
    ::munmap(ring, JV_SHARED_PCM_RING_BYTES);
    ::close(fd);
    return 0;
}
