#pragma once
// Opt-in evidence lines of how continuously the media streams flow: per-stream counters sampled at most once
// every 5 s per epoch, the duplex feedback counts, and the moment the first microphone packet is submitted.
// Lines go to the log with subsystem "com.jorvale.audio" and category "ContinuityEvidence".
//
// 1. A Source says which lines are on, where they go and which clock stamps them. The standard source reads
//    the switches "--duplex-continuity-evidence" and "--microphone-startup-evidence" once, at first use, from
//    the process arguments, writes to the log and stamps with the system uptime clock; owners take it unless
//    their caller passes another. With a switch off a call costs one flag test (no clock read, no details).
// 2. A ContinuityEvidence value is the sampling state of one stream with its source, mutated only on its
//    owner's executor; a Source's own operations may be called from any thread.

#include "Platform/Foundation/Clock.h"
#include "Shared/Diagnostics/DiagnosticAudioCounters.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace jorvale {

class ContinuityEvidence {
public:
    enum class Stream { microphoneSent, microphonePlayed, speakerSent, speakerPlayed };
    static const char* name(Stream stream);

    struct Switches {
        bool enabled = false;
        bool microphoneStartupEnabled = false;
    };
    using LineWriter = std::function<void(const std::string&)>;

    struct Source {
        Switches switches;
        LineWriter writer;                 // empty: the log
        platform::Clock* clock = nullptr;  // null: the system uptime clock

        // The process's own: switches from the arguments, lines to the log, the system uptime clock.
        static const Source& standard();

        void sampleDuplexFeedback(std::uint64_t epoch, long standaloneWrites, long carriedReceipts,
                                  long carriedProgress, bool shortBlockCoalescing) const;
        // `details` is evaluated only when the line is written.
        void recordMicrophoneStartup(const std::string& event, std::uint64_t duplex, std::uint64_t epoch,
                                     const std::function<std::string()>& details) const;

        Instant now() const;
        void write(const std::string& line) const;
    };

    explicit ContinuityEvidence(Source source = Source::standard()) : source_(std::move(source)) {}
    const Source& source() const { return source_; }

    void sample(Stream stream, std::uint64_t epoch, std::uint64_t frames, std::uint64_t discarded,
                std::uint64_t expired, std::uint64_t missing, std::uint64_t late, std::uint64_t rebuffers,
                std::uint64_t concealed, std::uint64_t skipped,
                const std::optional<DiagnosticAudioCounters::SendExpiry>& sendExpiry, std::uint64_t captureOverflow);

    std::optional<std::uint64_t> sampledEpoch() const { return sampledEpoch_; }

private:
    Source source_;
    std::optional<std::uint64_t> sampledEpoch_;
    Instant nextSample_{};
};

} // namespace jorvale
