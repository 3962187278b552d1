#pragma once
// The process tap path of the speaker capture: a private tap on the virtual speaker's output stream, a
// private aggregate device holding only the tap, a 256-frame buffer, and the IO proc jv_speaker_tap_io
// that feeds the tap's audio into a shared-ring capture input.
//
// 1. SpeakerTapCapture::start and stop make slow system calls: SpeakerTapAcquisition runs the build on
//    the tap-open queue, the capture actor polls it with takeIfReady(), and a capture nobody takes is
//    torn down there (stopAbandoned).
// 2. One slot per process: at most one tap is being built or waiting to be taken. A tap whose teardown
//    failed keeps the slot, so no further tap is built in this process.
// 3. The acquisition's state and the slot flag each have their own mutex, never held across a system
//    call. The tap's IO proc touches only the input's ring.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"

namespace jorvale {

class SpeakerTapCapture {
public:
    SpeakerTapCapture(std::shared_ptr<SharedSpeakerCaptureInput> input, platform::AudioHardwareClient& hardware)
        : input(std::move(input)), hardware_(hardware) {}

    // Builds the tap, the aggregate and the IO proc and starts them; throws MicError naming the step,
    // or CancellationError when isRequested() turned false. What was made stays recorded for stop().
    static void start(SpeakerTapCapture& capture, const std::string& deviceUID,
                      const std::function<bool()>& isRequested);
    // Tears down in order (proc, aggregate, tap); throws on the first failing step and keeps the rest.
    void stop();

    // Throws MicError "<operation>失败（<status>）" for a non-zero status.
    static void check(OSStatus status, const char* operation);

    std::shared_ptr<SharedSpeakerCaptureInput> input;
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    AudioDeviceIOProcID callback = nullptr;
    platform::AudioHardwareClient& hardware() { return hardware_; }

private:
    platform::AudioHardwareClient& hardware_;
};

class SpeakerTapAcquisition : public std::enable_shared_from_this<SpeakerTapAcquisition> {
public:
    using Start = VirtualSpeakerCapture::TapStart;
    enum class ResultKind { ready, pending, unavailable };
    struct Result {
        ResultKind kind = ResultKind::pending;
        std::shared_ptr<SpeakerTapCapture> capture;
    };

    // None when the process's one tap slot is taken. The worker runs on `queue`.
    static std::shared_ptr<SpeakerTapAcquisition> make(const std::string& deviceUID, Start start,
                                                       const asio::any_io_executor& queue,
                                                       platform::AudioHardwareClient& hardware,
                                                       platform::Clock& clock);

    Result takeIfReady();
    void cancel();

    // For tests: whether the process's slot is taken.
    static bool slotTaken();

private:
    enum class Phase { pending, complete, cancelled };
    SpeakerTapAcquisition(const asio::any_io_executor& queue) : queue_(queue) {}
    void work(std::string deviceUID, Start start, platform::AudioHardwareClient& hardware, platform::Clock& clock);
    static void stopAbandoned(const std::shared_ptr<SpeakerTapCapture>& capture);
    bool stillPending();

    asio::any_io_executor queue_;
    std::mutex mutex_;
    Phase phase_ = Phase::pending;
    std::shared_ptr<SpeakerTapCapture> capture_;
};

} // namespace jorvale
