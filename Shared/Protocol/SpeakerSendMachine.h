#pragma once
// The send side of one speaker epoch: its phase, the frame timeline of what was sent, how far the phone has
// acknowledged it, and the credit window that bounds the audio in flight. A pure value owned by the speaker
// sender; every operation is a synchronous mutation or query and a refused operation changes nothing (except
// the two documented cases of progress() and captureAction()).
//
// Credit modes, chosen once per epoch by begin():
//   progress credit (no flags)   progress retires through playedFrames
//   deadline                     progress retires tracked ranges; timeline may skip; 960-frame recovery read
//   receipts                     receipts retire; expire() removes dropped blocks; progress moves the cursor only
//   datagrams                    datagramSubmitted() retires; expire() as above; receipts are invalid

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

class SpeakerSendMachine {
public:
    static constexpr std::uint64_t kCreditWindowFrames = 3'840;       // 80 ms at 48 kHz
    static constexpr std::uint64_t kInitialPacketFrames = 120;
    static constexpr std::uint64_t kBlockSizeFloorFrames = 240;
    static constexpr std::uint32_t kRecoveryReadFrames = 960;          // 20 ms at 48 kHz
    static constexpr Duration kObservationTime = Duration::milliseconds(20);
    static constexpr std::uint64_t kTimelineGapFrames = 48'000;        // 1 s
    static constexpr std::uint64_t kReceiptTimelineGapFrames = 96'000; // 2 s
    static constexpr std::uint64_t kTrackedTimelineLimit = 1ull << 52;
    static constexpr std::uint64_t kMaximumPacketFramesAtBegin = 1'440;

    // Raw values 0 ... 6 in start order.
    enum class Preparation : std::uint8_t {
        routeHelper = 0,
        receiver = 1,
        warming = 2,
        capture = 3,
        routeActivation = 4,
        captureFrames = 5,
        playback = 6,
    };
    static std::optional<Preparation> preparationFromRawValue(int raw);
    static std::string_view name(Preparation step);

    struct Phase {
        enum class Kind : std::uint8_t { preparing, idle, running, stopping, recoveryRequired };
        Kind kind = Kind::idle;
        Preparation step = Preparation::routeHelper;  // meaningful only for preparing

        static Phase preparing(Preparation s) { return Phase{Kind::preparing, s}; }
        static Phase idle() { return Phase{Kind::idle, Preparation::routeHelper}; }
        static Phase running() { return Phase{Kind::running, Preparation::routeHelper}; }
        static Phase stopping() { return Phase{Kind::stopping, Preparation::routeHelper}; }
        static Phase recoveryRequired() { return Phase{Kind::recoveryRequired, Preparation::routeHelper}; }

        bool isActive() const { return kind == Kind::preparing || kind == Kind::running; }
        bool operator==(const Phase& other) const {
            return kind == other.kind && (kind != Kind::preparing || step == other.step);
        }
        std::string text() const;
    };

    struct Pending {
        std::uint64_t start = 0;
        std::uint64_t end = 0;  // exclusive
        bool operator==(const Pending&) const = default;
    };

    enum class Progress { accepted, ignored, invalid };
    enum class Credit { granted, wait, overrun };
    struct CaptureAction {
        enum class Kind { read, wait, overrun, readAtMost };
        Kind kind = Kind::read;
        std::uint32_t frames = 0;  // readAtMost only

        static CaptureAction read() { return {Kind::read, 0}; }
        static CaptureAction wait() { return {Kind::wait, 0}; }
        static CaptureAction overrun() { return {Kind::overrun, 0}; }
        static CaptureAction readAtMost(std::uint32_t frames) { return {Kind::readAtMost, frames}; }
        bool operator==(const CaptureAction&) const = default;
    };

    struct BeginRequest {
        std::uint64_t epoch = 0;
        std::uint64_t packetFrames = kInitialPacketFrames;
        bool supportsDeadline = false;
        bool supportsReceipts = false;
        bool supportsMediaDatagrams = false;
    };

    // Fields, in declaration order.
    Phase phase = Phase::idle();
    std::optional<std::uint64_t> epoch;
    std::uint64_t sentFrames = 0;
    std::uint64_t retiredFrames = 0;
    bool receiverAcknowledged = false;
    bool deadlineRecovery = false;
    bool receiptFlowControl = false;
    bool usesDatagrams = false;
    std::uint64_t playoutCursor = 0;
    std::uint64_t expiredFrames = 0;
    std::uint64_t timelineEnd = 0;
    std::uint64_t acknowledgedCursor = 0;
    std::vector<Pending> pending;
    std::optional<Duration> observingSince;
    std::uint64_t packetFrames = kInitialPacketFrames;

    // Transitions: true when applied, false (nothing changed) otherwise.
    bool begin(const BeginRequest& request);
    bool advance(Preparation step, std::uint64_t epoch);
    bool markRunning(std::uint64_t epoch);
    bool beginStopping(std::uint64_t epoch);
    bool finishStopping(std::uint64_t epoch, bool failed);
    void reset();

    // Inputs from the phone and the session.
    Progress progress(std::uint64_t playedFrames, std::uint64_t epoch);
    Progress receipt(std::uint64_t receivedThrough, std::uint64_t epoch);
    void datagramSubmitted(std::uint64_t through, std::uint64_t epoch);
    bool expire(std::uint64_t start, std::uint64_t frames, std::uint64_t epoch);

    // Questions of the capture pump.
    Credit credit(std::uint64_t queued, std::uint64_t nextFrames,
                  std::optional<std::uint64_t> sentBeforeQueueRead = std::nullopt) const;
    CaptureAction captureAction(std::uint64_t queued, Duration now);
    bool sent(std::uint64_t frames, std::uint64_t epoch, std::optional<std::uint64_t> frameIndex = std::nullopt);

    // sentFrames - retiredFrames - expiredFrames.
    std::uint64_t outstanding() const;

    // "running.ack=true.observing=false".
    std::string traceState() const;
    std::string traceSnapshot() const { return traceState(); }
    // sent, retired, creditCursor, playoutCursor, expired, receiverAcknowledged.
    StateTraceFields traceFields() const;

    bool operator==(const SpeakerSendMachine&) const = default;

private:
    bool epochCheck(std::uint64_t given) const;
    std::uint64_t available() const;
    void retire(std::uint64_t through);
};

} // namespace jorvale
