#include "Apps/macOS/Audio/SpeakerTapCapture.h"

#include <asio/post.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}
bool& slotFlag() {
    static bool taken = false;
    return taken;
}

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

void SpeakerTapCapture::check(OSStatus status, const char* operation) {
    if (status != 0) {
        throw MicError(std::string(operation) + "失败（" + std::to_string(status) + "）");
    }
}

void SpeakerTapCapture::start(SpeakerTapCapture& /*capture*/, const std::string& /*deviceUID*/,
                              const std::function<bool()>& /*isRequested*/) {
    // The audio server offers no process taps yet: the capture stays on the device input.
    check(kAudioHardwareUnsupportedOperationError, "创建虚拟扬声器 Tap");
}

void SpeakerTapCapture::stop() {
    if (callback != nullptr) {
        (void)hardware_.stopIOProc(aggregate, callback);
        check(hardware_.destroyIOProcID(aggregate, callback), "注销 Tap 回调");
        callback = nullptr;
        if (input) {
            input->registeredWithHAL = false;
        }
    }
    if (aggregate != 0) {
        aggregate = 0;
    }
    if (tap != 0) {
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
    asio::post(queue, [acquisition, deviceUID, start = std::move(start), &hardware, &clock]() mutable {
        acquisition->work(deviceUID, std::move(start), hardware, clock);
    });
    return acquisition;
}

bool SpeakerTapAcquisition::stillPending() {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::pending;
}

void SpeakerTapAcquisition::work(std::string deviceUID, Start start, platform::AudioHardwareClient& hardware,
                                 platform::Clock& clock) {
    if (!stillPending()) {
        releaseSlot();
        return;
    }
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
    if (abandoned) {
        asio::post(queue_, [abandoned] { stopAbandoned(abandoned); });
    }
}

void SpeakerTapAcquisition::stopAbandoned(const std::shared_ptr<SpeakerTapCapture>& capture) {
    try {
        capture->stop();
        releaseSlot();
    } catch (const std::exception& e) {
        speakerCaptureLog().error(std::string("Abandoned Tap remains registered: ") + e.what());
    }
}

} // namespace jorvale
