#pragma once
// Records one second of the virtual microphone with the control tool in a process of its own and checks it
// holds the test sine (MicSineStreamer's 1 kHz at its amplitude): little leading silence, no glitch, the
// right frequency.

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "Apps/macOS/Audio/VirtualMicOutput.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/MicSineStreamer.h"

namespace jorvale::testing {

// The failure, or empty. `audioctl` is the control tool, `socket` the audio server's, the recording goes into
// `folder`.
inline std::string recordSine(const std::string& audioctl, const std::string& socket,
                              const std::filesystem::path& folder) {
    constexpr std::uint32_t kRate = MicSineStreamer::kRate;
    constexpr float kAmplitude = MicSineStreamer::kAmplitude;
    const std::string recording = (folder / "recording.wav").string();
    auto recorder = spawnProcess({audioctl, "--socket", socket, "--no-start", "record", VirtualMicOutput::kDeviceUID,
                                  recording, "--frames", std::to_string(kRate)});
    if (!recorder || waitForExit(*recorder, std::chrono::seconds(30)) != std::optional<int>(0)) {
        return "the recorder failed";
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(recording.c_str(), SFM_READ, &info);
    if (file == nullptr) return "the recording cannot be read";
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    const std::size_t count = static_cast<std::size_t>(info.frames);
    std::size_t first = 0;
    while (first < count && std::fabs(frames[2 * first]) < 0.05f) ++first;
    if (first >= 4096 || count - first < 40'000) return "the recording starts with too much silence";
    const float maxStep = kAmplitude * static_cast<float>(2.0 * std::numbers::pi * 1000.0 / kRate) * 1.05f;
    std::size_t glitches = 0;
    std::size_t crossings = 0;
    for (std::size_t i = first + 1; i < count; ++i) {
        const float a = frames[2 * (i - 1)];
        const float b = frames[2 * i];
        if (std::fabs(b - a) > maxStep) ++glitches;
        if (a < 0.0f && b >= 0.0f) ++crossings;
    }
    const double frequency = static_cast<double>(crossings) / (static_cast<double>(count - first - 1) / kRate);
    if (glitches != 0) return "the recording has " + std::to_string(glitches) + " glitches";
    if (std::fabs(frequency - 1000.0) > 5.0) return "the recording runs at " + std::to_string(frequency) + " Hz";
    return "";
}

} // namespace jorvale::testing
