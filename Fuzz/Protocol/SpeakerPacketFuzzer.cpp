// Parses arbitrary speaker frame payloads as PCM packets and as progress snapshots: nothing may crash, a
// packet that parses is valid, and its encoding is exactly the input.
#include "Shared/Protocol/SpeakerPacket.h"

#include <cstdlib>

#include "Shared/Protocol/SpeakerProgressSnapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    if (auto packet = jorvale::SpeakerPacket::parse(input)) {
        if (!packet->isValid(jorvale::SpeakerPacket::kMaximumWireFrames)) std::abort();
        std::vector<std::uint8_t> again = packet->encoded();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    if (auto snapshot = jorvale::SpeakerProgressSnapshot::parse(input)) {
        if (snapshot->epoch == 0 || snapshot->sequence == 0) std::abort();
        std::vector<std::uint8_t> again = snapshot->encoded();
        if (!std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
