#pragma once
// The diagnostic recording objects a session holds, in the narrow form the session touches them. The diagnostic
// recordings give them their full behaviour in place. Touched only on the session's strand.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Diagnostics/DiagnosticDirection.h"

namespace jorvale {

// Per-session audio counters.
struct DiagnosticAudioCounters {
    std::uint64_t receivedBlocks = 0;
    std::uint64_t sentBlocks = 0;
};

// The session's periodic audio summary: one track per direction.
struct DiagnosticAudioSummary {
    static constexpr Duration kPeriod = Duration::seconds(2);

    struct Track {
        std::uint64_t epoch = 0;
        bool active = true;
        std::uint64_t frames = 0;
        std::uint64_t timelineGaps = 0;
        std::optional<std::uint64_t> nextFrame;
        float peak = 0;
        float windowPeak = 0;
        std::optional<std::ptrdiff_t> codecQueuePeak;
        std::uint64_t reportedFrames = 0;
        std::uint64_t reportedGaps = 0;
    };

    std::map<DiagnosticDirection, Track> tracks;

    // One block of `frames` frames starting at `frame` whose largest absolute sample is `peak`.
    void observe(DiagnosticDirection direction, std::uint64_t epoch, std::uint64_t frame, std::uint64_t frames,
                 float peak) {
        auto found = tracks.find(direction);
        if (found == tracks.end() || found->second.epoch != epoch) {
            Track track;
            track.epoch = epoch;
            track.frames = frames;
            track.nextFrame = frame + frames;
            track.peak = peak;
            track.windowPeak = peak;
            tracks[direction] = track;
            return;
        }
        Track& track = found->second;
        if (!track.nextFrame) {
            track.nextFrame = frame;
        } else if (frame > *track.nextFrame) {
            track.timelineGaps += frame - *track.nextFrame;
        }
        track.frames += frames;
        track.nextFrame = std::max(*track.nextFrame, frame + frames);
        track.peak = std::max(track.peak, peak);
        track.windowPeak = std::max(track.windowPeak, peak);
    }

    void resetWindows() {
        for (auto& [direction, track] : tracks) {
            track.windowPeak = 0;
            track.reportedFrames = track.frames;
            track.reportedGaps = track.timelineGaps;
        }
    }

    void setCodecQueuePeaks(const std::map<std::uint64_t, std::ptrdiff_t>& peaks) {
        for (auto& [direction, track] : tracks) {
            auto found = peaks.find(track.epoch);
            if (found != peaks.end()) track.codecQueuePeak = found->second;
        }
    }

    void finish(std::optional<std::uint64_t> epoch, const DiagnosticAudioCounters&) {
        for (auto& [direction, track] : tracks) {
            if (!epoch || track.epoch == *epoch) track.active = false;
        }
    }

    bool active() const {
        return std::any_of(tracks.begin(), tracks.end(), [](const auto& entry) { return entry.second.active; });
    }

    // The record of the window since the last one, or nothing when no track has anything to report.
    std::optional<StateTraceRecord> take(const std::string& connectionID, const DiagnosticAudioCounters& counters,
                                         bool final) {
        if (tracks.empty()) return std::nullopt;
        StateTraceFields fields;
        for (auto& [direction, track] : tracks) {
            const std::string prefix(rawValue(direction));
            fields[prefix + ".epoch"] = std::to_string(track.epoch);
            fields[prefix + ".frames"] = std::to_string(track.frames - track.reportedFrames);
            fields[prefix + ".timelineGaps"] = std::to_string(track.timelineGaps - track.reportedGaps);
            fields[prefix + ".peak"] = std::to_string(track.windowPeak);
            track.reportedFrames = track.frames;
            track.reportedGaps = track.timelineGaps;
            track.windowPeak = 0;
        }
        fields["receivedBlocks"] = std::to_string(counters.receivedBlocks);
        fields["sentBlocks"] = std::to_string(counters.sentBlocks);
        StateTraceContext context;
        context.connectionID = connectionID;
        const std::string state = active() ? "active" : "ended";
        return StateTraceRecord("audio.summary", final ? "end" : "interval", state, state, StateTraceOutcome::accepted,
                                "", std::move(context), std::move(fields), StateTraceFrequency::frequent, std::nullopt);
    }
};

} // namespace jorvale
