// The speaker capture's device sequences: the start (device, rate, buffer size, format, queue and clock, the
// shared ring's preparation, the IO proc), the buffer profile, the discard of what preparation captured, and
// the stop that releases the tap, the IO proc, the queue and restores the buffer size. On the capture's strand.
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <cmath>
#include <string>
#include <utility>

#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCaptureDetail.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using namespace speaker_capture;

asio::awaitable<void> VirtualSpeakerCapture::start(bool retainingExpiryHeadroom, bool useSharedPCM) {
    co_return co_await onStrand(startBody(retainingExpiryHeadroom, useSharedPCM));
}

asio::awaitable<void> VirtualSpeakerCapture::start(bool retainingExpiryHeadroom) {
    // The short form allows the shared ring; it is still tried only when an openSharedPCM function
    // was given.
    co_return co_await onStrand(startBody(retainingExpiryHeadroom, true));
}

// Clears the previous run, then builds in dependency order: device, rate, buffer size, format,
// queue, clock, shared ring, and the IO proc last. An early failure can leave the device and a
// buffer change in resources_; the next stop or start cleans these up through stopNow().
asio::awaitable<void> VirtualSpeakerCapture::startBody(bool retainingExpiryHeadroom, bool useSharedPCM) {
    assertOnStrand("VirtualSpeakerCapture::start");
    // If the earlier run cannot be released this throws, and the new start ends before it touches
    // the device.
    stopNow();
    generation_ = UUID::random();
    // A copy in the coroutine frame. Each later wait compares it with generation_ to learn whether
    // this start has been overtaken.
    const UUID mine = generation_;

    AudioObjectPropertyAddress translate = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    JVStringRef uid = jv_string_create_cstring(deviceUID_.c_str());
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    OSStatus status = hardware_.getPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size, &device);
    jv_string_release(uid);
    // The lookup can succeed and still find no such device, so the returned ID is tested as well
    // as the status.
    if (status != 0 || device == kAudioObjectUnknown) {
        throw MicError("未找到虚拟扬声器，请安装 TevraSpeaker.driver");
    }
    resources_.device = device;

    AudioObjectPropertyAddress rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    const double wanted = kCaptureRate;
    if (hardware_.setPropertyData(device, &rateAddress, 0, nullptr, sizeof wanted, &wanted) != 0) {
        throw MicError("设置扬声器采样率失败");
    }
    // A successful set does not show that the new rate is in effect, so it is read back. The
    // tolerance avoids an exact comparison of doubles.
    auto rateMatches = [&] {
        double rate = 0;
        std::uint32_t rateSize = sizeof rate;
        return hardware_.getPropertyData(device, &rateAddress, 0, nullptr, &rateSize, &rate) == 0 &&
               std::abs(rate - kCaptureRate) < 0.1;
    };
    int sleeps = 0;
    // The first check comes without a wait, then up to 20 sleeps of 25 ms follow, about 500 ms in
    // total. The 20th sleep still gets its check before the timeout is thrown.
    while (!rateMatches()) {
        if (sleeps == kRateSleeps) {
            throw MicError("扬声器采样率切换超时");
        }
        co_await clock_.sleepFor(Duration::milliseconds(kRatePollMS));
        ++sleeps;
        if (generation_ != mine) {
            throw platform::CancellationError();
        }
    }
    co_await checkRun(mine);

    // Any one of the three asks for a capture clock, but only requiresSourceFrames_ makes its
    // absence an error further down.
    const bool positioned =
        requiresSourceFrames_ || enablesDeviceTap_ || defaults_.boolForKey("enableSpeakerCaptureSourceFrames");
    AudioObjectPropertyAddress bufferAddress = globalAddress(kAudioDevicePropertyBufferFrameSize);
    if (!bufferProfile_) {
        // Without a profile the device still runs at the small size; what it had is restored at stop.
        const std::uint32_t frames = kUnconfiguredBufferFrames;
        OSStatus s = 0;
        auto current = readBufferSize(s);
        if (current && *current != frames && !resources_.bufferChange) {
            resources_.bufferChange = BufferChange{*current, frames};
        }
        (void)hardware_.setPropertyData(device, &bufferAddress, 0, nullptr, sizeof frames, &frames);
    } else if (positioned) {
        const auto want = static_cast<std::uint32_t>(*bufferProfile_);
        OSStatus s = 0;
        auto current = readBufferSize(s);
        if (!current) {
            throw MicError(withStatus("读取虚拟扬声器缓冲失败：", s));
        }
        if (*current != want && !resources_.bufferChange) {
            // Recorded before the write, so that even after a failed write stopNow() knows both
            // sizes and can decide from the device's actual value.
            resources_.bufferChange = BufferChange{*current, want};
            s = hardware_.setPropertyData(device, &bufferAddress, 0, nullptr, sizeof want, &want);
            if (s != 0) {
                throw MicError(withStatus("设置虚拟扬声器缓冲失败：", s));
            }
        }
    }

    // The input scope describes what the IO proc will receive. The code downstream counts on
    // interleaved 32-bit float stereo, hence the refusal of anything else.
    AudioObjectPropertyAddress formatAddress{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    AudioStreamBasicDescription format{};
    std::uint32_t formatSize = sizeof format;
    status = hardware_.getPropertyData(device, &formatAddress, 0, nullptr, &formatSize, &format);
    if (status != 0 || format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
        format.mChannelsPerFrame != 2 || format.mBitsPerChannel != 32) {
        throw MicError("虚拟扬声器环回格式不受支持");
    }

    // Sizes are in samples: 7,680 are 3,840 stereo frames, or 80 ms at 48 kHz, exactly the
    // lifetime of a block. The headroom size of 11,520 holds 120 ms, so audio can expire before
    // the queue is full.
    resources_.queue = jv_queue_create_timestamped(retainingExpiryHeadroom ? kHeadroomQueueSamples : kQueueSamples);
    if (resources_.queue == nullptr) {
        throw MicError("采集队列分配失败");
    }
    if (positioned) {
        resources_.sourceClock = jv_speaker_capture_clock_create(resources_.queue);
    }
    // If positions were merely preferred, the start goes on without a clock and uses the plain IO
    // proc below.
    if (resources_.sourceClock == nullptr && requiresSourceFrames_) {
        stopNow();
        throw MicError("扬声器采集无法分配设备帧坐标");
    }

    if (useSharedPCM && openSharedPCM_) {
        // A local copy of the function stays in this frame while the open is suspended.
        auto open = openSharedPCM_;
        SharedSpeakerPCMLeaseRef lease = co_await open(device);
        // The open may have taken long enough for a stop to destroy the queue, so the run is
        // checked before the lease is used. On a throw the local lease is released with the frame.
        co_await checkRun(mine);
        if (lease) {
            auto input = SharedSpeakerCaptureInput::open(lease->fd, lease->generation, clock_);
            lease->closeFile(); // the mapping stays valid
            if (input) {
                preparedSharedPCM_ = PreparedSharedPCM{std::move(lease), std::move(input)};
            }
        }
        // A refused lease and a ring that cannot be opened both end here; the device input alone
        // is enough to continue.
        if (!preparedSharedPCM_) {
            speakerCaptureLog().notice("Shared speaker PCM grant unavailable; continuing on HAL input");
        }
    }

    AudioDeviceIOProcID proc = nullptr;
    // The IO proc gets a raw pointer to the clock or the queue. It therefore starts after both
    // exist, and stopNow() must destroy it before freeing either.
    if (resources_.sourceClock != nullptr) {
        status = hardware_.createIOProcID(device, &jv_positioned_speaker_capture_io, resources_.sourceClock, &proc);
    } else {
        status = hardware_.createIOProcID(device, &jv_speaker_capture_io, resources_.queue, &proc);
    }
    if (status != 0 || proc == nullptr) {
        stopNow();
        throw MicError(withStatus("建立扬声器读取回调失败：", status));
    }
    // Stored before the start call, so that stopNow() can destroy the proc if starting fails.
    resources_.proc = proc;
    status = hardware_.startIOProc(device, proc);
    if (status != 0) {
        stopNow();
        throw MicError(withStatus("启动扬声器读取失败：", status));
    }
}

asio::awaitable<void> VirtualSpeakerCapture::applyBufferProfile() {
    co_return co_await onStrand(applyBufferProfileBody());
}

// Requests the profile's buffer size if needed, waits until the device really runs at it, then
// discards what was captured on the way. Needs a started capture; without a profile it does
// nothing.
asio::awaitable<void> VirtualSpeakerCapture::applyBufferProfileBody() {
    assertOnStrand("VirtualSpeakerCapture::applyBufferProfile");
    if (!bufferProfile_) {
        co_return;
    }
    co_await platform::checkCancellation();
    if (resources_.queue == nullptr) {
        throw platform::CancellationError();
    }
    const auto wanted = static_cast<std::uint32_t>(*bufferProfile_);
    OSStatus status = 0;
    auto current = readBufferSize(status);
    if (!current) {
        throw MicError(withStatus("读取虚拟扬声器缓冲失败：", status));
    }
    // A change already recorded in this run is not requested again and its original size is kept;
    // the loop below then only waits.
    if (*current != wanted && !resources_.bufferChange) {
        resources_.bufferChange = BufferChange{*current, wanted};
        AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyBufferFrameSize);
        status = hardware_.setPropertyData(resources_.device, &address, 0, nullptr, sizeof wanted, &wanted);
        if (status != 0) {
            throw MicError(withStatus("设置虚拟扬声器缓冲失败：", status));
        }
    }
    const UUID mine = generation_;
    const Instant deadline = clock_.now() + Duration::milliseconds(kBufferSettleMS);
    // Polls every 5 ms for up to 220 ms. Each sleep lets a stop or restart run, so the generation
    // and the queue are checked anew before the queue is read.
    for (;;) {
        if (generation_ != mine) {
            throw platform::CancellationError();
        }
        co_await platform::checkCancellation();
        if (resources_.queue == nullptr) {
            throw platform::CancellationError();
        }
        OSStatus s = 0;
        auto h = readBufferSize(s);
        const std::uint32_t c = jv_queue_capture_callback_frames(resources_.queue);
        // Both must agree: the property may already show the new size while callbacks still arrive
        // with the old one. This test precedes the deadline test, so a match on the last pass
        // still succeeds.
        if (s == 0 && h == wanted && c == wanted) {
            discardNow();
            co_return;
        }
        if (clock_.now() < deadline) {
            co_await clock_.sleepFor(Duration::milliseconds(kBufferPollMS));
            continue;
        }
        throw MicError("虚拟扬声器缓冲未达到 " + std::to_string(wanted) + " 帧（HAL " + std::to_string(h.value_or(0)) +
                       "，回调 " + std::to_string(c) + "）");
    }
}

asio::awaitable<void> VirtualSpeakerCapture::discard() {
    co_return co_await onStrand(voidBody([this] { discardNow(); }));
}

void VirtualSpeakerCapture::takeTapAcquisition() {
    if (!tapAcquisition_) {
        return;
    }
    auto result = tapAcquisition_->takeIfReady();
    // A pending acquisition stays for a later call. A finished one is dropped whatever its
    // outcome, and its capture becomes deviceTap_.
    if (result.kind != SpeakerTapAcquisition::ResultKind::pending) {
        deviceTap_ = result.capture;
        tapAcquisition_.reset();
    }
}

// Drops captured audio and any hand-off in progress but leaves the device, the tap and the
// prepared ring running, so reading starts afresh from the device input.
void VirtualSpeakerCapture::discardNow() {
    assertOnStrand("VirtualSpeakerCapture::discard");
    sharedHandoff_.reset();
    sharedPCMLease_.reset();
    tapVerification_.reset();
    // Collected before the tap's input is discarded, so that a tap which has just become ready
    // loses its preparation audio too.
    takeTapAcquisition();
    if (deviceTap_ && deviceTap_->input) {
        jv_speaker_pcm_input_discard_preparation(deviceTap_->input->handle());
    }
    if (preparedSharedPCM_) {
        jv_speaker_pcm_input_discard_preparation(preparedSharedPCM_->input->handle());
    }
    if (resources_.queue != nullptr) {
        jv_queue_discard(resources_.queue);
        // Taken after the discard as the new baseline for the drop count in statusNow().
        preparationDrops_ = jv_queue_dropped(resources_.queue);
        // The old position belonged to samples that are now gone.
        nextCaptureSample_.reset();
    }
}

asio::awaitable<void> VirtualSpeakerCapture::stop() {
    co_return co_await onStrand(voidBody([this] { stopNow(); }));
}

void VirtualSpeakerCapture::releaseDeviceTap() {
    if (deviceTap_) {
        deviceTap_->stop(); // keeps the tap when it throws
        deviceTap_.reset();
    }
    tapVerification_.reset();
}

// Releases in reverse dependency order and can be repeated: each step that throws leaves in place
// what the next call needs to try again.
void VirtualSpeakerCapture::stopNow() {
    assertOnStrand("VirtualSpeakerCapture::stop");
    // Renewed before anything can throw, so a suspended start or buffer poll ends even if this
    // stop fails.
    generation_ = UUID::random();
    sharedHandoff_.reset();
    preparedSharedPCM_.reset();
    sharedPCMLease_.reset();
    if (tapAcquisition_) {
        tapAcquisition_->cancel();
        tapAcquisition_.reset();
    }
    // A tap failure is held back until the IO proc, the queue and the buffer size have been dealt
    // with. deviceTap_ is still set then, and a later stop tries it again.
    std::exception_ptr tapError;
    try {
        releaseDeviceTap();
    } catch (...) {
        tapError = std::current_exception();
    }
    if (resources_.proc != nullptr) {
        const OSStatus s1 = hardware_.stopIOProc(resources_.device, resources_.proc);
        const OSStatus s2 = hardware_.destroyIOProcID(resources_.device, resources_.proc);
        // Only the destroy result decides; the stop result is just reported. While the proc may
        // still exist its thread could write to the queue, so this throws before the clock and the
        // queue are freed.
        if (s2 != 0) {
            throw MicError("扬声器采集回调仍待注销（stop " + std::to_string(s1) + "，destroy " + std::to_string(s2) +
                           "），请重试恢复");
        }
        resources_.proc = nullptr;
    }
    // The clock was created on the queue, so it goes first.
    jv_speaker_capture_clock_destroy(resources_.sourceClock);
    resources_.sourceClock = nullptr;
    jv_queue_destroy(resources_.queue);
    resources_.queue = nullptr;
    if (resources_.bufferChange) {
        OSStatus status = 0;
        auto current = readBufferSize(status);
        // A bad-object error means the device has gone, and there is no size left to restore.
        if (status != kAudioHardwareBadObjectError) {
            if (!current) {
                throw MicError(withStatus("读取待恢复的虚拟扬声器缓冲失败：", status));
            }
            // Restores only a size this capture set. With original 512 and requested 128, a device
            // at 128 goes back to 512, while one now at 256 was changed by someone else and is
            // left alone.
            if (*current == resources_.bufferChange->requested) {
                AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyBufferFrameSize);
                const std::uint32_t original = resources_.bufferChange->original;
                status = hardware_.setPropertyData(resources_.device, &address, 0, nullptr, sizeof original, &original);
                if (status != 0) {
                    throw MicError(withStatus("恢复虚拟扬声器缓冲失败：", status));
                }
            }
        }
    }
    // Reached only when the proc is gone and the buffer size settled. Until then the device and
    // the recorded change stay for the next stop.
    resources_ = Resources{};
    preparationDrops_ = 0;
    nextCaptureSample_.reset();
    if (tapError) {
        std::rethrow_exception(tapError);
    }
}

} // namespace jorvale
