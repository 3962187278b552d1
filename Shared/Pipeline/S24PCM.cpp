/*
 * Converts and writes one sample at a time, so a non-finite sample throws after the ones before it
 * have been written.
 */
#include "Shared/Pipeline/S24PCM.h"

#include <cmath>

#include "Shared/AppCore/Sources/Application/PipelineError.h"

namespace jorvale {

std::uint64_t S24PCM::pack(std::span<const float> samples, std::span<std::uint8_t> into) {
    // Dividing the size avoids an overflow of 3 × count; 8 bytes give room for 2 samples.
    if (into.size() / 3 < samples.size()) {
        throw PipelineError::invalidAudio();
    }
    std::uint64_t clipped = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        if (!std::isfinite(x)) {
            throw PipelineError::invalidAudio();
        }
        const double y = static_cast<double>(x) * 8'388'608.0;
        double v = std::nearbyint(y);  // the default rounding mode: nearest, ties to even
        // Tests the product before rounding: 1.0 gives 8,388,608 and counts, −1.0 meets the lower
        // limit and does not.
        if (y < -8'388'608.0 || y > 8'388'607.0) {
            ++clipped;
        }
        v = std::fmin(std::fmax(v, -8'388'608.0), 8'388'607.0);
        const auto value = static_cast<std::int32_t>(v);
        // −2 becomes FE FF FF.
        into[3 * i] = static_cast<std::uint8_t>(value);
        into[3 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        into[3 * i + 2] = static_cast<std::uint8_t>(value >> 16);
    }
    return clipped;
}

} // namespace jorvale
