/*
 * Picks a watchdog's sleep as the nearest of three deadlines, raised to a minimum.
 */
#include "Shared/AppCore/Sources/Domain/SpeakerWatchdogCadence.h"

#include <algorithm>

namespace jorvale {

namespace {
constexpr Duration kPacketAgeLimit = Duration::milliseconds(35);
constexpr Duration kBufferReserve = Duration::milliseconds(10);
} // namespace

Duration SpeakerWatchdogCadence::remainingUntilFeedback(Duration age) {
    return std::max(Duration::zero(), feedbackInterval - std::max(age, Duration::zero()));
}

Duration SpeakerWatchdogCadence::delay(std::uint64_t bufferedFrames, std::uint32_t sampleRate, Duration packetAge,
                                       Duration feedbackAge) {
    if (sampleRate == 0) return responsive;
    // Capping at one second of frames keeps the multiplication by a billion within 64 bits.
    const std::uint64_t frames = std::min<std::uint64_t>(bufferedFrames, sampleRate);
    const Duration buffered =
        Duration::nanoseconds(static_cast<std::int64_t>(frames * 1'000'000'000ull / sampleRate));
    // At 48000 Hz, 1440 frames last 30 ms; with a feedback age of 8 ms and a packet age of 20 ms
    // the terms are 12, 15 and 20 ms, so the sleep is 12 ms.
    const Duration soonest = std::min({remainingUntilFeedback(feedbackAge),
                                       kPacketAgeLimit - std::max(packetAge, Duration::zero()),
                                       buffered - kBufferReserve});
    return std::max(responsive, soonest);
}

} // namespace jorvale
