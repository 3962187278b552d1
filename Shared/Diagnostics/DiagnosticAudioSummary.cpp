/*
 * Condenses audio blocks into one trace record per interval and one at the end. observe() keeps a
 * track per direction with running totals, and take() adds the loss counters and reports either
 * the totals or their growth since the last report. finish() must come before the epoch's counters
 * are lost, because it moves them into the track and ends it; the final take() then reports the
 * track without reading them again. Nothing here locks, so calls on one summary must not overlap.
 */
#include "Shared/Diagnostics/DiagnosticAudioSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace jorvale {

static_assert(DiagnosticDirection::send < DiagnosticDirection::receive, "tracks are walked send first");

// Largest magnitude, so -0.8 and 0.5 give 0.8 and an empty block gives 0. A NaN sample is passed
// over, since comparing with it is false.
float DiagnosticAudioSummary::peakOf(std::span<const float> samples) {
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
}

void DiagnosticAudioSummary::observe(DiagnosticDirection direction, std::span<const float> samples,
                                     std::uint64_t epoch, std::uint8_t channels, std::uint64_t frame) {
    if (channels == 0 || samples.empty()) return;
    // Samples are interleaved: 960 samples in 2 channels are 480 frames. An incomplete last frame
    // is not counted, though its samples still enter the peak.
    const std::uint64_t frames = samples.size() / channels;
    if (frame > UINT64_MAX - frames) return;
    observe(direction, epoch, frame, frames, peakOf(samples));
}

void DiagnosticAudioSummary::observe(DiagnosticDirection direction, std::uint64_t epoch, std::uint64_t frame,
                                     std::uint64_t frames, float peak) {
    // Guards frame + frames below against wrapping; repeated here because this overload can be
    // called directly.
    if (frame > UINT64_MAX - frames) return;
    auto found = tracks_.find(direction);
    // A new epoch replaces the direction's track, totals included. Its first block sets the
    // expected position and never counts as a gap.
    if (found == tracks_.end() || found->second.epoch != epoch) {
        Track track;
        track.epoch = epoch;
        track.frames = frames;
        track.nextFrame = frame + frames;
        track.peak = peak;
        track.windowPeak = peak;
        tracks_[direction] = track;
        return;
    }
    Track& track = found->second;
    std::uint64_t start = frame;
    if (track.nextFrame) {
        // With frame 480 expected, a block of 480 frames at 960 adds a gap of 480 and moves the
        // expected frame to 1440. A late block at 480 then adds its frames, but neither shrinks
        // the gap nor moves the position back.
        if (*track.nextFrame < frame) track.timelineGaps += frame - *track.nextFrame;
        start = *track.nextFrame;
    }
    track.frames += frames;
    track.nextFrame = std::max(start, frame + frames);
    track.peak = std::max(track.peak, peak);
    track.windowPeak = std::max(track.windowPeak, peak);
}

bool DiagnosticAudioSummary::active() const {
    return std::any_of(tracks_.begin(), tracks_.end(), [](const auto& entry) { return entry.second.active; });
}

// Moves the baselines up to the current totals, so the next interval reports only later growth;
// the totals for the final record stay.
void DiagnosticAudioSummary::resetWindows() {
    for (auto& [direction, track] : tracks_) {
        track.reportedFrames = track.frames;
        track.reportedGaps = track.timelineGaps;
        track.reportedCounters = track.counters;
        track.windowPeak = 0;
    }
}

void DiagnosticAudioSummary::setCodecQueuePeaks(const std::map<std::uint64_t, std::ptrdiff_t>& peaks) {
    for (auto& [direction, track] : tracks_) {
        auto found = peaks.find(track.epoch);
        // Overwrites instead of taking a maximum; a track whose epoch is not listed keeps its
        // earlier peak.
        if (found != peaks.end()) track.codecQueuePeak = found->second;
    }
}

void DiagnosticAudioSummary::finish(std::optional<std::uint64_t> epoch, DiagnosticAudioCounters& counters) {
    for (auto& [direction, track] : tracks_) {
        if (!track.active || (epoch && track.epoch != *epoch)) continue;
        // Reading as finished removes the epoch's entry, and clearing the active flag below keeps
        // a second finish() from reading again.
        const auto values = counters.read(track.epoch, true);
        track.counters.merge(values);
        if (track.counters.queued) track.queuePeak = std::max(track.queuePeak.value_or(0), *track.counters.queued);
        track.active = false;
    }
}

std::optional<StateTraceRecord> DiagnosticAudioSummary::take(const std::string& connectionID,
                                                             DiagnosticAudioCounters& counters, bool final) {
    if (tracks_.empty()) return std::nullopt;
    StateTraceFields fields;
    for (auto& [direction, track] : tracks_) {
        // A finished track is left out of interval records but kept for the final one.
        if (!track.active && !final) continue;
        if (track.active) {
            const auto values = counters.read(track.epoch, false);
            track.counters.merge(values);
            if (values.queued) track.queuePeak = std::max(track.queuePeak.value_or(0), *values.queued);
        }
        const std::string prefix(rawValue(direction));
        auto put = [&](const char* suffix, std::uint64_t value) { fields[prefix + suffix] = std::to_string(value); };
        put("Epoch", track.epoch);
        // Totals never shrink, so the difference cannot wrap: 96000 frames with 48000 already
        // reported gives 48000 for this interval.
        put("Frames", final ? track.frames : track.frames - track.reportedFrames);
        put("Gap", final ? track.timelineGaps : track.timelineGaps - track.reportedGaps);
        const auto& now = track.counters;
        const auto& before = track.reportedCounters;
        put("Discarded", final ? now.discarded : now.discarded - before.discarded);
        put("Expired", final ? now.expired : now.expired - before.expired);
        put("Rebuffers", final ? now.rebuffers : now.rebuffers - before.rebuffers);
        // The final record takes the highest queue peak seen, an interval only its own. The codec
        // queue peak is a fallback under a different key.
        const std::optional<std::uint64_t> queuePeak = final ? track.queuePeak : track.counters.queued;
        if (queuePeak) {
            put("QueuePeak", *queuePeak);
        } else if (track.codecQueuePeak) {
            fields[prefix + "CodecQueuePeakBlocks"] = std::to_string(*track.codecQueuePeak);
        }
        char peak[32];
        std::snprintf(peak, sizeof peak, "%.4f", static_cast<double>(final ? track.peak : track.windowPeak));
        fields[prefix + "Peak"] = peak;
        if (final && direction == DiagnosticDirection::send && now.finalSendExpiry) {
            const auto& expiry = *now.finalSendExpiry;
            fields["sendExpired"] = std::to_string(expiry.total());
            fields["sendExpiredCaptureQueue"] = std::to_string(expiry.captureQueue);
            fields["sendExpiredBeforeEncoding"] = std::to_string(expiry.beforeEncoding);
            fields["sendExpiredBeforeNetworkSubmit"] = std::to_string(expiry.beforeNetworkSubmit);
        }
        track.reportedFrames = track.frames;
        track.reportedGaps = track.timelineGaps;
        track.reportedCounters = track.counters;
        track.windowPeak = 0;
        // Without this reset, an interval with no new queue figure would repeat the previous peak.
        track.counters.queued.reset();
    }
    if (final) tracks_.clear();
    // Empty when an interval finds only finished tracks.
    if (fields.empty()) return std::nullopt;
    StateTraceContext context;
    context.connectionID = connectionID;
    return StateTraceRecord("audio.summary", final ? "end" : "interval", "running", final ? "stopped" : "running",
                            final ? StateTraceOutcome::end : StateTraceOutcome::accepted, "", std::move(context),
                            std::move(fields), StateTraceFrequency::control, std::nullopt);
}

} // namespace jorvale
