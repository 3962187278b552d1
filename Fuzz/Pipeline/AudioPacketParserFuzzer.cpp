// Feeds arbitrary bytes to the audio packet parsers and the codec configuration decoder.
//
// Properties checked besides memory safety: an accepted ALAC packet passes its bounds for the
// duration it was parsed under and encodes back to exactly the input; an accepted microphone packet
// has 1 … 4,096 finite samples and exactly the input's length.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"
#include "Shared/Protocol/AudioPacket.h"

using namespace jorvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    for (ALACBlockDuration duration : ALACBlockDuration::allCases()) {
        const auto packet = ALACAudioPacket::parse(input, duration);
        if (!packet) continue;
        if (!packet->hasValidBounds(duration.frameCount(packet->rate))) std::abort();
        const auto encoded = packet->encoded();
        if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
    }
    if (const auto microphone = AudioPacket::parse(input)) {
        if (microphone->samples.empty() || microphone->samples.size() > AudioPacket::kMaximumFrames) std::abort();
        if (size != AudioPacket::kHeaderByteCount + 4 * microphone->samples.size()) std::abort();
        for (float x : microphone->samples) {
            if (!std::isfinite(x)) std::abort();
        }
    }
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!json.is_discarded()) {
        try {
            const auto configuration = AudioCodecConfiguration::fromJSON(json);
            // Whatever decodes must encode and decode to the same value.
            if (AudioCodecConfiguration::fromJSON(configuration.toJSON()) != configuration) std::abort();
            (void)configuration.isValid();
        } catch (const AudioCodecConfiguration::DecodingError&) {
        }
    }
    return 0;
}
