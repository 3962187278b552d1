#pragma once
// How long a speaker watchdog may sleep before it must look again.

#include "Platform/Foundation/Duration.h"

#include <cstdint>

namespace jorvale {

class SpeakerWatchdogCadence {
public:
    SpeakerWatchdogCadence() = delete;

    // The shortest sleep.
    static constexpr Duration responsive = Duration::milliseconds(5);
    // How often progress feedback is expected.
    static constexpr Duration feedbackInterval = Duration::milliseconds(20);

    // Sleep until the next feedback is due, the oldest packet turns 35 ms old, or the buffered audio
    // (at most one second counts) has 10 ms left, whichever comes first; never below `responsive`.
    static Duration delay(std::uint64_t bufferedFrames, std::uint32_t sampleRate, Duration packetAge,
                          Duration feedbackAge);
    // Time left until the next feedback is due; zero once it is.
    static Duration remainingUntilFeedback(Duration age);
};

} // namespace jorvale
