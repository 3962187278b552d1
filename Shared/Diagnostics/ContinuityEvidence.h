#pragma once
// Opt-in evidence lines of how continuously the media streams flow: per-stream counters sampled at most once
// every 5 s per epoch, the duplex feedback counts, and the moment the first microphone packet is submitted.
// Lines go to the log with subsystem "com.jorvale.audio" and category "ContinuityEvidence".
//
// 1. The switches "--duplex-continuity-evidence" and "--microphone-startup-evidence" are read once, at first
//    use, from the process arguments; without them a call costs one flag test (no clock read, no details).
// 2. A ContinuityEvidence value is the sampling state of one stream, mutated only on its owner's executor;
//    the static operations may be called from any thread.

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

    static bool enabled();
    static bool microphoneStartupEnabled();
    // For tests: replaces the switches and where lines go (nullopt / empty: back to the defaults).
    static void overrideForTesting(std::optional<Switches> switches, LineWriter writer, platform::Clock* clock);

    void sample(Stream stream, std::uint64_t epoch, std::uint64_t frames, std::uint64_t discarded,
                std::uint64_t expired, std::uint64_t missing, std::uint64_t late, std::uint64_t rebuffers,
                std::uint64_t concealed, std::uint64_t skipped,
                const std::optional<DiagnosticAudioCounters::SendExpiry>& sendExpiry, std::uint64_t captureOverflow);

    static void sampleDuplexFeedback(std::uint64_t epoch, long standaloneWrites, long carriedReceipts,
                                     long carriedProgress, bool shortBlockCoalescing);
    // `details` is evaluated only when the line is written.
    static void recordMicrophoneStartup(const std::string& event, std::uint64_t duplex, std::uint64_t epoch,
                                        const std::function<std::string()>& details);

    std::optional<std::uint64_t> sampledEpoch() const { return sampledEpoch_; }

private:
    std::optional<std::uint64_t> sampledEpoch_;
    Instant nextSample_{};
};

} // namespace jorvale
