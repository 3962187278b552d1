#pragma once
// Counters of the microphone audio a session sends; the session's teardown sets them back to zero.

#include <cstdint>

namespace jorvale {

struct MicrophoneSendMetrics {
    std::uint64_t packets = 0;                // packets handed to the network
    std::uint64_t frames = 0;                 // audio frames in those packets
    std::uint64_t expiredBeforeEncoding = 0;  // frames of blocks whose deadline passed before encoding
    std::uint64_t expiredBeforeNetwork = 0;   // frames whose deadline passed before the network write

    bool operator==(const MicrophoneSendMetrics&) const = default;
};

} // namespace jorvale
