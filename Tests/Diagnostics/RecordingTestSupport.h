#pragma once
// Helpers of the recording tests: callbacks that remember what the writer told them, sample ramps and
// reading a part back with libsndfile.

#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"

#include <sndfile.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace jorvale::testing {

struct RecordedCallbacks {
    std::mutex mutex;
    std::vector<DiagnosticAudioFile> updates;
    std::vector<std::string> removes;
    std::vector<std::pair<DiagnosticAudioStream, std::string>> reports;

    DiagnosticAudioRecorder::Callbacks callbacks() {
        return {[this](const DiagnosticAudioFile& file) {
                    std::lock_guard guard(mutex);
                    updates.push_back(file);
                },
                [this](const std::string& name) {
                    std::lock_guard guard(mutex);
                    removes.push_back(name);
                },
                [this](const DiagnosticAudioStream& stream, const std::string& kind) {
                    std::lock_guard guard(mutex);
                    reports.emplace_back(stream, kind);
                }};
    }
};

// Sample i of a ramp that never repeats within a test: distinct, exactly representable floats.
inline float rampSample(std::uint64_t index) { return static_cast<float>(index % 1'000'003) / 1'048'576.0f; }

inline std::vector<float> ramp(std::uint64_t firstSample, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = rampSample(firstSample + i);
    return samples;
}

struct ReadBack {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;
};

inline ReadBack readPart(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (!handle) return {};
    ReadBack back{info.samplerate, info.channels, info.format, {}};
    back.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_float(handle, back.samples.data(), info.frames);
    sf_close(handle);
    return back;
}

} // namespace jorvale::testing
