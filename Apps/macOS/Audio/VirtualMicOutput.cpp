/*
 * Queues received microphone packets in a playout buffer that the virtual device's IO thread
 * renders from, and manages the connection to that device. start() clears the previous attachment,
 * finds the device, sets its rate, creates the playout and attaches the IO proc; push() and
 * offer() then feed the playout. detach() undoes only the device side, which lets restartIO()
 * reattach the same playout, while stopNow() also destroys it. Each start, restart and stop
 * replaces generation_, and code resuming after a wait compares its own copy to learn whether it
 * was superseded.
 */
#include "Apps/macOS/Audio/VirtualMicOutput.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "Platform/Foundation/CancellationError.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Protocol/MicError.h"

extern "C" OSStatus jv_virtual_io(AudioObjectID /*inDevice*/, const AudioTimeStamp* /*inNow*/,
                                  const AudioBufferList* /*inInputData*/, const AudioTimeStamp* /*inInputTime*/,
                                  AudioBufferList* outOutputData, const AudioTimeStamp* /*inOutputTime*/,
                                  void* inClientData) {
    if (inClientData == nullptr || outOutputData == nullptr) return 0;
    auto* playout = static_cast<JVPlayout*>(inClientData);
    AudioBuffer* buffers = outOutputData->mBuffers;
    for (std::uint32_t i = 0; i < outOutputData->mNumberBuffers; ++i) {
        AudioBuffer& buffer = buffers[i];
        if (buffer.mData == nullptr) continue;
        // A stereo float frame takes 2 × 4 = 8 bytes, so a buffer of 4,096 bytes asks the playout
        // for 512 frames.
        if (buffer.mNumberChannels == 2) {
            jv_playout_render(playout, static_cast<float*>(buffer.mData), buffer.mDataByteSize / 8);
        } else {
            std::memset(buffer.mData, 0, buffer.mDataByteSize);
        }
    }
    return 0;
}

namespace jorvale {

namespace {

// 20 waits of 50 ms give the device about one second to adopt a new rate.
constexpr int kRatePolls = 20;
constexpr std::int64_t kRatePollMS = 50;

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

std::string withStatus(const char* message, OSStatus status) { return message + std::to_string(status); }

} // namespace

// Defined only in this file, so other code cannot construct the object directly although
// make_shared needs a public constructor. Everyone goes through create(), which guarantees the
// shared ownership shared_from_this() relies on.
struct VirtualMicOutput::Private {};

VirtualMicOutput::Dependencies VirtualMicOutput::Dependencies::live() {
    Dependencies d;
    d.tracingActive = DiagnosticRun::gate();
    d.trace = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
    return d;
}

std::shared_ptr<VirtualMicOutput> VirtualMicOutput::create(const asio::any_io_executor& executor,
                                                           Dependencies dependencies) {
    return std::make_shared<VirtualMicOutput>(executor, std::move(dependencies), Private{});
}

VirtualMicOutput::VirtualMicOutput(const asio::any_io_executor& executor, Dependencies dependencies, Private)
    : Actor(executor),
      hardware_(dependencies.hardware != nullptr ? *dependencies.hardware : platform::AudioHardwareClient::shared()),
      clock_(dependencies.clock != nullptr ? *dependencies.clock : platform::SystemContinuousClock::shared()),
      tracingActive_(std::move(dependencies.tracingActive)),
      trace_(std::move(dependencies.trace)),
      generation_(UUID::random()),
      listenerQueue_(executor, kListenerQueueLabel) {}

VirtualMicOutput::~VirtualMicOutput() {
    // Nobody else can run on the strand any more; the device's proc may still, until it is destroyed.
    for (const auto& address : observedProperties_) {
        hardware_.removePropertyListener(device_, &address, listener_);
    }
    // proc_ is still set here if the object was never stopped or if an earlier detach() failed to
    // destroy the proc; in the second case this is one more attempt.
    if (proc_ != nullptr) {
        hardware_.stopIOProc(device_, proc_);
        if (hardware_.destroyIOProcID(device_, proc_) != 0) return; // the playout stays with the proc
    }
    jv_playout_destroy(playout_);
}

asio::awaitable<void> VirtualMicOutput::start(std::uint32_t rate, std::uint64_t epoch) {
    // An asio awaitable does not run until awaited, so startBody() has not yet taken its own
    // handle. This one keeps the object alive across the hop to the strand.
    auto self = shared_from_this();
    auto work = startBody(rate, epoch);
    co_await onStrand(std::move(work));
}

asio::awaitable<void> VirtualMicOutput::startBody(std::uint32_t rate, std::uint64_t epoch) {
    assertOnStrand("VirtualMicOutput::start");
    auto self = shared_from_this();
    // Also replaces generation_, so an earlier start still waiting for its rate gives up when it
    // resumes.
    stopNow();
    // A remaining proc_ means detach() failed and that proc may still render from playout_. Going
    // on would overwrite the pointer to a playout in use.
    if (proc_ != nullptr) throw MicError("上一轮虚拟麦克风尚未释放");
    // The bound keeps rate × 300 in targetFrames() within 32 bits: 14,316,557 × 300 =
    // 4,294,967,100 fits, while one more hertz gives 4,294,967,400 and would wrap.
    if (rate == 0 || rate > kMaximumRate) throw MicError("音频缓冲分配失败");
    UUID g = UUID::random();
    generation_ = g;
    AudioObjectID device = resolveDevice();
    co_await configureRate(rate, device, g);
    co_await platform::checkCancellation();
    // Other work may have run on the strand during the waits above. From here to the end nothing
    // suspends, so no stop or start can come between this check and attach().
    if (generation_ != g) throw platform::CancellationError();
    // At 48,000 Hz the target is 48,000 × 300 / 1000 = 14,400 frames.
    JVPlayout* playout = jv_playout_create(rate, targetFrames(rate));
    if (playout == nullptr) throw MicError("音频缓冲分配失败");
    playout_ = playout;
    rate_ = rate;
    epoch_ = epoch;
    stoppedSnapshot_.reset();
    packetCount_ = 0;
    frameCount_ = 0;
    lastReceive_.reset();
    maximumReceiveGapMS_ = 0;
    rateMismatches_ = 0;
    try {
        attach(playout, device, g);
    } catch (...) {
        // attach() can fail after the proc was registered. stopNow() removes whatever was attached
        // before it frees the playout, and clears epoch_ so that packets are ignored.
        stopNow();
        throw;
    }
}

AudioObjectID VirtualMicOutput::resolveDevice() {
    AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    JVStringRef uid = jv_string_create_cstring(kDeviceUID);
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    // The UID is passed as the qualifier, by pointer to the string reference, so it may be
    // released only after the call.
    OSStatus status = hardware_.getPropertyData(kAudioObjectSystemObject, &address, sizeof uid, &uid, &size, &device);
    jv_string_release(uid);
    // Core Audio can report success for a UID it does not know and return the unknown object, so
    // both values are tested.
    if (status != 0 || device == kAudioObjectUnknown) {
        throw MicError("未找到虚拟麦克风，请安装 Jorvale.driver 并重启 Mac");
    }
    return device;
}

std::optional<double> VirtualMicOutput::nominalRate(AudioObjectID device) {
    AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
    double value = 0;
    std::uint32_t size = sizeof value;
    // A failed read or an unexpected size yields no value, which compares unequal to every wanted
    // rate.
    if (hardware_.getPropertyData(device, &address, 0, nullptr, &size, &value) != 0 || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

asio::awaitable<void> VirtualMicOutput::configureRate(std::uint32_t rate, AudioObjectID device, UUID generation) {
    const double wanted = static_cast<double>(rate);
    if (nominalRate(device) == wanted) co_return;
    AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
    OSStatus status = hardware_.setPropertyData(device, &address, 0, nullptr, sizeof wanted, &wanted);
    if (status != 0) throw MicError(withStatus("设置虚拟设备采样率失败：", status));
    // A successful set does not prove that the rate is in effect, so it is read back now and again
    // after the waits below.
    if (nominalRate(device) == wanted) co_return;
    for (int sleeps = 1; sleeps <= kRatePolls; ++sleeps) {
        co_await clock_.sleepFor(Duration::milliseconds(kRatePollMS));
        // Checked before the device is read again, so a superseded start or restart ends as
        // cancelled and not as a rate error.
        if (generation_ != generation) throw platform::CancellationError();
        // The rate is read after waits 1 to 19, the last time at about 950 ms; the twentieth wait
        // leads straight to the error.
        if (sleeps == kRatePolls) break;
        if (nominalRate(device) == wanted) co_return;
    }
    throw MicError("虚拟麦克风采样率未就绪");
}

void VirtualMicOutput::attach(JVPlayout* playout, AudioObjectID device, UUID generation) {
    assertOnStrand("VirtualMicOutput::attach");
    // Stored before the proc is created because detach() and the destructor need the device to
    // undo a partial attachment.
    device_ = device;
    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = hardware_.createIOProcID(device, &jv_virtual_io, playout, &proc);
    if (status != 0 || proc == nullptr) throw MicError(withStatus("建立音频写入回调失败：", status));
    // Stored before starting, so a proc that is registered but fails to start can still be
    // destroyed by detach().
    proc_ = proc;
    status = hardware_.startIOProc(device, proc);
    if (status != 0) throw MicError(withStatus("启动虚拟麦克风失败：", status));
    observeConfiguration(device, generation);
}

void VirtualMicOutput::observeConfiguration(AudioObjectID device, UUID generation) {
    assertOnStrand("VirtualMicOutput::observeConfiguration");
    // A weak handle keeps the listener, which the object itself holds, from forming an ownership
    // cycle.
    std::weak_ptr<VirtualMicOutput> weak = weak_from_this();
    listener_ = std::make_shared<const platform::AudioObjectPropertyListenerBlock>(
        [weak, generation](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) {
            // The notification arrives on the listener queue, so the flag is set by a reply posted
            // to the strand. The generation is compared there because a reply may still be queued
            // when the device is detached.
            platform::postReply(weak, [generation](VirtualMicOutput& output) {
                if (output.generation_ == generation) output.configurationChanged_ = true;
            });
        });
    for (AudioObjectPropertySelector selector : {kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyDeviceIsAlive}) {
        AudioObjectPropertyAddress address = globalAddress(selector);
        // Only successful registrations are remembered, so only those are removed later. A failed
        // one is tolerated: audio still plays, but changes of that property go unnoticed.
        if (hardware_.addPropertyListener(device, &address, listenerQueue_.executor(), listener_) == 0) {
            observedProperties_.push_back(address);
        }
    }
}

// Listeners go first, then the proc. When destroying the proc fails, proc_ and device_ keep their
// values so that a later call can retry, while the listeners are already gone.
void VirtualMicOutput::detach() {
    assertOnStrand("VirtualMicOutput::detach");
    if (listener_) {
        for (const auto& address : observedProperties_) {
            hardware_.removePropertyListener(device_, &address, listener_);
        }
    }
    observedProperties_.clear();
    listener_.reset();
    configurationChanged_ = false;
    if (proc_ != nullptr) {
        hardware_.stopIOProc(device_, proc_);
        OSStatus status = hardware_.destroyIOProcID(device_, proc_);
        if (status != 0) throw MicError(withStatus("释放虚拟麦克风回调失败：", status));
    }
    proc_ = nullptr;
    device_ = kAudioObjectUnknown;
}

void VirtualMicOutput::stopNow() {
    assertOnStrand("VirtualMicOutput::stop");
    // Taken while the playout still exists, because its counters go away with it.
    if (playout_ != nullptr) stoppedSnapshot_ = snapshotNow();
    generation_ = UUID::random();
    // With no epoch set, pushNow() drops packets even when the playout has to be kept below.
    epoch_.reset();
    try {
        detach();
    } catch (const MicError&) {
        if (tracingActive_() && trace_) {
            trace_(StateTraceRecord("mac.microphone", "detach.failed", "attached", "retained", StateTraceOutcome::failed,
                                    "ioProcDestroyFailed", StateTraceContext(), StateTraceFields(),
                                    StateTraceFrequency::control, std::nullopt));
        }
        // Returning here skips freeing the playout, which the proc that is still registered may be
        // reading.
        return;
    }
    if (playout_ != nullptr) {
        jv_playout_destroy(playout_);
        playout_ = nullptr;
    }
}

asio::awaitable<void> VirtualMicOutput::stop() {
    // The handle is a parameter and not a capture because a coroutine copies its parameters into
    // its own frame, whereas captures stay in the lambda object.
    auto body = [](std::shared_ptr<VirtualMicOutput> self) -> asio::awaitable<void> {
        self->stopNow();
        co_return;
    };
    auto work = body(shared_from_this());
    co_await onStrand(std::move(work));
}

asio::awaitable<void> VirtualMicOutput::push(AudioPacket packet) {
    auto body = [](std::shared_ptr<VirtualMicOutput> self, AudioPacket packet) -> asio::awaitable<void> {
        self->pushNow(packet);
        co_return;
    };
    auto work = body(shared_from_this(), std::move(packet));
    co_await onStrand(std::move(work));
}

void VirtualMicOutput::offer(AudioPacket packet) {
    post([self = shared_from_this(), packet = std::move(packet)] { self->pushNow(packet); });
}

void VirtualMicOutput::pushNow(const AudioPacket& packet) {
    assertOnStrand("VirtualMicOutput::push");
    // Packets of another session, or arriving after a stop, are dropped without touching any
    // counter.
    if (!epoch_ || *epoch_ != packet.session || playout_ == nullptr) return;
    // A mismatched packet leaves lastReceive_ alone, so the next receive gap is measured from the
    // last accepted packet.
    if (packet.sampleRate != rate_) {
        ++rateMismatches_;
        return;
    }
    Instant now = clock_.now();
    if (lastReceive_) {
        maximumReceiveGapMS_ = std::max(maximumReceiveGapMS_, (now - *lastReceive_).toMillisecondsDouble());
    }
    lastReceive_ = now;
    packetCount_ += 1;
    frameCount_ += packet.samples.size();
    std::uint64_t position = packet.sampleIndex;
    std::size_t offset = 0;
    // The playout takes a 32-bit count, so a longer packet is split, with position advancing by
    // the samples already pushed. An empty packet still makes one push of zero samples.
    do {
        std::size_t chunk =
            std::min<std::size_t>(packet.samples.size() - offset, std::numeric_limits<std::uint32_t>::max());
        jv_playout_push(playout_, position, packet.samples.data() + offset, static_cast<std::uint32_t>(chunk));
        offset += chunk;
        position += chunk;
    } while (offset < packet.samples.size());
}

VirtualMicOutput::Snapshot VirtualMicOutput::snapshotNow() const {
    // After a stop the saved counters are returned. A playout kept because its proc could not be
    // destroyed is still read live.
    if (playout_ == nullptr && stoppedSnapshot_) return *stoppedSnapshot_;
    Snapshot s;
    s.packets = packetCount_;
    s.frames = frameCount_;
    s.maximumReceiveGapMS = maximumReceiveGapMS_;
    s.rateMismatches = rateMismatches_;
    if (playout_ != nullptr) {
        s.missing = jv_playout_missing(playout_);
        s.late = jv_playout_late(playout_);
        s.rendered = jv_playout_rendered(playout_);
        s.waiting = jv_playout_waiting(playout_);
        s.rebuffers = jv_playout_rebuffers(playout_);
        s.original = jv_playout_original(playout_);
        s.longestGap = jv_playout_longest_gap(playout_);
        s.correction = jv_playout_correction(playout_);
    }
    return s;
}

asio::awaitable<VirtualMicOutput::Snapshot> VirtualMicOutput::snapshot() {
    auto body = [](std::shared_ptr<VirtualMicOutput> self) -> asio::awaitable<Snapshot> { co_return self->snapshotNow(); };
    auto work = body(shared_from_this());
    co_return co_await onStrand(std::move(work));
}

// Compares the device's present state with the attachment. A device that cannot be found or read
// counts as different, and so does one with another ID, one no longer alive, or one whose rate is
// not rate_.
bool VirtualMicOutput::configurationDiffers() {
    assertOnStrand("VirtualMicOutput::configurationDiffers");
    AudioObjectID device = kAudioObjectUnknown;
    try {
        device = resolveDevice();
    } catch (const MicError&) {
        return true;
    }
    if (device != device_) return true;
    AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    std::uint32_t isAlive = 0;
    std::uint32_t size = sizeof isAlive;
    if (hardware_.getPropertyData(device, &alive, 0, nullptr, &size, &isAlive) != 0 || isAlive == 0) return true;
    return nominalRate(device) != static_cast<double>(rate_);
}

asio::awaitable<std::optional<VirtualMicOutput::Progress>> VirtualMicOutput::progress(std::uint64_t epoch) {
    auto body = [](std::shared_ptr<VirtualMicOutput> self,
                   std::uint64_t epoch) -> asio::awaitable<std::optional<Progress>> {
        self->assertOnStrand("VirtualMicOutput::progress");
        if (!self->epoch_ || *self->epoch_ != epoch || self->playout_ == nullptr) co_return std::nullopt;
        Progress p;
        // A notification only prompts the check: if the rate changed and went back before this
        // poll, no change is reported. Without a notification the device is not queried.
        p.configurationChanged = self->configurationChanged_ && self->configurationDiffers();
        // Cleared after each poll, so one notification is reported at most once.
        self->configurationChanged_ = false;
        p.received = self->frameCount_;
        p.rendered = jv_playout_rendered(self->playout_);
        p.original = jv_playout_original(self->playout_);
        co_return p;
    };
    auto work = body(shared_from_this(), epoch);
    co_return co_await onStrand(std::move(work));
}

asio::awaitable<void> VirtualMicOutput::restartIO(std::uint64_t epoch) {
    auto self = shared_from_this();
    auto work = restartBody(epoch);
    co_await onStrand(std::move(work));
}

asio::awaitable<void> VirtualMicOutput::restartBody(std::uint64_t epoch) {
    assertOnStrand("VirtualMicOutput::restartIO");
    auto self = shared_from_this();
    if (!epoch_ || *epoch_ != epoch || playout_ == nullptr) throw platform::CancellationError();
    UUID g = UUID::random();
    generation_ = g;
    // Only the device side is undone. The playout and the counters stay, so audio already queued
    // survives the restart and packets arriving during the rate wait are still accepted.
    detach();
    AudioObjectID device = resolveDevice();
    co_await configureRate(rate_, device, g);
    co_await platform::checkCancellation();
    // A stop during the waits may have destroyed the playout, and a new start may have replaced
    // it, so nothing read before them can be relied on.
    if (generation_ != g || epoch_ != epoch || playout_ == nullptr) throw platform::CancellationError();
    // If this throws, the playout and epoch_ remain, so the caller can try restartIO() again or
    // stop.
    attach(playout_, device, g);
}

} // namespace jorvale
