/*
 * Gives the frame count of a block duration at a rate and decides which durations a receiver
 * accepts.
 */
#include "Shared/Protocol/ALACBlockDuration.h"

namespace jorvale {

namespace {

// Indexed by the enum value, so a reordered case would silently change what allows() accepts.
constexpr std::array<std::uint16_t, 7> kFramesAt48kHz = {120, 480, 960, 1440, 1280, 448, 512};

std::uint16_t clampTo16Bits(std::uint64_t frames) {
    return frames > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(frames);
}

} // namespace

std::uint16_t ALACBlockDuration::frameCount(std::uint32_t rateHz) const {
    const std::uint64_t rate = rateHz;
    switch (value()) {
    // This length ignores the rate, as the speaker lengths do.
    case legacy: return 120;
    case tenMilliseconds: return clampTo16Bits(rate / 100);
    case twentyMilliseconds: return clampTo16Bits(rate / 50);
    // r × 3 first, in 64 bits so that it cannot wrap.
    case thirtyMilliseconds: return clampTo16Bits(rate * 3 / 100);
    case speakerAligned1280: return 1280;
    case speaker448: return 448;
    case speaker512: return 512;
    }
    return 0;
}

bool ALACBlockDuration::isSpeakerOnly() const {
    return value() == speakerAligned1280 || value() == speaker448 || value() == speaker512;
}

bool ALACBlockDuration::usesLongSpeakerCadence() const {
    return value() == thirtyMilliseconds || value() == speakerAligned1280;
}

bool ALACBlockDuration::allows(ALACBlockDuration other) const {
    // Refused even when the receiver itself uses the same speaker duration.
    if (other.isSpeakerOnly()) {
        return false;
    }
    // Compares lengths, not enum order: speaker448 allows legacy (120) but not tenMilliseconds
    // (480).
    return kFramesAt48kHz[other.value()] <= kFramesAt48kHz[value()];
}

} // namespace jorvale
