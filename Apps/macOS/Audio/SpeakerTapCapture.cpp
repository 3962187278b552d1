/*
 * Builds a tap and aggregate device on a worker queue and hands the running capture to whoever
 * polls for it. make() claims the process-wide slot and posts work(), which runs the given start
 * function and publishes the capture under mutex_ if the phase is still pending. After that
 * takeIfReady() moves the capture out, or cancel() posts it back to the queue for teardown. The
 * slot is freed when the capture is taken or torn down, or when none was made; a failed teardown
 * keeps it.
 */
#include "Apps/macOS/Audio/SpeakerTapCapture.h"

#include <asio/post.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}
// The reference carries no lock of its own: read or write through it only while holding
// slotMutex().
bool& slotFlag() {
    static bool taken = false;
    return taken;
}

// Testing and setting under one lock lets just one of two concurrent callers get true. That caller
// then owes a releaseSlot().
bool takeSlot() {
    std::lock_guard lock(slotMutex());
    if (slotFlag()) {
        return false;
    }
    slotFlag() = true;
    return true;
}

void releaseSlot() {
    std::lock_guard lock(slotMutex());
    slotFlag() = false;
}

} // namespace

// With operation "启动 Tap" and status -50 the message reads "启动 Tap失败（-50）".
void SpeakerTapCapture::check(OSStatus status, const char* operation) {
    if (status != 0) {
        throw MicError(std::string(operation) + "失败（" + std::to_string(status) + "）");
    }
}

void SpeakerTapCapture::start(SpeakerTapCapture& capture, const std::string& deviceUID,
                              const std::function<bool()>& isRequested) {
    platform::AudioHardwareClient& hw = capture.hardware();
    // Every process, on the device's first output stream, private, unmuted.
    platform::AudioTapDescription description = platform::tapOfAllProcesses(deviceUID, 0);
    description.isPrivate = true;
    description.mute = platform::AudioTapDescription::MuteBehavior::unmuted;
    AudioObjectID tap = 0;
    check(hw.createProcessTap(description, &tap), "创建虚拟扬声器 Tap");
    // Recorded before the next call that can throw, so stop() finds the tap even when reading its
    // format fails.
    capture.tap = tap;

    AudioObjectPropertyAddress formatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof format;
    check(hw.getPropertyData(tap, &formatAddress, 0, nullptr, &size, &format), "读取 Tap 格式");
    // The format is not converted here, so every property has to match. A tap at 44,100 Hz, for
    // example, ends the build before an aggregate exists, leaving only the tap to destroy.
    if (format.mSampleRate != 48'000.0 || format.mChannelsPerFrame != 2 || format.mBitsPerChannel != 32 ||
        format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
        (format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) {
        throw MicError("虚拟扬声器 Tap 音频格式不受支持");
    }

    platform::AudioAggregateDeviceDescription aggregate;
    aggregate.name = "Kelvane Speaker Tap";
    // Core Audio identifies devices by UID, so a fresh one per build keeps this aggregate from
    // colliding with another.
    aggregate.uid = UUID::random().uuidString();
    aggregate.isPrivate = true;
    aggregate.taps.push_back({description.uuid, false});
    AudioObjectID device = 0;
    check(hw.createAggregateDevice(aggregate, &device), "创建 Tap 聚合设备");
    capture.aggregate = device;

    AudioObjectPropertyAddress bufferAddress{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // At the 48 kHz checked above, 256 frames are about 5.3 ms of audio per callback.
    const std::uint32_t frames = 256;
    check(hw.setPropertyData(device, &bufferAddress, 0, nullptr, sizeof frames, &frames), "设置 Tap 缓冲");
    if (!isRequested()) {
        throw platform::CancellationError();
    }
    AudioDeviceIOProcID proc = nullptr;
    check(hw.createIOProcID(device, &jv_speaker_tap_io, capture.input->handle(), &proc), "注册 Tap 回调");
    // stop() reads a null callback as "nothing registered", so a null handle is an error even with
    // a zero status.
    if (proc == nullptr) {
        throw MicError("Tap 回调未注册");
    }
    capture.callback = proc;
    // This follows registration, not running: it is set before the proc starts and cleared once
    // stop() has destroyed the proc.
    capture.input->registeredWithHAL = true;
    if (!isRequested()) {
        throw platform::CancellationError();
    }
    check(hw.startIOProc(device, proc), "启动 Tap");
}

void SpeakerTapCapture::stop() {
    // Each handle is cleared only after its own destroy call succeeded, so a repeated stop()
    // resumes at the step that failed. The result of stopping is ignored because the proc may
    // never have started, as when the last step of start() fails.
    if (callback != nullptr) {
        (void)hardware_.stopIOProc(aggregate, callback);
        check(hardware_.destroyIOProcID(aggregate, callback), "注销 Tap 回调");
        callback = nullptr;
        if (input) {
            input->registeredWithHAL = false;
        }
    }
    if (aggregate != 0) {
        check(hardware_.destroyAggregateDevice(aggregate), "销毁 Tap 聚合设备");
        aggregate = 0;
    }
    if (tap != 0) {
        check(hardware_.destroyProcessTap(tap), "销毁虚拟扬声器 Tap");
        tap = 0;
    }
}

bool SpeakerTapAcquisition::slotTaken() {
    std::lock_guard lock(slotMutex());
    return slotFlag();
}

std::shared_ptr<SpeakerTapAcquisition> SpeakerTapAcquisition::make(const std::string& deviceUID, Start start,
                                                                   const asio::any_io_executor& queue,
                                                                   platform::AudioHardwareClient& hardware,
                                                                   platform::Clock& clock) {
    if (!takeSlot()) {
        return nullptr;
    }
    std::shared_ptr<SpeakerTapAcquisition> acquisition(new SpeakerTapAcquisition(queue));
    // The job's shared handle keeps the acquisition alive even if the caller drops its own.
    // hardware and clock are captured by reference and must outlive the job.
    asio::post(queue, [acquisition, deviceUID, start = std::move(start), &hardware, &clock]() mutable {
        acquisition->work(deviceUID, std::move(start), hardware, clock);
    });
    return acquisition;
}

// The answer can be outdated as soon as the lock is released, which is why complete() in work()
// tests the phase again.
bool SpeakerTapAcquisition::stillPending() {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::pending;
}

void SpeakerTapAcquisition::work(std::string deviceUID, Start start, platform::AudioHardwareClient& hardware,
                                 platform::Clock& clock) {
    // Cancelled while still queued: nothing was built, so only the slot has to be returned.
    if (!stillPending()) {
        releaseSlot();
        return;
    }
    // Tests the phase and stores the capture under one lock, so cancel() cannot slip in between.
    // False means the capture was not stored and the worker still has to tear it down.
    auto complete = [this](std::shared_ptr<SpeakerTapCapture> capture) {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::pending) {
            return false;
        }
        phase_ = Phase::complete;
        capture_ = std::move(capture);
        return true;
    };
    auto input = SharedSpeakerCaptureInput::forDeviceTap(clock);
    if (!input) {
        // The slot is freed before the result is published, so a poller that sees unavailable can
        // call make() again at once.
        releaseSlot();
        complete(nullptr);
        return;
    }
    auto capture = std::make_shared<SpeakerTapCapture>(std::move(input), hardware);
    try {
        start(*capture, deviceUID, [this] { return stillPending(); });
    } catch (const platform::CancellationError&) {
        stopAbandoned(capture);
        complete(nullptr);
        return;
    } catch (const std::exception& e) {
        speakerCaptureLog().notice(std::string("Virtual speaker Tap unavailable; using HAL input: ") + e.what());
        stopAbandoned(capture);
        complete(nullptr);
        return;
    }
    // cancel() arrived after the last isRequested() check inside start, so the finished capture is
    // torn down here.
    if (!complete(capture)) {
        stopAbandoned(capture);
    }
}

SpeakerTapAcquisition::Result SpeakerTapAcquisition::takeIfReady() {
    std::lock_guard lock(mutex_);
    switch (phase_) {
    case Phase::pending:
        return {ResultKind::pending, nullptr};
    case Phase::cancelled:
        return {ResultKind::unavailable, nullptr};
    case Phase::complete:
        break;
    }
    // The cancelled phase also marks a result as consumed: later polls return unavailable, and a
    // later cancel() leaves the capture already handed out alone.
    phase_ = Phase::cancelled;
    auto capture = std::move(capture_);
    if (!capture) {
        return {ResultKind::unavailable, nullptr};
    }
    releaseSlot();
    return {ResultKind::ready, std::move(capture)};
}

void SpeakerTapAcquisition::cancel() {
    std::shared_ptr<SpeakerTapCapture> abandoned;
    {
        std::lock_guard lock(mutex_);
        const Phase previous = phase_;
        phase_ = Phase::cancelled;
        if (previous == Phase::complete) {
            abandoned = std::move(capture_);
        }
    }
    // With a pending phase there is nothing to post, since the worker notices the cancellation and
    // cleans up itself.
    if (abandoned) {
        asio::post(queue_, [abandoned] { stopAbandoned(abandoned); });
    }
}

void SpeakerTapAcquisition::stopAbandoned(const std::shared_ptr<SpeakerTapCapture>& capture) {
    try {
        capture->stop();
        // Reached only if every teardown step succeeded; an exception from stop() skips it.
        releaseSlot();
    } catch (const std::exception& e) {
        speakerCaptureLog().error(std::string("Abandoned Tap remains registered: ") + e.what());
    }
}

} // namespace jorvale
