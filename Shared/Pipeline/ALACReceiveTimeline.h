#pragma once
// Which received packets continue an epoch's stream: contiguous sequence numbers always, and frame
// indexes that are contiguous or jump forward within the bound the flags allow.

#include <cstdint>

#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"

namespace jorvale {

struct ALACReceiveTimeline {
    static constexpr std::uint64_t kGapLimitFrames = 48'000;
    static constexpr std::uint64_t kExtendedGapLimitFrames = 96'000;
    static constexpr std::uint64_t kGapTimelineEnd = std::uint64_t{1} << 52;

    AudioCodecConfiguration configuration;
    bool allowTimelineGaps = false;
    bool extendedRecovery = false;
    bool allowMicrophoneGaps = false;
    std::uint64_t nextFrame = 0;
    std::uint32_t nextSequence = 0;

    // Advances past `packet`, or throws PipelineError::invalidAudio and changes nothing.
    void admit(const ALACAudioPacket& packet);
};

} // namespace jorvale
