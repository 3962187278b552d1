#pragma once
// Captures what the computer plays into the virtual speaker "com.jorvale.speaker.device" and hands it,
// block by block with its expiry, to the speaker sender.
//
// The capture always runs the device-input path: an IO proc on the device writes each callback's
// stereo input with its host time into a timestamped sample queue, optionally through a capture clock
// that places every sample on the device's input timeline ("positioned"). On top of that it can read a
// better source through a shared PCM ring (a process tap on the device's output, or a broker's ring
// opened through SharedSpeakerBridge) and, when that source stalls or fails, continue on the device
// input exactly at the next frame, with neither a gap nor a repeated frame.
//
// 1. An actor on its own strand (or on the strand it is given as its executor, shared with its owner): create()
//    it and keep the shared handle. Every member is awaited from the owner; state changes only on the strand.
// 2. generation is renewed by every start and stop: a rate or buffer poll, a shared-ring open or a
//    hand-off of an earlier run ends with CancellationError, so a stop always wins over a start in
//    progress.
// 3. The device's IO thread and the tap's IO thread touch only the queue, the clock and the rings
//    (JVSpeakerCapture.h), never the actor's fields.
// 4. When the IO proc cannot be destroyed, or the buffer size cannot be restored, stop() throws and
//    keeps its resources; a later stop() tries again. SpeakerCaptureOwner keeps such a capture held.
// 5. Releasing the actor frees its optional state (leases, hand-off) but does not stop the device: the
//    owner stops it first.
// 6. Where each member runs: the public awaitables may be awaited from any executor and run on the strand;
//    every private member runs on the strand. The members are defined in VirtualSpeakerCapture.cpp (making,
//    helpers, status, probe), VirtualSpeakerCaptureDevice.cpp (start, buffer profile, discard, stop),
//    VirtualSpeakerCaptureReads.cpp (reads and expiry) and VirtualSpeakerCaptureHandoff.cpp (hand-off, device
//    tap, shared ring); the shared ring's reader is SharedSpeakerCaptureInput, plain values SpeakerCaptureValues.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Apps/macOS/Audio/JVSpeakerCapture.h"
#include "Apps/macOS/Audio/SharedSpeakerCaptureInput.h"
#include "Apps/macOS/Audio/SpeakerCaptureSource.h"
#include "Apps/macOS/Audio/SpeakerCaptureValues.h"
#include "AudioCore/JVQueue.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/HostTime.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDefaults.h"

namespace jorvale {

class SpeakerTapCapture;
class SpeakerTapAcquisition;

// The log of the speaker capture (subsystem "com.jorvale.mac", category "SpeakerCapture").
const platform::Log& speakerCaptureLog();

class VirtualSpeakerCapture final : public platform::Actor,
                                    public SpeakerCaptureSource,
                                    public std::enable_shared_from_this<VirtualSpeakerCapture> {
public:
    static constexpr const char* kSpeakerDeviceUID = "com.jorvale.speaker.device";
    static constexpr std::uint32_t kExpectedLookbackFrames = 512;
    static constexpr std::uint32_t kMaximumBlockFrames = 3840;

    using OpenSharedPCM = std::function<asio::awaitable<SharedSpeakerPCMLeaseRef>(AudioObjectID)>;
    // Builds and starts a tap on the device's output stream into the given input (see SpeakerTapCapture).
    using TapStart = std::function<void(SpeakerTapCapture&, const std::string& deviceUID,
                                        const std::function<bool()>& isRequested)>;

    struct Dependencies {
        platform::AudioHardwareClient* hardware = nullptr; // null: the process's shared client
        platform::Clock* clock = nullptr;                  // continuous clock; null: the system's
        platform::UserDefaults* defaults = nullptr;        // null: the standard user defaults
        asio::any_io_executor tapQueue;                    // the tap-open queue; empty: a thread of its own
        TapStart tapStart;                                 // empty: SpeakerTapCapture::start
    };

    struct Options {
        bool requiresSourceFrames = false;
        std::string deviceUID = kSpeakerDeviceUID;
        OpenSharedPCM openSharedPCM;
        bool prefersReadySharedFallback = false;
    };

    static std::shared_ptr<VirtualSpeakerCapture> create(const asio::any_io_executor& executor, Options options);
    static std::shared_ptr<VirtualSpeakerCapture> create(const asio::any_io_executor& executor, Options options,
                                                         Dependencies dependencies);
    ~VirtualSpeakerCapture() override;

    // Any thread: fixed at construction.
    bool enablesDeviceTap() const { return enablesDeviceTap_; }

    // The source's operations (any executor; each runs on the strand).

    asio::awaitable<void> start(bool retainingExpiryHeadroom, bool useSharedPCM) override;
    asio::awaitable<void> start(bool retainingExpiryHeadroom) override;
    asio::awaitable<void> discard() override;
    asio::awaitable<void> promotePreparedSharedPCM() override;
    asio::awaitable<void> prepareDeviceTap() override;
    asio::awaitable<void> applyBufferProfile() override;
    asio::awaitable<std::uint64_t> queuedFrames() override;
    asio::awaitable<std::uint64_t> trim(std::uint32_t keeping) override;
    asio::awaitable<std::uint64_t> discardExpired() override;
    asio::awaitable<CreditRecoveryDrops> discardOnCreditRecovery() override;
    asio::awaitable<std::string> diagnostics() override;
    asio::awaitable<std::optional<SpeakerCaptureBlock>> read(std::uint32_t frames, bool allowCaptureGaps) override;
    asio::awaitable<SpeakerCaptureRead> readForSend(std::uint32_t frames, bool allowCaptureGaps, bool predictsWait,
                                                    AudioCaptureRetry::Window waitWindow,
                                                    bool discardExpiredBeforeRead) override;
    asio::awaitable<void> stop() override;

    // The capture's counters as they stand, which the status line (diagnostics()) prints: the device (0 before
    // a start and after a stop), its IO buffer size and the status of reading it, the frames of the last device
    // callback, the queued frames, the samples the full queue dropped since the last discard and those it
    // dropped during preparation, and with a capture clock the device input frame of the next read.
    struct Status {
        AudioObjectID device = 0;
        std::uint32_t bufferFrames = 0;
        OSStatus bufferStatus = 0;
        std::uint32_t callbackFrames = 0;
        std::uint64_t queuedFrames = 0;
        std::uint64_t droppedSamples = 0;
        std::uint64_t preparationDroppedSamples = 0;
        bool positioned = false;
        std::optional<std::uint64_t> nextDeviceInputFrame;

        // "IOBufferFrames=… callbackFrames=… status=… queueFrames=… dropped=… preparationDropped=…", with a
        // capture clock followed by " nextDeviceInputFrame=" and the frame or "unavailable".
        std::string line() const;
    };
    // Any executor; taken on the strand.
    asio::awaitable<Status> status();

    // Hand-off operations (any executor; each runs on the strand).
    asio::awaitable<SpeakerCaptureHandoffTimeline> handoffTimeline(std::uint32_t expectedLookbackFrames);
    asio::awaitable<void> trimHandoffOverlap(SpeakerCaptureHandoffTimeline timeline, std::uint64_t before);
    asio::awaitable<SpeakerCaptureRead> readForHandoff(SpeakerCaptureHandoffTimeline timeline,
                                                       std::uint64_t nextSourceFrame, std::uint32_t upTo,
                                                       bool predictsWait, bool requiresCompleteRead);

    // For tests (any executor; taken on the strand): the state a test checks between reads.
    struct Probe {
        bool hasQueue = false;
        bool hasClock = false;
        bool sharedHandoffActive = false; // a source is being read
        bool continuing = false;          // retired: frame-aligned device-input reads
        std::optional<std::uint64_t> nextCaptureSample;
        std::optional<std::uint64_t> nextSourceFrame;
        bool hasBufferChange = false;
        bool hasTapAcquisition = false;
        bool hasDeviceTap = false;
    };
    asio::awaitable<Probe> probe();

    struct Private;
    VirtualSpeakerCapture(const asio::any_io_executor& executor, Options options, Dependencies dependencies, Private);

private:
    // Everything below is touched only on the strand.
    struct BufferChange {
        std::uint32_t original = 0;
        std::uint32_t requested = 0;
    };
    struct Resources {
        AudioObjectID device = 0;
        AudioDeviceIOProcID proc = nullptr;
        JVQueue* queue = nullptr;
        JVSpeakerCaptureClock* sourceClock = nullptr;
        std::optional<BufferChange> bufferChange;
    };
    struct SharedHandoff {
        SpeakerCaptureHandoffTimeline timeline;
        std::shared_ptr<SharedSpeakerCaptureInput> input;
        std::optional<std::uint64_t> nextSourceFrame;
        Instant waitUntil;
    };
    struct TapVerification {
        SpeakerCaptureHandoffTimeline timeline;
        Instant deadline;
        std::optional<SpeakerCaptureBlock> witness;
    };
    struct PreparedSharedPCM {
        SharedSpeakerPCMLeaseRef lease;
        std::shared_ptr<SharedSpeakerCaptureInput> input;
    };

    asio::awaitable<void> startBody(bool retainingExpiryHeadroom, bool useSharedPCM);
    asio::awaitable<void> applyBufferProfileBody();
    asio::awaitable<SpeakerCaptureRead> readForSendBody(std::uint32_t frames, bool allowCaptureGaps, bool predictsWait,
                                                        AudioCaptureRetry::Window waitWindow,
                                                        bool discardExpiredBeforeRead);
    asio::awaitable<void> checkRun(const UUID& generation);
    void stopNow();
    void discardNow();
    std::uint64_t queuedFramesNow() const;
    Status statusNow() const;
    SpeakerCaptureHandoffTimeline handoffTimelineNow(std::uint32_t expectedLookbackFrames);
    void trimHandoffOverlapNow(const SpeakerCaptureHandoffTimeline& timeline, std::uint64_t before);
    SpeakerCaptureRead readForHandoffNow(const SpeakerCaptureHandoffTimeline& timeline, std::uint64_t nextSourceFrame,
                                         std::uint32_t upTo, bool predictsWait, bool requiresCompleteRead);
    SpeakerCaptureBlock readCapturedBlock(std::uint32_t frames, bool allowCaptureGaps);
    SpeakerCaptureSource::CreditRecoveryDrops discardExpiredNow(std::uint64_t reservingNanoseconds);
    Duration captureWait(std::uint32_t frames, std::int64_t capUs) const;
    std::optional<SpeakerCaptureRead> verifyDeviceTap(std::uint32_t frames);
    std::optional<SpeakerCaptureRead> readFromSharedHandoff(std::uint32_t frames, bool predictsWait);
    bool canFinishFromLegacyInput(const SharedHandoff& handoff, std::uint32_t frames);
    void releaseDeviceTap();
    void takeTapAcquisition();
    std::optional<std::uint32_t> readBufferSize(OSStatus& status) const;
    std::uint64_t windowTicks() const;
    void checkCurrent(const SpeakerCaptureHandoffTimeline& timeline) const;

    platform::AudioHardwareClient& hardware_;
    platform::Clock& clock_;
    platform::UserDefaults& defaults_;
    asio::any_io_executor tapQueue_;
    TapStart tapStart_;

    Resources resources_;
    std::uint64_t preparationDrops_ = 0;
    std::optional<std::uint64_t> nextCaptureSample_;
    UUID generation_;
    std::optional<SharedHandoff> sharedHandoff_;
    std::optional<PreparedSharedPCM> preparedSharedPCM_;
    SharedSpeakerPCMLeaseRef sharedPCMLease_;
    std::shared_ptr<SpeakerTapAcquisition> tapAcquisition_;
    std::shared_ptr<SpeakerTapCapture> deviceTap_;
    std::optional<TapVerification> tapVerification_;
    bool requiresSourceFrames_;
    std::string deviceUID_;
    OpenSharedPCM openSharedPCM_;
    bool enablesDeviceTap_;
    bool prefersReadySharedFallback_;
    platform::HostTimebase timebase_;
    std::optional<SpeakerHALBufferProfile> bufferProfile_;
};

} // namespace jorvale
