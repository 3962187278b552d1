#include "Shared/AppCore/Sources/Domain/AudioHardwareRoute.h"

#include <algorithm>
#include <cmath>

namespace jorvale {

namespace {
// A step of 0.1 Hz counts as a change. Rates near 48 kHz carry a rounding error of about 1e-11 Hz
// (48000.1 is stored as 48000.0999999999985…), so the comparison allows for it; otherwise a decimal
// step of exactly a tenth of a hertz would go unnoticed.
constexpr double kRateTolerance = 0.1;
constexpr double kRateRoundingAllowance = 1e-9;
}

AudioHardwareRoute::AudioHardwareRoute(std::vector<std::string> inputs, std::vector<std::string> outputs,
                                       double sampleRate, int inputChannels, int outputChannels,
                                       std::optional<TevraAudioRoute> output)
    : inputs_(std::move(inputs)), outputs_(std::move(outputs)), sampleRate_(sampleRate),
      inputChannels_(inputChannels), outputChannels_(outputChannels), output_(std::move(output)) {
    std::sort(inputs_.begin(), inputs_.end());
    std::sort(outputs_.begin(), outputs_.end());
}

bool AudioHardwareRoute::portsDiffer(const AudioHardwareRoute& previous, AudioUseMode mode) const {
    switch (mode.value()) {
    case AudioUseMode::microphone: return inputs_ != previous.inputs_;
    case AudioUseMode::speaker: return outputs_ != previous.outputs_;
    case AudioUseMode::duplex: return inputs_ != previous.inputs_ || outputs_ != previous.outputs_;
    }
    return true;
}

bool AudioHardwareRoute::formatDiffers(const AudioHardwareRoute& previous, AudioUseMode mode) const {
    if (!std::isfinite(sampleRate_)) return true;
    // A previous rate that is not a number makes this comparison false, as any comparison with NaN is.
    if (std::fabs(sampleRate_ - previous.sampleRate_) >= kRateTolerance - kRateRoundingAllowance) return true;
    switch (mode.value()) {
    case AudioUseMode::microphone: return inputChannels_ != previous.inputChannels_;
    case AudioUseMode::speaker: return outputChannels_ != previous.outputChannels_;
    case AudioUseMode::duplex:
        return inputChannels_ != previous.inputChannels_ || outputChannels_ != previous.outputChannels_;
    }
    return true;
}

} // namespace jorvale
