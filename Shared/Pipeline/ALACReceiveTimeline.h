#pragma once
// Which received packets continue an epoch's stream: contiguous sequence numbers always, and frame
// indexes that are contiguous or jump forward within the bound the gap policy allows.

#include <cstdint>

#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"

namespace jorvale {

// Which forward jumps of the frame index a receiver takes.
struct ALACGapPolicy {
    // Forward jumps of up to kGapLimitFrames; the stream must end by kGapTimelineEnd.
    bool allowTimelineGaps = false;
    // With timeline gaps: jumps up to kExtendedGapLimitFrames.
    bool extendedRecovery = false;
    // Overrides the two above: any forward jump (a microphone stream resumes after an outage); the stream
    // must end by kGapTimelineEnd.
    bool allowMicrophoneGaps = false;

    bool operator==(const ALACGapPolicy&) const = default;
};

struct ALACReceiveTimeline {
    static constexpr std::uint64_t kGapLimitFrames = 48'000;
    static constexpr std::uint64_t kExtendedGapLimitFrames = 96'000;
    static constexpr std::uint64_t kGapTimelineEnd = std::uint64_t{1} << 52;

    AudioCodecConfiguration configuration;
    ALACGapPolicy gaps;
    std::uint64_t nextFrame = 0;
    std::uint32_t nextSequence = 0;

    // Advances past `packet`, or throws PipelineError::invalidAudio and changes nothing.
    void admit(const ALACAudioPacket& packet);
};

} // namespace jorvale
