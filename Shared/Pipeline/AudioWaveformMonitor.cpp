/*
 * Takes in PCM blocks of both streams: record estimates a block's peak, files it in that stream's
 * short history and hands the block to the spectrum monitor. hasSpeakerSignal then answers from
 * the history whether an epoch was loud enough lately. The mutex guards the two histories and is
 * released before the spectrum monitor takes its own lock.
 */
#include "Shared/Pipeline/AudioWaveformMonitor.h"

#include <cmath>

namespace jorvale {

AudioWaveformMonitor::Dependencies AudioWaveformMonitor::Dependencies::live() {
    const AudioSpectrumMonitor::Dependencies spectrum = AudioSpectrumMonitor::Dependencies::live();
    return Dependencies{spectrum.uptimeNanoseconds, spectrum.tickClock};
}

AudioWaveformMonitor::AudioWaveformMonitor(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      spectrum_(std::make_shared<AudioSpectrumMonitor>(
          AudioSpectrumMonitor::Dependencies{dependencies_.uptimeNanoseconds, dependencies_.spectrumTickClock})) {}

void AudioWaveformMonitor::History::record(float peak, std::uint64_t newEpoch, std::uint64_t time) {
    if (!epoch || *epoch != newEpoch) {
        bins.fill(Bin{});
        epoch = newEpoch;
    }
    // Slots are reused in turn. A slot left from an earlier lap holds a different time, so it is
    // overwritten, not merged.
    Bin& bin = bins[time % kBinCount];
    if (bin.time == time) {
        bin.peak = std::max(bin.peak, peak);
    } else {
        bin = Bin{time, peak};
    }
}

bool AudioWaveformMonitor::History::hasSignal(std::uint64_t wanted, std::uint64_t now) const {
    if (!epoch || *epoch != wanted) {
        return false;
    }
    for (const Bin& bin : bins) {
        // The age test leaves out bins from earlier laps that no newer block has replaced.
        if (now >= bin.time && now - bin.time < kBinCount && bin.peak >= kSignalPeak) {
            return true;
        }
    }
    return false;
}

float AudioWaveformMonitor::peakEstimate(std::span<const float> samples) {
    if (samples.empty()) {
        return 0;
    }
    // Quick exit over samples 0, 3, 6 and 9: the first above the threshold is returned, so 0.02 at
    // sample 0 hides a later 0.9. The result shows that a block is audible, not its true peak.
    for (std::size_t i = 0; i <= 9 && i < samples.size() && i < 12; i += 3) {
        const float magnitude = std::fabs(samples[i]);
        if (std::isfinite(magnitude) && magnitude > AudioSpectrumMonitor::kAudiblePeak) {
            return magnitude;
        }
    }
    float peak = 0;
    // Reads every third sample. The odd step alternates between left and right in stereo, so both
    // channels count.
    for (std::size_t i = 0; i < samples.size(); i += 3) {
        const float magnitude = std::fabs(samples[i]);
        if (std::isfinite(magnitude) && magnitude > peak) {
            peak = magnitude;
        }
    }
    return peak;
}

void AudioWaveformMonitor::record(std::span<const float> samples, Channel channel, std::uint64_t epoch,
                                  std::uint32_t rateHz, int channels, std::uint64_t frame) {
    const float peak = peakEstimate(samples);
    const std::uint64_t time = dependencies_.uptimeNanoseconds() / kIntervalNS;
    {
        std::lock_guard lock(mutex_);
        (channel == Channel::microphone ? microphone_ : speaker_).record(peak, epoch, time);
    }
    spectrum_->ingest(samples, channel, epoch, rateHz, channels, frame, peak, dependencies_.uptimeNanoseconds());
}

void AudioWaveformMonitor::clear(std::uint64_t epoch) {
    {
        std::lock_guard lock(mutex_);
        if (microphone_.epoch == epoch) microphone_ = History{};
        if (speaker_.epoch == epoch) speaker_ = History{};
    }
    spectrum_->clear(epoch);
}

bool AudioWaveformMonitor::hasSpeakerSignal(std::uint64_t epoch) const {
    const std::uint64_t now = dependencies_.uptimeNanoseconds() / kIntervalNS;
    std::lock_guard lock(mutex_);
    return speaker_.hasSignal(epoch, now);
}

AudioWaveformMonitor::History AudioWaveformMonitor::history(Channel channel) const {
    std::lock_guard lock(mutex_);
    return channel == Channel::microphone ? microphone_ : speaker_;
}

} // namespace jorvale
