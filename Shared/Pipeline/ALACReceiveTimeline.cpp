/*
 * Checks each received packet against the expected position, sequence number and format, and moves
 * the two counters on only after every check has passed, so a refused packet leaves the timeline
 * as it was.
 */
#include "Shared/Pipeline/ALACReceiveTimeline.h"

#include <limits>

#include "Shared/AppCore/Sources/Application/PipelineError.h"

namespace jorvale {

void ALACReceiveTimeline::admit(const ALACAudioPacket& packet) {
    const std::uint64_t n = packet.frameCount;
    const std::uint64_t i = packet.frameIndex;
    bool position = false;
    if (gaps.allowMicrophoneGaps) {
        position = i >= nextFrame && n <= kGapTimelineEnd && i <= kGapTimelineEnd - n;
    } else {
        const std::uint64_t limit = gaps.allowTimelineGaps ? kGapTimelineEnd : std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t jump = gaps.extendedRecovery ? kExtendedGapLimitFrames : kGapLimitFrames;
        // Testing n <= limit first keeps limit - n from wrapping, and no sum is formed that could
        // overflow. With timeline gaps, nextFrame 1,000 and the 48,000 limit, index 49,000 passes
        // and 49,001 is refused.
        position = n <= limit && i <= limit - n &&
                   (i == nextFrame || (gaps.allowTimelineGaps && i > nextFrame && i - nextFrame <= jump));
    }
    const bool format = packet.rate == configuration.rate && packet.channels == configuration.channels &&
                        packet.hasValidBounds(configuration.packetFrames);
    if (!position || !format || packet.sequence != nextSequence) {
        throw PipelineError::invalidAudio();
    }
    nextFrame = i + n;
    nextSequence = nextSequence + 1;  // wraps at 2^32
}

} // namespace jorvale
