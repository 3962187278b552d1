#include "Shared/Protocol/ALACBlockDuration.h"

namespace jorvale {

namespace {

constexpr std::array<std::string_view, 7> kCodecStrings = {
    "alac-s24-v1", "alac-s24-t10", "alac-s24-t20", "alac-s24-t30",
    "alac-s24-spk1280", "alac-s24-spk448", "alac-s24-spk512",
};

constexpr std::array<std::uint16_t, 7> kFramesAt48kHz = {120, 480, 960, 1440, 1280, 448, 512};

std::uint16_t clampTo16Bits(std::uint64_t frames) {
    return frames > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(frames);
}

} // namespace

const std::array<ALACBlockDuration, 7>& ALACBlockDuration::allCases() {
    static const std::array<ALACBlockDuration, 7> cases = {
        legacy, tenMilliseconds, twentyMilliseconds, thirtyMilliseconds,
        speakerAligned1280, speaker448, speaker512,
    };
    return cases;
}

std::optional<ALACBlockDuration> ALACBlockDuration::fromRawValue(std::string_view codec) {
    for (std::size_t i = 0; i < kCodecStrings.size(); ++i) {
        if (kCodecStrings[i] == codec) {
            return ALACBlockDuration(static_cast<Case>(i));
        }
    }
    return std::nullopt;
}

std::string_view ALACBlockDuration::rawValue() const { return kCodecStrings[value_]; }

std::uint16_t ALACBlockDuration::frameCount(std::uint32_t rateHz) const {
    const std::uint64_t rate = rateHz;
    switch (value_) {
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
    return value_ == speakerAligned1280 || value_ == speaker448 || value_ == speaker512;
}

bool ALACBlockDuration::usesLongSpeakerCadence() const {
    return value_ == thirtyMilliseconds || value_ == speakerAligned1280;
}

bool ALACBlockDuration::allows(ALACBlockDuration other) const {
    if (other.isSpeakerOnly()) {
        return false;
    }
    return kFramesAt48kHz[other.value_] <= kFramesAt48kHz[value_];
}

} // namespace jorvale
