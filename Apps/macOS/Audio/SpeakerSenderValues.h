#pragma once
// Plain values and decisions of the speaker sender: its phase as the owner sees it, the stall error, the timing
// table by link class and the preparation deadline, the credit window's room, the gathered capture block, the
// causes of capture discards, the capture options of a start, the watchdog's decisions (link grading with
// strikes, stall threshold, wake time, metrics record), and the end of a stream (the peer's stop notice, the
// summary lines, the phase reported). No clocks, threads or I/O: the sender passes instants and counters in.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Apps/macOS/Audio/SpeakerCaptureValues.h"
#include "Platform/Foundation/Duration.h"
#include "Shared/Protocol/ControlMessage.h"
#include "Shared/Protocol/LinkQuality.h"
#include "Shared/Protocol/LinkQualityMonitor.h"
#include "Shared/Protocol/SpeakerMetrics.h"
#include "Shared/Protocol/SpeakerSendMachine.h"

namespace jorvale {

// What the sender reports through onPhase.
struct SpeakerSenderPhase {
    enum class Kind : std::uint8_t { failed, recoveryRequired, preparing, running, stopped };
    Kind kind = Kind::stopped;
    std::string text;  // failed and recoveryRequired only

    static SpeakerSenderPhase failed(std::string t) { return {Kind::failed, std::move(t)}; }
    static SpeakerSenderPhase recoveryRequired(std::string t) { return {Kind::recoveryRequired, std::move(t)}; }
    static SpeakerSenderPhase preparing() { return {Kind::preparing, {}}; }
    static SpeakerSenderPhase running() { return {Kind::running, {}}; }
    static SpeakerSenderPhase stopped() { return {Kind::stopped, {}}; }
    bool operator==(const SpeakerSenderPhase& other) const {
        const bool texted = kind == Kind::failed || kind == Kind::recoveryRequired;
        return kind == other.kind && (!texted || text == other.text);
    }
    // "failed(text)", "recoveryRequired(text)", "preparing", "running", "stopped".
    std::string description() const;
};

// The watchdog's error for a stream whose send credit stopped advancing.
class SpeakerTransportStalled : public std::runtime_error {
public:
    SpeakerTransportStalled(std::string message, bool transportLost)
        : std::runtime_error(message), message_(std::move(message)), transportLost_(transportLost) {}
    const std::string& message() const { return message_; }
    const std::string& localizedDescription() const { return message_; }
    bool transportLost() const { return transportLost_; }

private:
    std::string message_;
    bool transportLost_;
};

// Nine durations, three rows by link class (good, typical, constrained), stored row after row.
struct SpeakerTimingTable {
    enum class Row : std::uint8_t { stepDeadline = 0, progressFreshness = 1, stallLimit = 2 };
    static constexpr std::array<Duration, 9> kValues{
        Duration::milliseconds(1'500), Duration::milliseconds(2'250), Duration::milliseconds(3'500),
        Duration::milliseconds(90),    Duration::milliseconds(200),   Duration::milliseconds(450),
        Duration::milliseconds(1'200), Duration::milliseconds(2'000), Duration::milliseconds(3'000)};
    static constexpr Duration value(Row row, LinkQuality quality) {
        return kValues[static_cast<std::size_t>(row) * 3 + quality.index()];
    }
    static constexpr Duration stepDeadline(LinkQuality q) { return value(Row::stepDeadline, q); }
    static constexpr Duration progressFreshness(LinkQuality q) { return value(Row::progressFreshness, q); }
    static constexpr Duration stallLimit(LinkQuality q) { return value(Row::stallLimit, q); }
};

// Whether a preparation wait has run out: the machine waits for the receiver, captured frames or playback, and
// the step's deadline for the link class has passed since the wait began.
inline bool speakerPreparationTimedOut(const SpeakerSendMachine& flow, Instant now, Instant waitStart,
                                       LinkQuality quality) {
    using Step = SpeakerSendMachine::Preparation;
    const bool waiting = flow.phase.kind == SpeakerSendMachine::Phase::Kind::preparing &&
                         (flow.phase.step == Step::receiver || flow.phase.step == Step::captureFrames ||
                          flow.phase.step == Step::playback);
    return waiting && now - waitStart >= SpeakerTimingTable::stepDeadline(quality);
}

// The send machine's credit window seen by the pump's credit wait.
struct SpeakerCreditRoom {
    static constexpr std::uint64_t kWindowFrames = SpeakerSendMachine::kCreditWindowFrames;
    // Room for `frames` more with `outstanding` in flight: a parked wait resumes.
    static constexpr bool fits(std::uint64_t outstanding, std::uint64_t frames) {
        return outstanding <= kWindowFrames && kWindowFrames - outstanding >= frames;
    }
    // A wait parks only without room in a window that is not over-full (an over-full one is the backlog
    // check's to end, not a wait's).
    static constexpr bool mustWait(std::uint64_t outstanding, std::uint64_t frames) {
        return outstanding <= kWindowFrames && !fits(outstanding, frames);
    }
};

// The link class from the control link's probe scores: typical with fewer than 3 scores or none; else good
// from 80, typical from 45, constrained below.
LinkQuality speakerLinkClass(const LinkQualityMonitor& monitor);

// Milliseconds of a duration as the sender prints and compares them: seconds × 1000 + attoseconds / 10^15.
double speakerMilliseconds(Duration duration);
// The shortest decimal text that reads back to the same double ("12.5", "0", "1e+21").
std::string shortestDecimal(double value);

// Capture audio gathered towards one send block.
struct PendingSpeakerBlock {
    std::uint64_t frame = 0;
    Instant expiresAt;
    std::vector<float> samples;

    // Throws MicError "扬声器采集片段缺少连续设备坐标" for a block without device frame or with drops before it.
    PendingSpeakerBlock(const SpeakerCaptureBlock& block, std::uint32_t capacity);
    // Throws MicError "扬声器采集片段未按源帧接续" (nothing changes) unless the block follows on exactly.
    void append(const SpeakerCaptureBlock& block);
    std::uint64_t frames() const { return samples.size() / 2; }
};

// Why the pump dropped captured frames; the case name is the cause text of the discard evidence.
enum class SpeakerCaptureDiscard : std::uint64_t { legacyCredit = 0, overflow = 1, age = 2, recoveryReserve = 3 };
std::optional<SpeakerCaptureDiscard> speakerCaptureDiscardFromRawValue(std::uint64_t raw);
std::string_view speakerCaptureDiscardName(SpeakerCaptureDiscard cause);

// The capture options of a start, decided once the block length is known. The user defaults are read only
// when long blocks over the session connection are used (`readDefault` is called for the keys it needs).
struct SpeakerCaptureOptions {
    bool usesLongTCPBlocks = false;
    bool retainingExpiryHeadroom = false;
    bool discardExpiredBeforeRead = false;
    bool batchesCreditWait = false;
    bool useSharedPCM = false;
    bool operator==(const SpeakerCaptureOptions&) const = default;

    template <typename ReadDefault>
    static SpeakerCaptureOptions decide(bool receiptFlowControl, bool usesDatagrams, std::uint32_t blockFrames,
                                        bool matchesShorterDuration, bool retainingOutput, ReadDefault&& readDefault) {
        SpeakerCaptureOptions options;
        options.usesLongTCPBlocks = receiptFlowControl && !usesDatagrams &&
                                    (blockFrames == 1'280 || blockFrames == 1'440 || matchesShorterDuration);
        if (options.usesLongTCPBlocks) {
            if (readDefault("enableSpeakerCaptureExpiryHeadroom")) {
                options.retainingExpiryHeadroom = true;
                options.discardExpiredBeforeRead = true;
                options.batchesCreditWait = readDefault("enableBatchedSpeakerCreditWait");
            } else {
                options.discardExpiredBeforeRead = readDefault("enableSpeakerCapturePreReadExpiry");
            }
        }
        options.useSharedPCM = options.usesLongTCPBlocks && !retainingOutput;
        return options;
    }
};

// The watchdog's link grading, run every 250 ms. Strikes count consecutive troubled evaluations (0 ... 2);
// two force constrained, and only two clean ones in a row release it again.
struct SpeakerLinkGrading {
    int strikes = 0;
    LinkQuality floor = LinkQuality::good;

    struct Input {
        LinkQuality measured = LinkQuality::typical;
        Duration progressAge;
        bool observingCreditShortage = false;
        std::uint64_t discardDelta = 0;
        std::uint64_t sentDelta = 0;
    };
    struct Result;
    Result evaluate(const Input& input) const;
    bool operator==(const SpeakerLinkGrading&) const = default;
};

struct SpeakerLinkGrading::Result {
    SpeakerLinkGrading next;
    LinkQuality quality = LinkQuality::typical;
    bool trouble = false;
};

struct SpeakerWatchdogRules {
    static constexpr Duration kTick = Duration::milliseconds(20);
    static constexpr Duration kEvaluationPeriod = Duration::milliseconds(250);
    static constexpr Duration kMetricsPeriod = Duration::seconds(1);
    static constexpr Duration kDatagramStallLimit = Duration::seconds(5);

    // 5 s for datagram media, else the stall limit of the current class.
    static Duration stallThreshold(bool usesDatagrams, LinkQuality quality) {
        return usesDatagrams ? kDatagramStallLimit : SpeakerTimingTable::stallLimit(quality);
    }
    // Receipts over the session connection stall the receive credit, everything else the playback progress.
    static std::string stallMessage(bool receiptFlowControl, bool usesDatagrams);
    // Whether the credit is bounded by the send machine itself (no backlog check needed).
    static bool creditGuarded(const SpeakerSendMachine& flow) {
        return (flow.deadlineRecovery && flow.phase.kind == SpeakerSendMachine::Phase::Kind::running) ||
               flow.receiptFlowControl;
    }
    // Running for at least the threshold since the last credit advance.
    static bool stalled(const SpeakerSendMachine& flow, Instant now, Instant lastCreditAdvance, Duration threshold) {
        return flow.phase.kind == SpeakerSendMachine::Phase::Kind::running && now - lastCreditAdvance >= threshold;
    }
    // The next wake: in deadline mode while running, the earliest of the stall deadline, the next evaluation and
    // the next metrics; otherwise one tick from now.
    static Instant nextWake(bool deadlineMode, bool running, Instant now, Instant lastCreditAdvance, Duration threshold,
                            Instant evaluationMark, Instant metricsMark);
    // Whether the route is polled this tick (the route watch reports failures in deadline mode).
    static bool pollsRoute(bool deadlineMode, const SpeakerSendMachine::Phase& phase);
};

// The counters a metrics record is built from.
struct SpeakerMetricsInput {
    std::uint64_t epoch = 0;
    std::uint64_t packets = 0;
    Duration progressAge;
    double maximumProgressAgeMS = 0;
    std::uint64_t captureQueuedFrames = 0;
    std::uint64_t captureEmptyReads = 0;
    bool waitPrediction = true;
    bool thirtyMillisecondWindow = false;
    std::uint64_t captureDiscardedFrames = 0;
    std::uint64_t captureExpiredFrames = 0;
    std::uint64_t captureOverflowFrames = 0;
    std::string timestamp;
};
SpeakerMetrics makeSpeakerMetrics(const SpeakerSendMachine& flow, const SpeakerMetricsInput& input);

// The peer's `speakerStop` for an epoch: a failure text, when there is one, is the reason and marks the audio
// failed; otherwise the stop's own reason, failed as asked.
ControlMessage speakerStopNotice(std::uint64_t epoch, const std::optional<std::string>& failureText,
                                 const std::string& reason, bool failed);

// The counters of a stream a verbose teardown prints beside the send machine's.
struct SpeakerStreamCounters {
    std::uint64_t captureDiscardedFrames = 0;
    std::uint64_t captureOverflowFrames = 0;
    std::uint64_t datagramUnavailable = 0;
    std::uint64_t expiredCaptureQueue = 0;
    std::uint64_t expiredBeforeEncoding = 0;
    std::uint64_t expiredBeforeNetworkSubmit = 0;
    double maximumProgressAgeMS = 0;
    double maximumReceiptGapMS = 0;
};
// The teardown's summary lines: "deadline" with deadline recovery, then "datagram" for datagram media or else
// "receipt" with receipt flow control; none for a legacy stream.
std::vector<std::string> speakerStopSummary(std::uint64_t epoch, const SpeakerSendMachine& flow,
                                            const SpeakerStreamCounters& counters);

// What a finished teardown reports to the owner: recoveryRequired with the failure text, else failed with the
// reason or stopped; the status text is the failure text or the reason.
struct SpeakerSenderEnd {
    SpeakerSenderPhase phase;
    std::string stateText;
    static SpeakerSenderEnd of(const std::optional<std::string>& failureText, bool failed, const std::string& reason);
};

} // namespace jorvale
