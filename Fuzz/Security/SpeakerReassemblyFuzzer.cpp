// Drives the fragment reassembly with an arbitrary script of opened fragments, bypassing the cipher so every
// branch (window, sweep, pending limit, size mismatch, repair, completion, parse) is reachable. Each record:
//   sequence step (1 byte, signed), size (2 bytes), index (1 byte), time step in ms (1 byte), data length
//   (2 bytes), data.
// Nothing may crash; at most 4 packets are ever pending; a completed packet carries the epoch and the
// fragment's sequence.
#include "Shared/Security/SpeakerMediaFragments.h"

#include <cstdlib>

using namespace jorvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kEpoch = 5;
    SpeakerMediaFragments::Reassembly reassembly;
    std::uint32_t sequence = 0;
    Duration now;
    std::size_t at = 0;
    while (at + 7 <= size) {
        sequence += static_cast<std::uint32_t>(static_cast<std::int8_t>(data[at]));
        SpeakerMediaFragments::Fragment fragment;
        fragment.sequence = sequence;
        fragment.size = std::size_t(data[at + 1]) << 8 | data[at + 2];
        fragment.index = data[at + 3];
        now += Duration::milliseconds(data[at + 4]);
        std::size_t length = std::size_t(data[at + 5]) << 8 | data[at + 6];
        at += 7;
        length = std::min(length, size - at);
        fragment.bytes.assign(data + at, data + at + length);
        at += length;
        // The reassembly only ever sees fragments that open() accepted: keep to its geometry.
        if (fragment.size < 33 || fragment.size > 9'633) continue;
        const std::size_t chunks = SpeakerMediaFragments::chunkCount(fragment.size);
        if (fragment.index > chunks || (fragment.index == chunks && chunks == 1)) continue;
        const std::size_t expected = fragment.index == chunks ? SpeakerMediaFragments::kChunkByteCount
                                                              : SpeakerMediaFragments::chunkLength(fragment.size, fragment.index);
        fragment.bytes.resize(expected, 0);
        if (auto packet = reassembly.insert(fragment, now, kEpoch)) {
            if (packet->epoch != kEpoch || packet->sequence != sequence || packet->channels != 2) std::abort();
        }
        if (reassembly.pendingCount() > SpeakerMediaFragments::kPendingLimit) std::abort();
    }
    return 0;
}
