#pragma once
// The session's audio summary: one track per direction (send, receive) of the frames, timeline gaps, peaks
// and folded counters of the current epoch, turned every 2 seconds into an "interval" record and at the end
// of the session's audio epochs into one "end" record of the machine "audio.summary".
//
// 1. A plain value owned by one session and touched only on its executor; the counters it reads are
//    thread-safe.
// 2. Tracks are visited send first, then receive.

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Diagnostics/DiagnosticAudioCounters.h"
#include "Shared/Diagnostics/DiagnosticDirection.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace jorvale {

class DiagnosticAudioSummary {
public:
    static constexpr Duration kPeriod = Duration::seconds(2);

    struct Track {
        std::uint64_t epoch = 0;
        bool active = true;
        std::uint64_t frames = 0;
        std::uint64_t timelineGaps = 0;
        std::optional<std::uint64_t> nextFrame;
        float peak = 0;
        float windowPeak = 0;
        std::optional<std::uint64_t> queuePeak;
        std::optional<std::ptrdiff_t> codecQueuePeak;
        DiagnosticAudioCounters::Values counters;
        std::uint64_t reportedFrames = 0;
        std::uint64_t reportedGaps = 0;
        DiagnosticAudioCounters::Values reportedCounters;
    };

    // One block of interleaved samples whose first frame is `frame`.
    void observe(DiagnosticDirection direction, std::span<const float> samples, std::uint64_t epoch,
                 std::uint8_t channels, std::uint64_t frame);
    // The same with the block already measured: `frames` frames whose largest absolute sample is `peak`.
    void observe(DiagnosticDirection direction, std::uint64_t epoch, std::uint64_t frame, std::uint64_t frames,
                 float peak);

    bool active() const;
    void resetWindows();
    void setCodecQueuePeaks(const std::map<std::uint64_t, std::ptrdiff_t>& peaks);
    void finish(std::optional<std::uint64_t> epoch, DiagnosticAudioCounters& counters);
    std::optional<StateTraceRecord> take(const std::string& connectionID, DiagnosticAudioCounters& counters, bool final);

    const std::map<DiagnosticDirection, Track>& tracks() const { return tracks_; }

    // Largest absolute sample value of a block.
    static float peakOf(std::span<const float> samples);

private:
    std::map<DiagnosticDirection, Track> tracks_; // send sorts before receive
};

} // namespace jorvale
