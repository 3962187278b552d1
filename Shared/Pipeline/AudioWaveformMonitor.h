#pragma once
// The meter through which the sessions report every block that passes the Mac, in both
// directions: a cheap peak per 50 ms interval of the last three seconds per channel, and each
// block handed on to the spectrum monitor it owns.
//
// record() runs on the sessions' executors (two at once are possible); hasSpeakerSignal() on the
// main thread; history() on any thread; clear() on a session's executor. One mutex guards both
// histories and is never held while the spectrum monitor's own lock is taken.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Shared/Pipeline/AudioMonitorChannel.h"
#include "Shared/Pipeline/AudioSpectrumMonitor.h"

namespace jorvale {

class AudioWaveformMonitor final {
public:
    using Channel = AudioMonitorChannel;

    static constexpr std::uint64_t kIntervalNS = 50'000'000;
    static constexpr std::size_t kBinCount = 60;
    static constexpr float kSignalPeak = 0.001f;

    struct Bin {
        static constexpr std::uint64_t kVacant = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t time = kVacant;  // index of a 50 ms interval of the uptime
        float peak = 0;
    };

    struct History {
        std::optional<std::uint64_t> epoch;
        std::array<Bin, kBinCount> bins{};

        void record(float peak, std::uint64_t epoch, std::uint64_t time);
        bool hasSignal(std::uint64_t epoch, std::uint64_t time) const;
    };

    struct Dependencies {
        std::function<std::uint64_t()> uptimeNanoseconds;
        // The clock the spectrum monitor's analysis cadence sleeps on; the system uptime when null.
        platform::Clock* spectrumTickClock = nullptr;
        static Dependencies live();
    };

    explicit AudioWaveformMonitor(Dependencies dependencies = Dependencies::live());

    // One block of interleaved PCM with `channels` values per frame; `frame` is the stream index of
    // its first frame.
    void record(std::span<const float> samples, Channel channel, std::uint64_t epoch, std::uint32_t rateHz,
                int channels, std::uint64_t frame);
    void clear(std::uint64_t epoch);
    bool hasSpeakerSignal(std::uint64_t epoch) const;

    AudioSpectrumMonitor& spectrum() { return *spectrum_; }
    std::shared_ptr<AudioSpectrumMonitor> sharedSpectrum() const { return spectrum_; }

    // Looks at every third sample only; the first of samples 0, 3, 6, 9 above 0.018 ends the search.
    static float peakEstimate(std::span<const float> samples);

    // A copy of one channel's peaks of the last three seconds, as the meter view draws them. Any thread.
    History history(Channel channel) const;

private:
    Dependencies dependencies_;
    mutable std::mutex mutex_;
    History microphone_;
    History speaker_;
    std::shared_ptr<AudioSpectrumMonitor> spectrum_;
};

} // namespace jorvale
