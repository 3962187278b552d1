/*
 * Turns two snapshots of running counters into per-window figures by subtracting the older from
 * the newer, once pairs whose unsigned differences would wrap around or have no meaning are ruled
 * out.
 */
#include "Shared/AppCore/Sources/Domain/AudioContinuity.h"

namespace jorvale {

std::optional<AudioContinuity::Window> AudioContinuity::window(const AudioContinuity& earlier) const {
    if (epoch_ != earlier.epoch_ || rate_ == 0 || rate_ != earlier.rate_) return std::nullopt;
    if (rendered_ <= earlier.rendered_ || original_ < earlier.original_ || rebuffers_ < earlier.rebuffers_) {
        return std::nullopt;
    }
    const std::uint64_t rendered = rendered_ - earlier.rendered_;
    const std::uint64_t original = original_ - earlier.original_;
    if (rendered < original) return std::nullopt;
    // Both divisors are non-zero here. At rate 48000, 96000 rendered and 72000 original frames
    // give 2 seconds and a fraction of 0.75.
    return Window{static_cast<double>(rendered) / static_cast<double>(rate_),
                  static_cast<double>(original) / static_cast<double>(rendered), rebuffers_ - earlier.rebuffers_};
}

} // namespace jorvale
