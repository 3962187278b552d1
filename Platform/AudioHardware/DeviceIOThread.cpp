/*
 * Runs one device's audio in fixed-size cycles on a thread of its own. run() feeds a
 * DeviceTimeline with the plug-in's zero time stamps, sleeps until the host time of the next
 * sample position and calls cycle(), which mixes older client output, gathers input and posts the
 * new cycle into shared memory. Proc and tap lists arrive through setProcs, which swaps published_
 * and then watches inUse_ until the thread has let go of the old list. TapRing carries a device's
 * mix to another device's IO thread, keyed by sample time so that neither side needs the other's
 * cycle position.
 */
#include "Platform/AudioHardware/DeviceIOThread.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>

#include "Platform/AudioHardware/RealTimePriority.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/HostTime.h"
#include "Platform/Foundation/Log.h"

namespace jorvale::platform::audioserver {

namespace {

const Log& ioLog() {
    static const Log log("com.jorvale.audio-server", "IO");
    return log;
}

// Sleeps for a span of host ticks (CLOCK_MONOTONIC_RAW nanoseconds) on the sleepable monotonic clock.
void sleepTicks(std::uint64_t ticks) {
    // The deadline is absolute, so a signal that interrupts the sleep only leads to another wait
    // for the same instant and cannot lengthen it. A span is passed in because the two clocks have
    // different readings, and a raw host time would mean nothing on CLOCK_MONOTONIC.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ns = hostTicksToNanoseconds(ticks);
    const std::uint64_t target = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
                                 static_cast<std::uint64_t>(ts.tv_nsec) + ns;
    // Splitting the sum again carries full seconds: 900,000,000 ns plus a span of 200,000,000 ns
    // becomes one more second and 100,000,000 ns, as tv_nsec has to stay below one second.
    ts.tv_sec = static_cast<time_t>(target / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(target % 1'000'000'000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

AudioTimeStamp stamp(double sample, std::uint64_t host, double rateScalar) {
    AudioTimeStamp t{};
    t.mSampleTime = sample;
    t.mHostTime = host;
    t.mRateScalar = rateScalar;
    // The flags announce just the sample time, host time and rate scalar; the other fields stay
    // zero and are not marked valid.
    t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return t;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// DeviceTimeline

DeviceTimeline::DeviceTimeline(double nominalTicksPerFrame) noexcept
    : nominal_(nominalTicksPerFrame > 0 ? nominalTicksPerFrame : 1e9 / 48000.0), ticksPerFrame_(nominal_) {}

// Keeps the latest stamp as the reference point for both conversions. With stamps 16384 frames and
// 341,333,333 ticks apart, the measured rate is about 20833.33 ticks per frame, which is 48 kHz.
void DeviceTimeline::update(double sampleTime, std::uint64_t hostTime) noexcept {
    if (!std::isfinite(sampleTime)) {
        return;
    }
    // run() asks at every cycle, far more often than a new stamp appears. Without this return, a
    // repeated stamp would reach the last branch and throw the measured rate away for the nominal
    // one.
    if (valid_ && sampleTime == zeroSample_ && hostTime == zeroHost_) {
        return;
    }
    if (valid_ && sampleTime > zeroSample_ && hostTime > zeroHost_) {
        const double measured = static_cast<double>(hostTime - zeroHost_) / (sampleTime - zeroSample_);
        // A stamp far off the nominal rate is a plug-in's restart, not its clock's drift.
        if (measured > nominal_ * 0.5 && measured < nominal_ * 2.0) {
            ticksPerFrame_ = measured;
        } else {
            ticksPerFrame_ = nominal_;
        }
    } else {
        ticksPerFrame_ = nominal_;
    }
    zeroSample_ = sampleTime;
    zeroHost_ = hostTime;
    valid_ = true;
}

std::uint64_t DeviceTimeline::hostTimeAt(double sampleTime) const noexcept {
    // Works on the distance from the latest stamp, which may be negative, since cycle() also asks
    // for times before it. Results before host time 0 are held at 0 because the type is unsigned.
    const double delta = std::round((sampleTime - zeroSample_) * ticksPerFrame_);
    if (!std::isfinite(delta)) {
        return zeroHost_;
    }
    if (delta < 0) {
        return -delta >= static_cast<double>(zeroHost_) ? 0 : zeroHost_ - static_cast<std::uint64_t>(-delta);
    }
    return zeroHost_ + static_cast<std::uint64_t>(std::min(delta, 9.0e18));
}

double DeviceTimeline::sampleTimeAt(std::uint64_t hostTime) const noexcept {
    // The subtraction is done in whichever order is not negative, as an unsigned difference would
    // wrap for host times before the stamp.
    const double delta = hostTime >= zeroHost_ ? static_cast<double>(hostTime - zeroHost_)
                                               : -static_cast<double>(zeroHost_ - hostTime);
    return zeroSample_ + delta / ticksPerFrame_;
}

// ---------------------------------------------------------------------------------------------------
// TapRing

TapRing::TapRing(std::uint32_t channels)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      samples_(new std::atomic<float>[static_cast<std::size_t>(kFrames) * channels_]),
      stamps_(new std::atomic<std::uint64_t>[kFrames]) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames) * channels_; ++i) {
        samples_[i].store(0.0f, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < kFrames; ++i) {
        stamps_[i].store(0, std::memory_order_relaxed);
    }
}

// Frame t goes to slot t % kFrames with stamp t + 1. Frame 65537 thus replaces frame 1 in slot 1
// and leaves stamp 65538, so a reader that wants frame 1 looks for stamp 2 and gets silence.
// Frames before sample time 0 are dropped.
void TapRing::write(std::int64_t firstFrame, const float* frames, std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t t = firstFrame + i;
        if (t < 0) {
            continue;
        }
        const std::size_t slot = static_cast<std::uint64_t>(t) % kFrames;
        stamps_[slot].store(0, std::memory_order_release); // a reader in between sees no frame
        for (std::uint32_t c = 0; c < channels_; ++c) {
            samples_[slot * channels_ + c].store(frames[static_cast<std::size_t>(i) * channels_ + c],
                                                 std::memory_order_relaxed);
        }
        // The release store pairs with the acquire load in read(): a reader that sees this stamp
        // also sees the samples stored before it.
        stamps_[slot].store(static_cast<std::uint64_t>(t) + 1, std::memory_order_release);
    }
}

void TapRing::read(std::int64_t firstFrame, float* frames, std::uint32_t count) const noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t t = firstFrame + i;
        float* out = frames + static_cast<std::size_t>(i) * channels_;
        bool ok = false;
        if (t >= 0) {
            const std::size_t slot = static_cast<std::uint64_t>(t) % kFrames;
            const std::uint64_t want = static_cast<std::uint64_t>(t) + 1;
            if (stamps_[slot].load(std::memory_order_acquire) == want) {
                for (std::uint32_t c = 0; c < channels_; ++c) {
                    out[c] = samples_[slot * channels_ + c].load(std::memory_order_relaxed);
                }
                // The stamp is checked a second time after the copy, and a change in between turns
                // the frame into silence. The fence keeps the sample loads ahead of that second
                // check.
                std::atomic_thread_fence(std::memory_order_acquire);
                ok = stamps_[slot].load(std::memory_order_relaxed) == want;
            }
        }
        if (!ok) {
            std::fill(out, out + channels_, 0.0f);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// DeviceIOThread

std::int64_t collectProcOutput(ServerProcIO& proc, std::uint32_t collected, std::size_t floats, float* mix) noexcept {
    // Slots are reused every kSlotCount cycles, so the index alone does not identify a cycle. Both
    // the server's own postedSeq and the client's done counter must hold this very number before
    // the output counts.
    const std::uint32_t slotIndex = collected % kSlotCount;
    if (proc.postedSeq[slotIndex] != collected) {
        return -1; // the proc started after that cycle
    }
    SharedIOHeader* header = sharedIOHeader(proc.shared);
    // Done for that very cycle: a client that skipped it while catching up has run later ones only.
    if (header->slotDone[slotIndex].load(std::memory_order_acquire) != collected) {
        header->missedCycles.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    // mixSanitised gets at most kAreaFloats samples, whatever the device's cycle size asks for.
    // The count of replaced samples goes to the proc here, and the caller adds it to the device's
    // total.
    const std::uint32_t replaced = mixSanitised(sharedIOOutput(proc.shared, slotIndex), std::min(floats, kAreaFloats), mix);
    proc.sanitisedSamples.fetch_add(replaced, std::memory_order_relaxed);
    return replaced;
}

DeviceIOThread::DeviceIOThread(Config config) : config_(std::move(config)) {
    config_.frames = std::clamp<std::uint32_t>(config_.frames, 1, kMaxFrames);
    config_.inputChannels = std::min(config_.inputChannels, kMaxChannels);
    config_.outputChannels = std::min(config_.outputChannels, kMaxChannels);
    // TapRing::read lays frames out by the ring's own channel count, so a tap's count takes the
    // place of the configured one.
    if (config_.inputTap) {
        config_.inputChannels = std::min(config_.inputTap->channels(), kMaxChannels);
    }
    // Both buffers get their full size here so that the cycle need not allocate. At least one
    // channel is assumed, which keeps the vectors non-empty for a device without input or output.
    input_.assign(static_cast<std::size_t>(config_.frames) * std::max<std::uint32_t>(config_.inputChannels, 1), 0.0f);
    mix_.assign(static_cast<std::size_t>(config_.frames) * std::max<std::uint32_t>(config_.outputChannels, 1), 0.0f);
    (void)lockSharedIO(input_.data(), input_.size() * sizeof(float));
    (void)lockSharedIO(mix_.data(), mix_.size() * sizeof(float));
    // An empty list is published from the start, so cycle() finds a list even before the first
    // setProcs. It also keeps a published list distinct from null, which in inUse_ means that none
    // is claimed.
    published_.store(new ProcList);
}

DeviceIOThread::~DeviceIOThread() {
    // The thread must have ended before the list is deleted, because a running cycle still reads
    // it.
    stop();
    delete published_.load();
}

void DeviceIOThread::start() {
    if (thread_.joinable()) {
        return;
    }
    // Cleared before the thread exists, since an earlier stop() leaves it set and the new thread
    // would end at once.
    exit_.store(false);
    thread_ = std::thread([this] { run(); });
}

void DeviceIOThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    exit_.store(true);
    // The thread looks at exit_ only between its steps, so the join can last as long as the
    // current sleep or cycle.
    thread_.join();
}

void DeviceIOThread::setProcs(const std::vector<ServerProcIO*>& procs,
                              const std::vector<std::shared_ptr<TapRing>>& taps) {
    auto* next = new ProcList{procs, taps};
    // The swap comes before the look at inUse_, while cycle() stores inUse_ before it looks at
    // published_ again. With sequentially consistent order on both sides, either this loop sees
    // the claim or the thread sees the new list and retries. Procs are raw pointers, so a caller
    // may free one only after a list without it has been set.
    ProcList* old = published_.exchange(next, std::memory_order_seq_cst);
    // The IO thread re-checks the published list after claiming one, so once it no longer claims the
    // old list it never will again.
    while (inUse_.load(std::memory_order_seq_cst) == old) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Deleting here also drops the old list's tap references on the control thread, so the IO
    // thread does not pay for freeing a ring.
    delete old;
}

void DeviceIOThread::run() {
    const int rt = requestRealTimePriority(sched_get_priority_min(SCHED_FIFO) + 20);
    realTime_.store(rt == 0, std::memory_order_relaxed);
    if (rt != 0) {
        // Said once per server: every device's thread would say the same.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            ioLog().info("IO thread of " + config_.name + " runs without real-time priority (" + std::strerror(rt) +
                         "; grant it with an rtprio limit, e.g. in /etc/security/limits.conf)");
        }
    }

    const auto& calls = config_.plugIn->calls();
    AudioServerPlugInDriverRef driver = config_.plugIn->driver();
    const double frames = config_.frames;
    DeviceTimeline timeline(1e9 / config_.rate);
    // Any failure, or a host time of 0, leaves the timeline as it was, and the thread goes on from
    // the last good stamp.
    auto readZero = [&] {
        double sample = 0;
        std::uint64_t host = 0;
        std::uint64_t seed = 0;
        if (calls.GetZeroTimeStamp != nullptr &&
            calls.GetZeroTimeStamp(driver, config_.localDevice, 0, &sample, &host, &seed) == 0 && host != 0) {
            timeline.update(sample, host);
        }
    };
    readZero();
    if (!timeline.valid()) {
        timeline.update(0, hostTicksNow()); // a plug-in without a clock of its own
    }
    // Cycles start at multiples of the frame count: with 512 frames, a host time at sample 1000.3
    // gives 1024.
    auto gridAfter = [&](std::uint64_t host) { return std::ceil(timeline.sampleTimeAt(host) / frames) * frames; };
    double sample = gridAfter(hostTicksNow());
    while (!exit_.load(std::memory_order_acquire)) {
        readZero();
        const auto periodTicks = static_cast<std::uint64_t>(frames * timeline.ticksPerFrame());
        std::uint64_t due = timeline.hostTimeAt(sample);
        const std::uint64_t now = hostTicksNow();
        // At 512 frames and 48 kHz a period is about 10.67 ms, so this applies from about 21.3 ms
        // of delay. Rounding down picks the cycle already under way, which then runs without a
        // sleep. A smaller delay skips nothing: the cycles run back to back until they have caught
        // up.
        if (now > due + 2 * periodTicks) {
            sample = std::floor(timeline.sampleTimeAt(now) / frames) * frames; // lost cycles are skipped
        } else if (due > now + 2 * periodTicks) {
            sample = gridAfter(now); // the plug-in's clock started over
            due = timeline.hostTimeAt(sample);
            if (due > now) {
                sleepTicks(due - now);
            }
        } else if (now < due) {
            sleepTicks(due - now);
        }
        // stop() may have been called during the sleep, and this check spares one more cycle.
        if (exit_.load(std::memory_order_acquire)) {
            break;
        }
        cycle(sample, timeline);
        cycles_.fetch_add(1, std::memory_order_relaxed);
        sample += frames;
    }
    inUse_.store(nullptr, std::memory_order_seq_cst);
}

void DeviceIOThread::cycle(double sampleTime, const DeviceTimeline& timeline) {
    const std::uint32_t frames = config_.frames;
    const double span = frames;
    // Nominal over measured ticks per frame: 20833.33 / 20854.17 gives about 0.999 for a device
    // that runs slightly slow.
    const double rateScalar = timeline.ticksPerFrame() > 0 ? (1e9 / config_.rate) / timeline.ticksPerFrame() : 1.0;

    const auto& calls = config_.plugIn->calls();
    AudioServerPlugInDriverRef driver = config_.plugIn->driver();
    const AudioObjectID device = config_.localDevice;

    const std::uint32_t seq = ++seq_;
    // The entry is read again kClientSlackCycles cycles later, when this cycle's output is mixed,
    // so kSlotCount must be larger than kClientSlackCycles or it would be overwritten first.
    AudioServerPlugInIOCycleInfo& info = cycleInfo_[seq % kSlotCount];
    info = AudioServerPlugInIOCycleInfo{};
    info.mIOCycleCounter = counter_++;
    info.mNominalIOBufferFrameSize = frames;
    info.mCurrentTime = stamp(sampleTime, timeline.hostTimeAt(sampleTime), rateScalar);
    info.mInputTime = stamp(sampleTime - span, timeline.hostTimeAt(sampleTime - span), rateScalar);
    info.mOutputTime = stamp(sampleTime + span, timeline.hostTimeAt(sampleTime + span), rateScalar);
    info.mMainHostTicksPerFrame = static_cast<std::uint64_t>(std::llround(timeline.ticksPerFrame()));
    info.mDeviceHostTicksPerFrame = info.mMainHostTicksPerFrame;

    // Claim the current proc list (see setProcs).
    ProcList* list = nullptr;
    for (;;) {
        list = published_.load(std::memory_order_seq_cst);
        inUse_.store(list, std::memory_order_seq_cst);
        if (published_.load(std::memory_order_seq_cst) == list) {
            break;
        }
    }

    const std::size_t inFloats = static_cast<std::size_t>(frames) * config_.inputChannels;
    const std::size_t outFloats = static_cast<std::size_t>(frames) * config_.outputChannels;

    // 1. The mix of the previous cycle, from every proc that finished it.
    if (seq > kClientSlackCycles && outFloats > 0) {
        const std::uint32_t collected = seq - kClientSlackCycles;
        std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(outFloats), 0.0f);
        for (ServerProcIO* proc : list->procs) {
            const std::int64_t replaced = collectProcOutput(*proc, collected, outFloats, mix_.data());
            if (replaced > 0) {
                sanitised_.fetch_add(static_cast<std::uint64_t>(replaced), std::memory_order_relaxed);
            }
        }
        const AudioServerPlugInIOCycleInfo& mixInfo = cycleInfo_[collected % kSlotCount];
        const auto firstFrame = static_cast<std::int64_t>(mixInfo.mOutputTime.mSampleTime);
        for (const auto& tap : list->taps) {
            // write() steps through the mix by the ring's channel count, so a tap with another
            // count would read the frames wrongly and is passed over.
            if (tap->channels() == config_.outputChannels) {
                tap->write(firstFrame, mix_.data(), frames);
            }
        }
        if (config_.outputStream != 0) {
            std::uint8_t willDo = 0;
            calls.WillDoIOOperation(driver, device, 0, kAudioServerPlugInIOOperationWriteMix, &willDo, nullptr);
            if (willDo != 0) {
                calls.BeginIOOperation(driver, device, 0, kAudioServerPlugInIOOperationWriteMix, frames, &mixInfo);
                calls.DoIOOperation(driver, device, config_.outputStream, 0, kAudioServerPlugInIOOperationWriteMix,
                                    frames, &mixInfo, mix_.data(), nullptr);
                calls.EndIOOperation(driver, device, 0, kAudioServerPlugInIOOperationWriteMix, frames, &mixInfo);
            }
        }
    }

    // 2. This cycle's input.
    AudioTimeStamp inputStamp = info.mInputTime;
    // Cleared first, so that clients get silence when there is no input stream or the plug-in
    // declines the operation.
    std::fill(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inFloats), 0.0f);
    if (config_.inputTap) {
        // The stamp moves back together with the read position, so clients see the time of the
        // frames they really get. With S = 5120, 512 frames and a delay of 1024, both are 3584.
        const double first = sampleTime - span - config_.tapDelayFrames;
        inputStamp = stamp(first, timeline.hostTimeAt(first), rateScalar);
        config_.inputTap->read(static_cast<std::int64_t>(first), input_.data(), frames);
    } else if (config_.inputStream != 0) {
        std::uint8_t willDo = 0;
        calls.WillDoIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, &willDo, nullptr);
        if (willDo != 0) {
            calls.BeginIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, frames, &info);
            calls.DoIOOperation(driver, device, config_.inputStream, 0, kAudioServerPlugInIOOperationReadInput, frames,
                                &info, input_.data(), nullptr);
            calls.EndIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, frames, &info);
        }
    }

    // 3. Post the cycle to every proc; nobody is waited for.
    const std::uint32_t slotIndex = seq % kSlotCount;
    for (ServerProcIO* proc : list->procs) {
        void* shared = proc->shared;
        SharedIOHeader* header = sharedIOHeader(shared);
        SharedIOSlot& slot = header->slots[slotIndex];
        slot.frames = frames;
        slot.inputChannels = config_.inputChannels;
        slot.outputChannels = config_.outputChannels;
        slot.seq = seq;
        slot.now = info.mCurrentTime;
        slot.inputTime = inputStamp;
        slot.outputTime = info.mOutputTime;
        // Kept on the server's side, so collectProcOutput need not trust what a client may have
        // written into the slot.
        proc->postedSeq[slotIndex] = seq;
        if (inFloats > 0) {
            std::memcpy(sharedIOInput(shared, slotIndex), input_.data(), inFloats * sizeof(float));
        }
        if (outFloats > 0) {
            // Clears what an earlier cycle left in the slot, so samples the client does not write
            // are silent and are not heard again.
            std::memset(sharedIOOutput(shared, slotIndex), 0, outFloats * sizeof(float));
        }
        // Must come after all slot writes: the release store publishes them to a client that loads
        // cycleSeq with acquire. The wake follows so that a woken client finds the new number.
        header->cycleSeq.store(seq, std::memory_order_release);
        futexWakeAll(&header->cycleSeq);
    }
    inUse_.store(nullptr, std::memory_order_seq_cst);
}

} // namespace jorvale::platform::audioserver
