#pragma once
// The audio hardware route of the device: port names, rate, channel counts and output route.
//
// Two comparisons tell whether a route change matters for a use mode: a change of ports, or a change of
// format (rate or channel counts). Port lists are kept sorted, so the order a platform reports them in
// plays no part.

#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/TevraAudioRoute.h"

#include <optional>
#include <string>
#include <vector>

namespace jorvale {

class AudioHardwareRoute {
public:
    AudioHardwareRoute(std::vector<std::string> inputs, std::vector<std::string> outputs, double sampleRate,
                       int inputChannels, int outputChannels, std::optional<TevraAudioRoute> output);

    // Names of the input and output ports, sorted ascending.
    const std::vector<std::string>& inputs() const { return inputs_; }
    const std::vector<std::string>& outputs() const { return outputs_; }
    double sampleRate() const { return sampleRate_; }
    int inputChannels() const { return inputChannels_; }
    int outputChannels() const { return outputChannels_; }
    const std::optional<TevraAudioRoute>& output() const { return output_; }

    // The ports this mode uses differ from those of `previous`.
    bool portsDiffer(const AudioHardwareRoute& previous, AudioUseMode mode) const;
    // This route's rate is unusable, differs from `previous` by 0.1 Hz or more, or the channel counts this
    // mode uses differ.
    bool formatDiffers(const AudioHardwareRoute& previous, AudioUseMode mode) const;

    // Field by field; the rate compares exactly.
    bool operator==(const AudioHardwareRoute&) const = default;

private:
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    double sampleRate_;
    int inputChannels_;
    int outputChannels_;
    std::optional<TevraAudioRoute> output_;
};

} // namespace jorvale
