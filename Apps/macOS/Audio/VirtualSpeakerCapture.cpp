// The speaker capture as an actor: its making, its dependencies and fields, the helpers every sequence uses,
// the status line and the probe. The device sequences live in VirtualSpeakerCaptureDevice.cpp, the reads in
// VirtualSpeakerCaptureReads.cpp, the hand-off in VirtualSpeakerCaptureHandoff.cpp.
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <string>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCaptureDetail.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/SerialQueue.h"

namespace jorvale {

using namespace speaker_capture;

namespace {

// The tap-open queue: a thread of its own, so a slow tap build never holds up a capture's executor.
asio::any_io_executor tapOpenQueue() {
    // Built once, on the first call. The context is never deleted, because the detached thread
    // runs it for the rest of the process; the work guard keeps run() from returning while no tap
    // is waiting to open.
    static auto* context = [] {
        auto* io = new asio::io_context;
        static auto guard = asio::make_work_guard(*io);
        std::thread([io] { io->run(); }).detach();
        return io;
    }();
    // One serial queue for the whole process: captures made without a tapQueue of their own share
    // it, so their tap opens wait for one another.
    static platform::SerialQueue queue(context->get_executor(), "com.jorvale.speaker.tap-open");
    return queue.executor();
}

} // namespace

const platform::Log& speakerCaptureLog() {
    static const platform::Log log("com.jorvale.mac", "SpeakerCapture");
    return log;
}

// Pass key for the public constructor. std::make_shared needs that constructor public, but Private
// is complete only in this source file, so other code has to go through create().
struct VirtualSpeakerCapture::Private {};

std::shared_ptr<VirtualSpeakerCapture> VirtualSpeakerCapture::create(const asio::any_io_executor& executor,
                                                                     Options options) {
    return create(executor, std::move(options), Dependencies{});
}

std::shared_ptr<VirtualSpeakerCapture> VirtualSpeakerCapture::create(const asio::any_io_executor& executor,
                                                                     Options options, Dependencies dependencies) {
    return std::make_shared<VirtualSpeakerCapture>(executor, std::move(options), std::move(dependencies), Private{});
}

// Pointers left null fall back to process-wide objects. hardware_, clock_ and defaults_ are
// references, so whatever a caller passes in must outlive the capture. Members initialize in their
// declaration order: enablesDeviceTap_ reads deviceUID_ and defaults_, and bufferProfile_ reads
// defaults_, so those have to stay declared earlier. Both settings are read here once; changing
// the defaults later affects only a new capture. With another device UID the device tap stays off
// whatever the default says.
VirtualSpeakerCapture::VirtualSpeakerCapture(const asio::any_io_executor& executor, Options options,
                                             Dependencies dependencies, Private)
    : Actor(strandOf(executor)),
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

// The 80 ms lifetime of captured audio in host ticks. On a 125/3 timebase, for example, 80,000,000
// ns * 3 / 125 gives 1,920,000 ticks.
std::uint64_t VirtualSpeakerCapture::windowTicks() const {
    return platform::nanosecondsToHostTicks(kLifetimeNS, timebase_);
}

// Asks the device held in resources_, so that field must be set first. status is written on every
// call and the result is empty exactly when it is nonzero; stopNow() relies on the code to tell a
// vanished device from a failed read.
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

// Awaited after a suspension and before resources_ is touched again, since a stop or another start
// may have run on the strand meanwhile. The generation is compared last, so a change during the
// cancellation check is noticed too.
asio::awaitable<void> VirtualSpeakerCapture::checkRun(const UUID& generation) {
    co_await platform::checkCancellation();
    if (generation_ != generation) {
        throw platform::CancellationError();
    }
}

std::string VirtualSpeakerCapture::Status::line() const {
    std::string text = "IOBufferFrames=" + std::to_string(bufferFrames) +
                       " callbackFrames=" + std::to_string(callbackFrames) + " status=" + std::to_string(bufferStatus) +
                       " queueFrames=" + std::to_string(queuedFrames) + " dropped=" + std::to_string(droppedSamples) +
                       " preparationDropped=" + std::to_string(preparationDroppedSamples);
    if (positioned) {
        // Unavailable means that a clock exists but gives no frame: either no next sample is known
        // yet, or the clock cannot place it.
        text += nextDeviceInputFrame ? " nextDeviceInputFrame=" + std::to_string(*nextDeviceInputFrame)
                                     : std::string(" nextDeviceInputFrame=unavailable");
    }
    return text;
}

VirtualSpeakerCapture::Status VirtualSpeakerCapture::statusNow() const {
    assertOnStrand("VirtualSpeakerCapture::status");
    Status status;
    status.device = resources_.device;
    if (resources_.device != 0) {
        // A failed read shows as 0 frames beside its error code.
        status.bufferFrames = readBufferSize(status.bufferStatus).value_or(0);
    } else {
        // Without a device no hardware call is made; the bad-object code keeps the 0 frames from
        // looking like a successful read.
        status.bufferStatus = kAudioHardwareBadObjectError;
    }
    if (JVQueue* q = resources_.queue) {
        status.callbackFrames = jv_queue_capture_callback_frames(q);
        // The queue counts interleaved stereo samples: 960 samples are 480 frames, or 10 ms at 48
        // kHz.
        status.queuedFrames = jv_queue_count(q) / 2;
        // preparationDrops_ is the queue's drop count at the last discard. With 300 then and 340
        // now, this reports 40 and the preparation field 300.
        status.droppedSamples = jv_queue_dropped(q) - preparationDrops_;
    }
    status.preparationDroppedSamples = preparationDrops_;
    if (resources_.sourceClock != nullptr) {
        status.positioned = true;
        std::uint64_t frame = 0;
        if (nextCaptureSample_ && jv_speaker_capture_input_frame(resources_.sourceClock, *nextCaptureSample_, &frame)) {
            status.nextDeviceInputFrame = frame;
        }
    }
    return status;
}

asio::awaitable<VirtualSpeakerCapture::Status> VirtualSpeakerCapture::status() {
    // statusNow() has no suspension point, so its values belong to the same moment on the strand.
    co_return co_await onStrand(valueBody([this] { return statusNow(); }));
}

asio::awaitable<std::string> VirtualSpeakerCapture::diagnostics() {
    co_return co_await onStrand(valueBody([this] { return statusNow().line(); }));
}

asio::awaitable<VirtualSpeakerCapture::Probe> VirtualSpeakerCapture::probe() {
    co_return co_await onStrand(valueBody([this] {
        Probe p;
        p.hasQueue = resources_.queue != nullptr;
        p.hasClock = resources_.sourceClock != nullptr;
        // A hand-off with an input is being read; one whose input is gone has been retired to the
        // device input. Without a hand-off both flags are false.
        p.sharedHandoffActive = sharedHandoff_ && sharedHandoff_->input != nullptr;
        p.continuing = sharedHandoff_ && sharedHandoff_->input == nullptr;
        p.nextCaptureSample = nextCaptureSample_;
        if (sharedHandoff_) {
            p.nextSourceFrame = sharedHandoff_->nextSourceFrame;
        }
        p.hasBufferChange = resources_.bufferChange.has_value();
        // Does not collect a finished acquisition, so one that is ready still counts here until
        // takeTapAcquisition() runs.
        p.hasTapAcquisition = tapAcquisition_ != nullptr;
        p.hasDeviceTap = deviceTap_ != nullptr;
        return p;
    }));
}

} // namespace jorvale
