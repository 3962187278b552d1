/*
 * Turns stream counters and startup events into single text lines, stamped with a clock reading
 * and handed to the source's writer or, without one, to the log. A sample passes the switch, then
 * a five-second gate per epoch, and only then is its text built, so a refused call stays cheap.
 * The gate's state belongs to one ContinuityEvidence value; the Source operations are const and
 * leave it alone.
 */
#include "Shared/Diagnostics/ContinuityEvidence.h"

#include "Platform/Foundation/Log.h"
#include "Shared/Diagnostics/DiagnosticRun.h"

#include <algorithm>

namespace jorvale {
namespace {

ContinuityEvidence::Switches argumentSwitches() {
    const auto& arguments = DiagnosticRun::arguments();
    // An argument has to equal the flag in full; a form with a value appended does not switch
    // anything on.
    auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
    return ContinuityEvidence::Switches{has("--duplex-continuity-evidence"), has("--microphone-startup-evidence")};
}

std::string u(std::uint64_t value) { return std::to_string(value); }

} // namespace

const char* ContinuityEvidence::name(Stream stream) {
    switch (stream) {
    case Stream::microphoneSent: return "microphoneSent";
    case Stream::microphonePlayed: return "microphonePlayed";
    case Stream::speakerSent: return "speakerSent";
    case Stream::speakerPlayed: return "speakerPlayed";
    }
    return "";
}

const ContinuityEvidence::Source& ContinuityEvidence::Source::standard() {
    static const Source source{argumentSwitches(), {}, nullptr};
    return source;
}

// The clock is a plain pointer that the Source does not own, so it must outlive each copy of the
// Source.
Instant ContinuityEvidence::Source::now() const {
    return clock ? clock->now() : platform::SystemUptimeClock::shared().now();
}

void ContinuityEvidence::Source::write(const std::string& line) const {
    if (writer) return writer(line);
    // One log object, made on the first line that has no writer, serves all such sources.
    static const platform::Log log("com.jorvale.audio", "ContinuityEvidence");
    log.log(line);
}

void ContinuityEvidence::sample(Stream stream, std::uint64_t epoch, std::uint64_t frames, std::uint64_t discarded,
                                std::uint64_t expired, std::uint64_t missing, std::uint64_t late,
                                std::uint64_t rebuffers, std::uint64_t concealed, std::uint64_t skipped,
                                const std::optional<DiagnosticAudioCounters::SendExpiry>& sendExpiry,
                                std::uint64_t captureOverflow) {
    if (frames == 0 || !source_.switches.enabled) return;
    const Instant at = source_.now();
    // The gate holds back a repeated epoch only. Epoch 7 written at 10 s waits until 15 s, but
    // epoch 8 arriving at 12 s is written at once and moves the due time to 17 s.
    if (sampledEpoch_ == epoch && at < nextSample_) return;
    sampledEpoch_ = epoch;
    nextSample_ = at + Duration::seconds(5);
    // The split figures win over the passed total, so "expired" in the first line equals capture +
    // encoding + network in the second: 3, 2 and 1 give 6.
    if (sendExpiry) expired = sendExpiry->total();
    // Clamped before the cast: an uptime of -1 ns would otherwise wrap to 18446744073709551615.
    const std::string uptime = u(static_cast<std::uint64_t>(std::max<std::int64_t>(0, at.sinceOrigin().toNanoseconds())));
    source_.write("mediaContinuity stream=" + std::string(name(stream)) + " epoch=" + u(epoch) + " uptimeNS=" + uptime +
              " frames=" + u(frames) + " discarded=" + u(discarded) + " expired=" + u(expired) +
              " missing=" + u(missing) + " late=" + u(late) + " rebuffers=" + u(rebuffers) +
              " concealed=" + u(concealed) + " skipped=" + u(skipped));
    // captureOverflow appears in this second line only, so without sendExpiry it is not written.
    if (sendExpiry) {
        const char* head = stream == Stream::microphoneSent ? "microphoneContinuityExpiry" : "speakerContinuityExpiry";
        source_.write(std::string(head) + " epoch=" + u(epoch) + " uptimeNS=" + uptime + " capture=" +
                  u(sendExpiry->captureQueue) + " encoding=" + u(sendExpiry->beforeEncoding) +
                  " network=" + u(sendExpiry->beforeNetworkSubmit) + " captureOverflow=" + u(captureOverflow));
    }
}

void ContinuityEvidence::Source::sampleDuplexFeedback(std::uint64_t epoch, long standaloneWrites,
                                                      long carriedReceipts, long carriedProgress,
                                                      bool shortBlockCoalescing) const {
    const auto at = now().sinceOrigin().toNanoseconds();
    write("duplexFeedback epoch=" + u(epoch) + " uptimeNS=" + u(static_cast<std::uint64_t>(std::max<std::int64_t>(0, at))) +
              " standalone=" + std::to_string(standaloneWrites) + " carriedReceipts=" + std::to_string(carriedReceipts) +
              " carriedProgress=" + std::to_string(carriedProgress) +
              " shortBlockCoalescing=" + (shortBlockCoalescing ? "true" : "false"));
}

void ContinuityEvidence::Source::recordMicrophoneStartup(const std::string& event, std::uint64_t duplex,
                                                         std::uint64_t epoch,
                                                         const std::function<std::string()>& details) const {
    // Tested before details() runs, since building that text may be costly. With the switch on,
    // details must hold a callable: an empty std::function throws when called.
    if (!switches.microphoneStartupEnabled) return;
    const auto at = now().sinceOrigin().toNanoseconds();
    write("microphoneStartup event=" + event + " duplex=" + u(duplex) + " epoch=" + u(epoch) +
              " uptimeNS=" + u(static_cast<std::uint64_t>(std::max<std::int64_t>(0, at))) + " " + details());
}

} // namespace jorvale
