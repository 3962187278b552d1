#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <unistd.h>

#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

namespace {

constexpr double kCaptureRate = 48'000.0;
constexpr int kRateSleeps = 20;
constexpr std::int64_t kRatePollMS = 25;
constexpr std::int64_t kBufferSettleMS = 220;
constexpr std::int64_t kBufferPollMS = 5;
constexpr std::uint32_t kUnconfiguredBufferFrames = 128;
constexpr std::uint32_t kQueueSamples = 7'680;
constexpr std::uint32_t kHeadroomQueueSamples = 11'520;
constexpr std::uint64_t kLifetimeNS = 80'000'000;
constexpr std::int64_t kStallWindowMS = 32;
constexpr std::int64_t kTapVerificationMS = 45;
constexpr std::uint32_t kTapVerificationFrames = 128;
constexpr std::int64_t kShortCapUs = 8'000;

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

std::string withStatus(const std::string& message, OSStatus status) { return message + std::to_string(status); }

// Runs a plain function as a coroutine body (the function object lives in the coroutine frame).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> valueBody(F f) {
    co_return f();
}
template <typename F>
asio::awaitable<void> voidBody(F f) {
    f();
    co_return;
}

std::optional<std::uint64_t> addLookback(std::uint64_t source, std::uint32_t lookback) {
    if (source > std::numeric_limits<std::uint64_t>::max() - lookback) {
        return std::nullopt;
    }
    return source + lookback;
}

std::uint64_t deviceFrameOf(std::uint64_t source, std::uint32_t lookback) {
    auto f = addLookback(source, lookback);
    if (!f) {
        throw MicError("扬声器源帧号溢出");
    }
    return *f;
}

} // namespace

namespace {

// The tap-open queue: a thread of its own, so a slow tap build never holds up a capture's executor.
asio::any_io_executor tapOpenQueue() {
    static auto* context = [] {
        auto* io = new asio::io_context;
        static auto guard = asio::make_work_guard(*io);
        std::thread([io] { io->run(); }).detach();
        return io;
    }();
    static platform::SerialQueue queue(context->get_executor(), "com.jorvale.speaker.tap-open");
    return queue.executor();
}

} // namespace

const platform::Log& speakerCaptureLog() {
    static const platform::Log log("com.jorvale.mac", "SpeakerCapture");
    return log;
}

// ---------------------------------------------------------------------------------------------------
// Lease and shared capture input

SharedSpeakerPCMLease::~SharedSpeakerPCMLease() { closeFile(); }

void SharedSpeakerPCMLease::closeFile() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

SharedSpeakerCaptureInput::SharedSpeakerCaptureInput(JVSpeakerPCMInput* input, platform::Clock& clock)
    : input_(input), clock_(clock), scratch_(2 * JV_SHARED_PCM_SLOT_FRAMES, 0.0f), timebase_(platform::hostTimebase()) {
    cadence_.microsecondsPerTick = static_cast<double>(timebase_.numer) / static_cast<double>(timebase_.denom) / 1000.0;
}

std::shared_ptr<SharedSpeakerCaptureInput> SharedSpeakerCaptureInput::open(int descriptor, std::uint64_t generation,
                                                                            platform::Clock& clock) {
    const platform::HostTimebase tb = platform::hostTimebase();
    if (tb.numer == 0 || tb.denom == 0) {
        return nullptr;
    }
    JVSpeakerPCMInput* input = jv_speaker_pcm_input_open(descriptor, generation);
    if (input == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<SharedSpeakerCaptureInput>(new SharedSpeakerCaptureInput(input, clock));
}

std::shared_ptr<SharedSpeakerCaptureInput> SharedSpeakerCaptureInput::forDeviceTap(platform::Clock& clock) {
    JVSpeakerPCMInput* input = jv_speaker_pcm_input_create_tap();
    if (input == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<SharedSpeakerCaptureInput>(new SharedSpeakerCaptureInput(input, clock));
}

SharedSpeakerCaptureInput::~SharedSpeakerCaptureInput() {
    // A proc that may still write into the ring keeps it allocated.
    if (!registeredWithHAL) {
        jv_speaker_pcm_input_close(input_);
    }
}

SharedSpeakerCaptureInput::Read SharedSpeakerCaptureInput::read(std::uint32_t upTo,
                                                                std::optional<std::uint64_t> nextSourceFrame) {
    const Instant nowInstant = clock_.now();
    const std::uint64_t now = platform::hostTicksNow();
    const std::uint64_t window = platform::nanosecondsToHostTicks(kLifetimeNS, timebase_);
    const std::uint64_t minimum = now - std::min(window, now);
    JVSpeakerPCMRead r = jv_speaker_pcm_input_read(input_, nextSourceFrame.has_value(), nextSourceFrame.value_or(0),
                                                   minimum, scratch_.data(),
                                                   std::min<std::uint32_t>(upTo, JV_SHARED_PCM_SLOT_FRAMES));
    if (r.status == JVSpeakerPCMReadEmpty) {
        return {ReadKind::waiting, {}};
    }
    if (r.status != JVSpeakerPCMReadFrames) {
        return {ReadKind::fallback, {}};
    }
    cadence_.record(r.hostTime, r.slotFrames);
    const std::uint64_t age = platform::hostTicksToNanoseconds(now - std::min(r.hostTime, now), timebase_);
    SpeakerCaptureBlock block;
    block.samples.assign(scratch_.begin(), scratch_.begin() + 2 * static_cast<std::ptrdiff_t>(r.frames));
    block.expiresAt =
        nowInstant + Duration::nanoseconds(static_cast<std::int64_t>(kLifetimeNS - std::min(age, kLifetimeNS)));
    block.droppedBefore = 0;
    block.deviceInputFrame = r.sourceFrame;
    return {ReadKind::captured, std::move(block)};
}

// ---------------------------------------------------------------------------------------------------
// Owner

std::shared_ptr<SpeakerCaptureSource> SpeakerCaptureOwner::acquire(
    const std::function<std::shared_ptr<SpeakerCaptureSource>()>& make) {
    if (capture) {
        throw MicError(stopFailure.value_or("扬声器采集仍在使用"));
    }
    capture = make();
    return capture;
}

void SpeakerCaptureOwner::stopped(const std::shared_ptr<SpeakerCaptureSource>& which,
                                  const std::optional<std::string>& failure) {
    if (capture != which) {
        return;
    }
    if (failure) {
        stopFailure = failure;
    } else {
        capture.reset();
        stopFailure.reset();
    }
}

// ---------------------------------------------------------------------------------------------------
// The capture

struct VirtualSpeakerCapture::Private {};

std::shared_ptr<VirtualSpeakerCapture> VirtualSpeakerCapture::create(const asio::any_io_executor& executor,
                                                                     Options options) {
    return create(executor, std::move(options), Dependencies{});
}

std::shared_ptr<VirtualSpeakerCapture> VirtualSpeakerCapture::create(const asio::any_io_executor& executor,
                                                                     Options options, Dependencies dependencies) {
    return std::make_shared<VirtualSpeakerCapture>(executor, std::move(options), std::move(dependencies), Private{});
}

VirtualSpeakerCapture::VirtualSpeakerCapture(const asio::any_io_executor& executor, Options options,
                                             Dependencies dependencies, Private)
    : Actor(executor),
      hardware_(dependencies.hardware != nullptr ? *dependencies.hardware : platform::AudioHardwareClient::shared()),
      clock_(dependencies.clock != nullptr ? *dependencies.clock : platform::SystemContinuousClock::shared()),
      defaults_(dependencies.defaults != nullptr ? *dependencies.defaults : platform::UserDefaults::standard()),
      tapQueue_(dependencies.tapQueue ? dependencies.tapQueue : tapOpenQueue()),
      tapStart_(dependencies.tapStart ? std::move(dependencies.tapStart) : TapStart(&SpeakerTapCapture::start)),
      generation_(UUID::random()),
      requiresSourceFrames_(options.requiresSourceFrames),
      deviceUID_(std::move(options.deviceUID)),
      openSharedPCM_(std::move(options.openSharedPCM)),
      enablesDeviceTap_(deviceUID_ == kSpeakerDeviceUID && defaults_.boolForKey("enableVirtualSpeakerDeviceTap")),
      prefersReadySharedFallback_(options.prefersReadySharedFallback),
      timebase_(platform::hostTimebase()),
      bufferProfile_(speakerHALBufferProfile(defaults_.integerForKey("speakerHALBufferFrames"))) {}

VirtualSpeakerCapture::~VirtualSpeakerCapture() {
    // The owner stops the device first; here only the optional state goes.
    if (tapAcquisition_) {
        tapAcquisition_->cancel();
    }
}

std::uint64_t VirtualSpeakerCapture::windowTicks() const {
    return platform::nanosecondsToHostTicks(kLifetimeNS, timebase_);
}

std::optional<std::uint32_t> VirtualSpeakerCapture::readBufferSize(OSStatus& status) const {
    AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyBufferFrameSize);
    std::uint32_t frames = 0;
    std::uint32_t size = sizeof frames;
    status = hardware_.getPropertyData(resources_.device, &address, 0, nullptr, &size, &frames);
    if (status != 0) {
        return std::nullopt;
    }
    return frames;
}

asio::awaitable<void> VirtualSpeakerCapture::checkRun(const UUID& generation) {
    co_await platform::checkCancellation();
    if (generation_ != generation) {
        throw platform::CancellationError();
    }
}

asio::awaitable<void> VirtualSpeakerCapture::start(bool retainingExpiryHeadroom, bool useSharedPCM) {
    co_return co_await onStrand(startBody(retainingExpiryHeadroom, useSharedPCM));
}

asio::awaitable<void> VirtualSpeakerCapture::start(bool retainingExpiryHeadroom) {
    co_return co_await onStrand(startBody(retainingExpiryHeadroom, true));
}

asio::awaitable<void> VirtualSpeakerCapture::startBody(bool retainingExpiryHeadroom, bool useSharedPCM) {
    assertOnStrand("VirtualSpeakerCapture::start");
    stopNow();
    generation_ = UUID::random();
    const UUID mine = generation_;

    AudioObjectPropertyAddress translate = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    JVStringRef uid = jv_string_create_cstring(deviceUID_.c_str());
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    OSStatus status = hardware_.getPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size, &device);
    jv_string_release(uid);
    if (status != 0 || device == kAudioObjectUnknown) {
        throw MicError("未找到虚拟扬声器，请安装 TevraSpeaker.driver");
    }
    resources_.device = device;

    AudioObjectPropertyAddress rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    const double wanted = kCaptureRate;
    if (hardware_.setPropertyData(device, &rateAddress, 0, nullptr, sizeof wanted, &wanted) != 0) {
        throw MicError("设置扬声器采样率失败");
    }
    auto rateMatches = [&] {
        double rate = 0;
        std::uint32_t rateSize = sizeof rate;
        return hardware_.getPropertyData(device, &rateAddress, 0, nullptr, &rateSize, &rate) == 0 &&
               std::abs(rate - kCaptureRate) < 0.1;
    };
    int sleeps = 0;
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
            resources_.bufferChange = BufferChange{*current, want};
            s = hardware_.setPropertyData(device, &bufferAddress, 0, nullptr, sizeof want, &want);
            if (s != 0) {
                throw MicError(withStatus("设置虚拟扬声器缓冲失败：", s));
            }
        }
    }

    AudioObjectPropertyAddress formatAddress{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    AudioStreamBasicDescription format{};
    std::uint32_t formatSize = sizeof format;
    status = hardware_.getPropertyData(device, &formatAddress, 0, nullptr, &formatSize, &format);
    if (status != 0 || format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
        format.mChannelsPerFrame != 2 || format.mBitsPerChannel != 32) {
        throw MicError("虚拟扬声器环回格式不受支持");
    }

    resources_.queue = jv_queue_create_timestamped(retainingExpiryHeadroom ? kHeadroomQueueSamples : kQueueSamples);
    if (resources_.queue == nullptr) {
        throw MicError("采集队列分配失败");
    }
    if (positioned) {
        resources_.sourceClock = jv_speaker_capture_clock_create(resources_.queue);
    }
    if (resources_.sourceClock == nullptr && requiresSourceFrames_) {
        stopNow();
        throw MicError("扬声器采集无法分配设备帧坐标");
    }

    if (useSharedPCM && openSharedPCM_) {
        auto open = openSharedPCM_;
        SharedSpeakerPCMLeaseRef lease = co_await open(device);
        co_await checkRun(mine);
        if (lease) {
            auto input = SharedSpeakerCaptureInput::open(lease->fd, lease->generation, clock_);
            lease->closeFile(); // the mapping stays valid
            if (input) {
                preparedSharedPCM_ = PreparedSharedPCM{std::move(lease), std::move(input)};
            }
        }
        if (!preparedSharedPCM_) {
            speakerCaptureLog().notice("Shared speaker PCM grant unavailable; continuing on HAL input");
        }
    }

    AudioDeviceIOProcID proc = nullptr;
    if (resources_.sourceClock != nullptr) {
        status = hardware_.createIOProcID(device, &jv_positioned_speaker_capture_io, resources_.sourceClock, &proc);
    } else {
        status = hardware_.createIOProcID(device, &jv_speaker_capture_io, resources_.queue, &proc);
    }
    if (status != 0 || proc == nullptr) {
        stopNow();
        throw MicError(withStatus("建立扬声器读取回调失败：", status));
    }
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
    if (result.kind != SpeakerTapAcquisition::ResultKind::pending) {
        deviceTap_ = result.capture;
        tapAcquisition_.reset();
    }
}

void VirtualSpeakerCapture::discardNow() {
    assertOnStrand("VirtualSpeakerCapture::discard");
    sharedHandoff_.reset();
    sharedPCMLease_.reset();
    tapVerification_.reset();
    takeTapAcquisition();
    if (deviceTap_ && deviceTap_->input) {
        jv_speaker_pcm_input_discard_preparation(deviceTap_->input->handle());
    }
    if (preparedSharedPCM_) {
        jv_speaker_pcm_input_discard_preparation(preparedSharedPCM_->input->handle());
    }
    if (resources_.queue != nullptr) {
        jv_queue_discard(resources_.queue);
        preparationDrops_ = jv_queue_dropped(resources_.queue);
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

void VirtualSpeakerCapture::stopNow() {
    assertOnStrand("VirtualSpeakerCapture::stop");
    generation_ = UUID::random();
    sharedHandoff_.reset();
    preparedSharedPCM_.reset();
    sharedPCMLease_.reset();
    if (tapAcquisition_) {
        tapAcquisition_->cancel();
        tapAcquisition_.reset();
    }
    std::exception_ptr tapError;
    try {
        releaseDeviceTap();
    } catch (...) {
        tapError = std::current_exception();
    }
    if (resources_.proc != nullptr) {
        const OSStatus s1 = hardware_.stopIOProc(resources_.device, resources_.proc);
        const OSStatus s2 = hardware_.destroyIOProcID(resources_.device, resources_.proc);
        if (s2 != 0) {
            throw MicError("扬声器采集回调仍待注销（stop " + std::to_string(s1) + "，destroy " + std::to_string(s2) +
                           "），请重试恢复");
        }
        resources_.proc = nullptr;
    }
    jv_speaker_capture_clock_destroy(resources_.sourceClock);
    resources_.sourceClock = nullptr;
    jv_queue_destroy(resources_.queue);
    resources_.queue = nullptr;
    if (resources_.bufferChange) {
        OSStatus status = 0;
        auto current = readBufferSize(status);
        if (status != kAudioHardwareBadObjectError) {
            if (!current) {
                throw MicError(withStatus("读取待恢复的虚拟扬声器缓冲失败：", status));
            }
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
    resources_ = Resources{};
    preparationDrops_ = 0;
    nextCaptureSample_.reset();
    if (tapError) {
        std::rethrow_exception(tapError);
    }
}

asio::awaitable<std::string> VirtualSpeakerCapture::diagnostics() {
    co_return co_await onStrand(valueBody([this] {
        OSStatus status = 0;
        std::uint32_t frames = 0;
        if (resources_.device != 0) {
            frames = readBufferSize(status).value_or(0);
        } else {
            status = kAudioHardwareBadObjectError;
        }
        JVQueue* q = resources_.queue;
        std::string line = "IOBufferFrames=" + std::to_string(frames) +
                           " callbackFrames=" + std::to_string(q ? jv_queue_capture_callback_frames(q) : 0) +
                           " status=" + std::to_string(status) +
                           " queueFrames=" + std::to_string(q ? jv_queue_count(q) / 2 : 0) +
                           " dropped=" + std::to_string(q ? jv_queue_dropped(q) - preparationDrops_ : 0) +
                           " preparationDropped=" + std::to_string(preparationDrops_);
        if (resources_.sourceClock != nullptr) {
            std::uint64_t frame = 0;
            if (nextCaptureSample_ && jv_speaker_capture_input_frame(resources_.sourceClock, *nextCaptureSample_, &frame)) {
                line += " nextDeviceInputFrame=" + std::to_string(frame);
            } else {
                line += " nextDeviceInputFrame=unavailable";
            }
        }
        return line;
    }));
}

// ---------------------------------------------------------------------------------------------------
// Reads

std::uint64_t VirtualSpeakerCapture::queuedFramesNow() const {
    if (sharedHandoff_ && sharedHandoff_->input) {
        return jv_speaker_pcm_input_available(sharedHandoff_->input->handle());
    }
    return resources_.queue != nullptr ? jv_queue_count(resources_.queue) / 2 : 0;
}

asio::awaitable<std::uint64_t> VirtualSpeakerCapture::queuedFrames() {
    co_return co_await onStrand(valueBody([this] { return queuedFramesNow(); }));
}

asio::awaitable<std::uint64_t> VirtualSpeakerCapture::trim(std::uint32_t keeping) {
    co_return co_await onStrand(valueBody([this, keeping]() -> std::uint64_t {
        if (sharedHandoff_ || resources_.queue == nullptr) {
            return 0;
        }
        const std::uint32_t keep = keeping > std::numeric_limits<std::uint32_t>::max() / 2
                                       ? std::numeric_limits<std::uint32_t>::max()
                                       : keeping * 2;
        const std::uint32_t k = jv_queue_trim(resources_.queue, keep);
        if (nextCaptureSample_) {
            *nextCaptureSample_ += k;
        }
        return k / 2;
    }));
}

SpeakerCaptureSource::CreditRecoveryDrops VirtualSpeakerCapture::discardExpiredNow(std::uint64_t reserving) {
    CreditRecoveryDrops out;
    if (sharedHandoff_ || resources_.queue == nullptr) {
        return out;
    }
    const std::uint64_t now = platform::hostTicksNow();
    const std::uint64_t window = windowTicks();
    if (now < window) {
        return out;
    }
    const std::uint32_t k = jv_queue_discard_before(resources_.queue, now - window);
    if (nextCaptureSample_) {
        *nextCaptureSample_ += k;
    }
    out.expired = k / 2;
    if (reserving > 0) {
        reserving = std::min(reserving, kLifetimeNS);
        const std::uint64_t bound = now - platform::nanosecondsToHostTicks(kLifetimeNS - reserving, timebase_);
        const std::uint32_t k2 = jv_queue_discard_before(resources_.queue, bound);
        if (nextCaptureSample_) {
            *nextCaptureSample_ += k2;
        }
        out.reserve = k2 / 2;
    }
    return out;
}

asio::awaitable<std::uint64_t> VirtualSpeakerCapture::discardExpired() {
    co_return co_await onStrand(valueBody([this] { return discardExpiredNow(0).expired; }));
}

asio::awaitable<SpeakerCaptureSource::CreditRecoveryDrops> VirtualSpeakerCapture::discardOnCreditRecovery() {
    co_return co_await onStrand(valueBody([this] { return discardExpiredNow(1'000'000); }));
}

Duration VirtualSpeakerCapture::captureWait(std::uint32_t frames, std::int64_t capUs) const {
    const JVQueueWait w = jv_queue_capture_wait(resources_.queue, frames, 2);
    const auto missing = static_cast<std::uint32_t>(w.packed >> 32);
    const auto callback = static_cast<std::uint32_t>(w.packed & 0xFFFFFFFFu);
    return AudioCaptureRetry::estimate(w.ticks, callback, missing, platform::hostTicksNow(), capUs,
                                       AudioCaptureRetry::microsecondsPerTick(timebase_));
}

SpeakerCaptureBlock VirtualSpeakerCapture::readCapturedBlock(std::uint32_t frames, bool allowCaptureGaps) {
    std::vector<float> buffer(static_cast<std::size_t>(frames) * 2, 0.0f);
    std::uint64_t t = 0;
    std::uint64_t i = 0;
    const std::uint32_t n = jv_queue_read_capture(resources_.queue, reinterpret_cast<std::uint32_t*>(buffer.data()),
                                                  frames * 2, &t, &i);
    const std::uint64_t expected = nextCaptureSample_.value_or(i);
    if (n == 0 || (n & 1) != 0 || i < expected || ((i - expected) & 1) != 0) {
        throw MicError("立体声采集帧不完整");
    }
    if (!allowCaptureGaps && (i != expected || n != frames * 2)) {
        throw MicError("扬声器采集出现不连续");
    }
    buffer.resize(n);
    nextCaptureSample_ = i + n;
    const std::uint64_t now = platform::hostTicksNow();
    const double age =
        static_cast<double>(now > t ? now - t : 0) * static_cast<double>(timebase_.numer) / timebase_.denom;
    const double remaining = std::max(static_cast<double>(kLifetimeNS) - age, -1.0);
    SpeakerCaptureBlock block;
    block.samples = std::move(buffer);
    block.expiresAt = clock_.now() + Duration::nanoseconds(static_cast<std::int64_t>(remaining));
    if (resources_.sourceClock != nullptr) {
        std::uint64_t frame = 0;
        if (jv_speaker_capture_input_frame(resources_.sourceClock, i, &frame)) {
            block.deviceInputFrame = frame;
        }
    }
    block.droppedBefore = (i - expected) / 2;
    return block;
}

asio::awaitable<std::optional<SpeakerCaptureBlock>> VirtualSpeakerCapture::read(std::uint32_t frames,
                                                                                bool allowCaptureGaps) {
    co_return co_await onStrand(valueBody([this, frames, allowCaptureGaps]() -> std::optional<SpeakerCaptureBlock> {
        if (frames == 0 || frames > kMaximumBlockFrames) {
            throw MicError("不支持的扬声器采集块长");
        }
        if (resources_.queue == nullptr) {
            throw MicError("扬声器采集已结束");
        }
        if (jv_queue_count(resources_.queue) < frames * 2) {
            return std::nullopt;
        }
        return readCapturedBlock(frames, allowCaptureGaps);
    }));
}

asio::awaitable<SpeakerCaptureRead> VirtualSpeakerCapture::readForSend(std::uint32_t frames, bool allowCaptureGaps,
                                                                       bool predictsWait,
                                                                       AudioCaptureRetry::Window waitWindow,
                                                                       bool discardExpiredBeforeRead) {
    co_return co_await onStrand(
        readForSendBody(frames, allowCaptureGaps, predictsWait, waitWindow, discardExpiredBeforeRead));
}

asio::awaitable<SpeakerCaptureRead> VirtualSpeakerCapture::readForSendBody(std::uint32_t frames, bool allowCaptureGaps,
                                                                           bool predictsWait,
                                                                           AudioCaptureRetry::Window waitWindow,
                                                                           bool discardExpiredBeforeRead) {
    assertOnStrand("VirtualSpeakerCapture::readForSend");
    if (frames == 0 || frames > kMaximumBlockFrames) {
        throw MicError("不支持的扬声器采集块长");
    }
    if (resources_.queue == nullptr) {
        throw MicError("扬声器采集已结束");
    }
    if (tapAcquisition_) {
        auto result = tapAcquisition_->takeIfReady();
        if (result.kind != SpeakerTapAcquisition::ResultKind::pending) {
            deviceTap_ = result.capture;
        } else {
            tapAcquisition_->cancel();
            speakerCaptureLog().notice("Virtual speaker Tap registration not ready; continuing on HAL input");
        }
        tapAcquisition_.reset();
    }
    co_await platform::checkCancellation();
    bool handoffEnded = false;
    if (!sharedHandoff_ && deviceTap_) {
        if (auto r = verifyDeviceTap(frames)) {
            co_return std::move(*r);
        }
    }
    if (sharedHandoff_) {
        if (!allowCaptureGaps) {
            throw MicError("共享采集须使用回执信用");
        }
        if (auto r = readFromSharedHandoff(frames, predictsWait)) {
            co_return std::move(*r);
        }
        handoffEnded = true;
    }
    if (!handoffEnded && !allowCaptureGaps && jv_queue_dropped(resources_.queue) != preparationDrops_) {
        throw MicError("扬声器采集积压超过 80 ms，已停止");
    }
    if (allowCaptureGaps && discardExpiredBeforeRead) {
        const std::uint64_t e = discardExpiredNow(0).expired;
        if (e > 0) {
            co_return SpeakerCaptureRead::expired(e);
        }
    }
    if (predictsWait) {
        const JVQueueWait w = jv_queue_capture_wait(resources_.queue, frames, 2);
        if ((w.packed >> 32) != 0) {
            co_return SpeakerCaptureRead::wait(captureWait(frames, AudioCaptureRetry::capMicroseconds(waitWindow)));
        }
    } else if (jv_queue_count(resources_.queue) < frames * 2) {
        co_return SpeakerCaptureRead::wait(Duration::milliseconds(1));
    }
    co_return SpeakerCaptureRead::block(readCapturedBlock(frames, allowCaptureGaps));
}

// ---------------------------------------------------------------------------------------------------
// Hand-off between a source and the device input

void VirtualSpeakerCapture::checkCurrent(const SpeakerCaptureHandoffTimeline& timeline) const {
    if (timeline.generation != generation_) {
        throw platform::CancellationError();
    }
}

SpeakerCaptureHandoffTimeline VirtualSpeakerCapture::handoffTimelineNow(std::uint32_t expected) {
    if (resources_.sourceClock == nullptr || resources_.device == 0) {
        throw MicError("扬声器采集的输入回看无法核对");
    }
    AudioObjectPropertyAddress address{kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput,
                                       kAudioObjectPropertyElementMain};
    std::uint32_t latency = 0;
    std::uint32_t size = sizeof latency;
    if (hardware_.getPropertyData(resources_.device, &address, 0, nullptr, &size, &latency) != 0 ||
        size != sizeof latency || latency != expected) {
        throw MicError("扬声器采集的输入回看无法核对");
    }
    return SpeakerCaptureHandoffTimeline{generation_, expected};
}

asio::awaitable<SpeakerCaptureHandoffTimeline> VirtualSpeakerCapture::handoffTimeline(std::uint32_t expected) {
    co_return co_await onStrand(valueBody([this, expected] { return handoffTimelineNow(expected); }));
}

void VirtualSpeakerCapture::trimHandoffOverlapNow(const SpeakerCaptureHandoffTimeline& timeline, std::uint64_t before) {
    checkCurrent(timeline);
    const std::uint64_t f = deviceFrameOf(before, timeline.inputLookbackFrames);
    if (resources_.sourceClock == nullptr) {
        throw platform::CancellationError();
    }
    if (jv_speaker_capture_align_input_frame(resources_.sourceClock, f) == JVCaptureAlignmentUnavailable) {
        throw MicError("扬声器采集的设备时钟已变化");
    }
}

asio::awaitable<void> VirtualSpeakerCapture::trimHandoffOverlap(SpeakerCaptureHandoffTimeline timeline,
                                                                std::uint64_t before) {
    co_return co_await onStrand(voidBody([this, timeline, before] { trimHandoffOverlapNow(timeline, before); }));
}

SpeakerCaptureRead VirtualSpeakerCapture::readForHandoffNow(const SpeakerCaptureHandoffTimeline& timeline,
                                                            std::uint64_t s, std::uint32_t n, bool predictsWait,
                                                            bool requiresCompleteRead) {
    checkCurrent(timeline);
    const std::uint64_t f = deviceFrameOf(s, timeline.inputLookbackFrames);
    if (resources_.sourceClock == nullptr || resources_.queue == nullptr) {
        throw platform::CancellationError();
    }
    if (n == 0 || n > kMaximumBlockFrames) {
        throw MicError("不支持的扬声器采集块长");
    }
    switch (jv_speaker_capture_align_input_frame(resources_.sourceClock, f)) {
    case JVCaptureAlignmentGap:
        throw MicError("扬声器采集接续出现源帧缺口");
    case JVCaptureAlignmentUnavailable:
        throw MicError("扬声器采集的设备时钟已变化");
    case JVCaptureAlignmentPending:
        return SpeakerCaptureRead::wait(predictsWait ? captureWait(1, kShortCapUs) : Duration::milliseconds(1));
    default:
        break;
    }
    nextCaptureSample_.reset();
    const std::uint32_t available = jv_queue_count(resources_.queue) / 2;
    const bool isShort = available < n;
    if (requiresCompleteRead && isShort) {
        return SpeakerCaptureRead::wait(captureWait(n, kShortCapUs));
    }
    SpeakerCaptureBlock block = readCapturedBlock(isShort ? available : n, true);
    if (!block.deviceInputFrame || *block.deviceInputFrame != f || !(block.expiresAt > clock_.now())) {
        throw MicError("扬声器接续样本已过期或设备时钟已变化");
    }
    if (block.frames() == n) {
        return SpeakerCaptureRead::block(std::move(block));
    }
    return SpeakerCaptureRead::partial(std::move(block));
}

asio::awaitable<SpeakerCaptureRead> VirtualSpeakerCapture::readForHandoff(SpeakerCaptureHandoffTimeline timeline,
                                                                          std::uint64_t nextSourceFrame,
                                                                          std::uint32_t upTo, bool predictsWait,
                                                                          bool requiresCompleteRead) {
    co_return co_await onStrand(valueBody([this, timeline, nextSourceFrame, upTo, predictsWait, requiresCompleteRead] {
        return readForHandoffNow(timeline, nextSourceFrame, upTo, predictsWait, requiresCompleteRead);
    }));
}

asio::awaitable<void> VirtualSpeakerCapture::prepareDeviceTap() {
    co_await onStrand(voidBody([this] {
        if (!enablesDeviceTap_ || resources_.sourceClock == nullptr || deviceTap_ || tapAcquisition_) {
            return;
        }
        (void)handoffTimelineNow(kExpectedLookbackFrames);
        tapAcquisition_ =
            SpeakerTapAcquisition::make(kSpeakerDeviceUID, tapStart_, tapQueue_, hardware_, clock_);
    }));
}

asio::awaitable<void> VirtualSpeakerCapture::promotePreparedSharedPCM() {
    co_await onStrand(voidBody([this] {
        if (!preparedSharedPCM_) {
            return;
        }
        PreparedSharedPCM prepared = std::move(*preparedSharedPCM_);
        preparedSharedPCM_.reset();
        std::optional<SpeakerCaptureHandoffTimeline> timeline;
        try {
            timeline = handoffTimelineNow(kExpectedLookbackFrames);
        } catch (const MicError&) {
        }
        if (timeline && !sharedHandoff_ && !nextCaptureSample_) {
            jv_speaker_pcm_input_discard_preparation(prepared.input->handle());
            sharedPCMLease_ = std::move(prepared.lease);
            sharedHandoff_ = SharedHandoff{*timeline, std::move(prepared.input), std::nullopt,
                                           clock_.now() + Duration::milliseconds(kStallWindowMS)};
            return;
        }
        speakerCaptureLog().notice("Shared speaker PCM clock unavailable; continuing on HAL input");
    }));
}

std::optional<SpeakerCaptureRead> VirtualSpeakerCapture::verifyDeviceTap(std::uint32_t frames) {
    TapVerification v;
    if (tapVerification_) {
        v = *tapVerification_;
    } else {
        try {
            v.timeline = handoffTimelineNow(kExpectedLookbackFrames);
        } catch (const MicError&) {
            releaseDeviceTap();
            return std::nullopt;
        }
        v.deadline = clock_.now() + Duration::milliseconds(kTapVerificationMS);
    }
    if (!(clock_.now() < v.deadline)) {
        releaseDeviceTap();
        return std::nullopt;
    }
    auto tap = deviceTap_;
    if (!v.witness) {
        auto r = tap->input->read(std::min(frames, kTapVerificationFrames), std::nullopt);
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::waiting) {
            tapVerification_ = v;
            return SpeakerCaptureRead::wait(Duration::milliseconds(2));
        }
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::fallback) {
            releaseDeviceTap();
            return std::nullopt;
        }
        v.witness = std::move(r.block);
    }
    if (!v.witness->deviceInputFrame) {
        releaseDeviceTap();
        return std::nullopt;
    }
    const std::uint64_t s = *v.witness->deviceInputFrame;
    const auto m = static_cast<std::uint32_t>(v.witness->frames());
    bool verified = false;
    SpeakerCaptureRead h;
    try {
        h = readForHandoffNow(v.timeline, s, m, true, true);
        if (h.kind == SpeakerCaptureRead::Kind::wait) {
            tapVerification_ = v;
            return h;
        }
        verified = h.kind == SpeakerCaptureRead::Kind::block && h.captured.deviceInputFrame &&
                   h.captured.samples.size() == v.witness->samples.size() &&
                   std::memcmp(h.captured.samples.data(), v.witness->samples.data(),
                               v.witness->samples.size() * sizeof(float)) == 0;
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) {
        speakerCaptureLog().notice("Virtual speaker Tap frame or sample verification failed; using HAL input");
        releaseDeviceTap();
        discardNow();
        return std::nullopt;
    }
    sharedHandoff_ = SharedHandoff{v.timeline, tap->input, s + m, clock_.now() + Duration::milliseconds(kStallWindowMS)};
    tapVerification_.reset();
    speakerCaptureLog().notice("Virtual speaker Tap active; HAL input remains ready for frame-aligned fallback");
    SpeakerCaptureBlock block = std::move(*v.witness);
    block.deviceInputFrame = h.captured.deviceInputFrame;
    if (m < frames) {
        return SpeakerCaptureRead::partial(std::move(block));
    }
    return SpeakerCaptureRead::block(std::move(block));
}

bool VirtualSpeakerCapture::canFinishFromLegacyInput(const SharedHandoff& handoff, std::uint32_t frames) {
    if (!prefersReadySharedFallback_ || !sharedPCMLease_ || !handoff.nextSourceFrame ||
        resources_.sourceClock == nullptr || resources_.queue == nullptr ||
        jv_queue_count(resources_.queue) / 2 < frames) {
        return false;
    }
    checkCurrent(handoff.timeline);
    const std::uint64_t f = deviceFrameOf(*handoff.nextSourceFrame, handoff.timeline.inputLookbackFrames);
    if (jv_speaker_capture_align_input_frame(resources_.sourceClock, f) != JVCaptureAlignmentExact) {
        return false;
    }
    const std::uint64_t now = platform::hostTicksNow();
    const std::uint64_t window = windowTicks();
    return jv_queue_has_fresh_capture_span(resources_.queue, frames * 2, now - std::min(now, window));
}

std::optional<SpeakerCaptureRead> VirtualSpeakerCapture::readFromSharedHandoff(std::uint32_t frames,
                                                                               bool predictsWait) {
    if (!sharedHandoff_) {
        return std::nullopt;
    }
    SharedHandoff handoff = *sharedHandoff_;
    if (handoff.input) {
        auto r = handoff.input->read(frames, handoff.nextSourceFrame);
        const Instant now = clock_.now();
        bool retire = false;
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::captured) {
            SpeakerCaptureBlock& b = r.block;
            if (!b.deviceInputFrame) {
                throw MicError("共享采集缺少源帧号");
            }
            const std::uint64_t s = *b.deviceInputFrame;
            const std::uint64_t m = b.frames();
            const std::uint64_t e = s + m;
            trimHandoffOverlapNow(handoff.timeline, e);
            checkCurrent(handoff.timeline);
            b.deviceInputFrame = deviceFrameOf(s, handoff.timeline.inputLookbackFrames);
            if (sharedPCMLease_ && !handoff.nextSourceFrame) {
                speakerCaptureLog().notice(
                    "Shared speaker PCM active; HAL input remains ready for frame-aligned fallback");
            }
            handoff.nextSourceFrame = e;
            handoff.waitUntil = clock_.now() + Duration::milliseconds(kStallWindowMS);
            sharedHandoff_ = handoff;
            if (m == frames) {
                return SpeakerCaptureRead::block(std::move(b));
            }
            return SpeakerCaptureRead::partial(std::move(b));
        }
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::waiting && now < handoff.waitUntil) {
            if (!canFinishFromLegacyInput(handoff, frames)) {
                Duration left = handoff.waitUntil.sinceOrigin() - now.sinceOrigin();
                if (left < Duration::zero()) {
                    left = Duration::zero();
                }
                const Duration d = predictsWait ? handoff.input->cadence().delay(platform::hostTicksNow())
                                                : Duration::milliseconds(2);
                return SpeakerCaptureRead::wait(std::min(left, d));
            }
            retire = true;
        } else {
            retire = true;
        }
        if (retire) {
            if (deviceTap_ && deviceTap_->input == handoff.input) {
                releaseDeviceTap();
                speakerCaptureLog().notice("Virtual speaker Tap retired; continuing on HAL input");
            }
            if (sharedPCMLease_) {
                sharedPCMLease_.reset();
                speakerCaptureLog().notice("Shared speaker PCM retired; continuing on HAL input");
            }
            handoff.input.reset();
            sharedHandoff_ = handoff;
        }
    }
    if (handoff.nextSourceFrame) {
        const std::uint64_t s = *handoff.nextSourceFrame;
        SpeakerCaptureRead r = readForHandoffNow(handoff.timeline, s, frames, predictsWait, false);
        if (r.kind == SpeakerCaptureRead::Kind::block || r.kind == SpeakerCaptureRead::Kind::partial) {
            handoff.nextSourceFrame = s + r.captured.frames();
            sharedHandoff_ = handoff;
        }
        return r;
    }
    sharedHandoff_.reset();
    return std::nullopt;
}

asio::awaitable<VirtualSpeakerCapture::Probe> VirtualSpeakerCapture::probe() {
    co_return co_await onStrand(valueBody([this] {
        Probe p;
        p.hasQueue = resources_.queue != nullptr;
        p.hasClock = resources_.sourceClock != nullptr;
        p.sharedHandoffActive = sharedHandoff_ && sharedHandoff_->input != nullptr;
        p.continuing = sharedHandoff_ && sharedHandoff_->input == nullptr;
        p.nextCaptureSample = nextCaptureSample_;
        if (sharedHandoff_) {
            p.nextSourceFrame = sharedHandoff_->nextSourceFrame;
        }
        p.hasBufferChange = resources_.bufferChange.has_value();
        p.hasTapAcquisition = tapAcquisition_ != nullptr;
        p.hasDeviceTap = deviceTap_ != nullptr;
        return p;
    }));
}

} // namespace jorvale
