#include "Platform/AudioHardware/DeviceIOThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>

#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/HostTime.h"

namespace jorvale::platform::audioserver {

namespace {

std::uint64_t monotonicNS() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleepUntil(std::uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

AudioTimeStamp stamp(double sample, std::uint64_t host) {
    AudioTimeStamp t{};
    t.mSampleTime = sample;
    t.mHostTime = host;
    t.mRateScalar = 1.0;
    t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return t;
}

} // namespace

DeviceIOThread::DeviceIOThread(Config config) : config_(config) {
    config_.frames = std::clamp<std::uint32_t>(config_.frames, 1, kMaxFrames);
    config_.inputChannels = std::min(config_.inputChannels, kMaxChannels);
    config_.outputChannels = std::min(config_.outputChannels, kMaxChannels);
    input_.assign(static_cast<std::size_t>(config_.frames) * std::max<std::uint32_t>(config_.inputChannels, 1), 0.0f);
    mix_.assign(static_cast<std::size_t>(config_.frames) * std::max<std::uint32_t>(config_.outputChannels, 1), 0.0f);
    published_.store(new ProcList);
}

DeviceIOThread::~DeviceIOThread() {
    stop();
    delete published_.load();
}

void DeviceIOThread::start() {
    if (thread_.joinable()) {
        return;
    }
    exit_.store(false);
    thread_ = std::thread([this] { run(); });
}

void DeviceIOThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    exit_.store(true);
    thread_.join();
}

void DeviceIOThread::setProcs(const std::vector<void*>& shared) {
    auto* next = new ProcList{shared};
    ProcList* old = published_.exchange(next, std::memory_order_seq_cst);
    // The IO thread re-checks the published list after claiming one, so once it no longer claims the
    // old list it never will again.
    while (inUse_.load(std::memory_order_seq_cst) == old) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    delete old;
}

void DeviceIOThread::run() {
    sched_param param{};
    param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 20);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

    const std::uint64_t frames = config_.frames;
    const auto rate = static_cast<std::uint64_t>(config_.rate);
    const std::uint64_t periodNS = frames * 1'000'000'000ull / std::max<std::uint64_t>(rate, 1);
    const std::uint64_t anchor = monotonicNS();
    std::uint64_t k = 0;
    while (!exit_.load(std::memory_order_acquire)) {
        std::uint64_t due = anchor + k * frames * 1'000'000'000ull / std::max<std::uint64_t>(rate, 1);
        std::uint64_t now = monotonicNS();
        if (now > due + 2 * periodNS) {
            k = (now - anchor) / std::max<std::uint64_t>(periodNS, 1);
            due = anchor + k * periodNS;
        } else if (now < due) {
            sleepUntil(due);
        }
        cycle(k, periodNS);
        cycles_.fetch_add(1, std::memory_order_relaxed);
        ++k;
    }
    inUse_.store(nullptr, std::memory_order_seq_cst);
}

void DeviceIOThread::cycle(std::uint64_t k, std::uint64_t periodNS) {
    const std::uint32_t frames = config_.frames;
    const std::uint64_t host = hostTicksNow();
    const double sample = static_cast<double>(k) * frames;
    // Output is due kClientSlackCycles + 1 buffers ahead: clients get kClientSlackCycles periods for
    // their procs and the mix is written one period before it plays.
    constexpr std::uint32_t ahead = kClientSlackCycles + 1;

    const auto& calls = config_.plugIn->calls();
    AudioServerPlugInDriverRef driver = config_.plugIn->driver();
    const AudioObjectID device = config_.localDevice;

    const std::uint32_t seq = ++seq_;
    AudioServerPlugInIOCycleInfo& info = cycleInfo_[seq % kSlotCount];
    info = AudioServerPlugInIOCycleInfo{};
    info.mIOCycleCounter = k;
    info.mNominalIOBufferFrameSize = frames;
    info.mCurrentTime = stamp(sample, host);
    info.mInputTime = stamp(sample - frames, host - std::min(host, periodNS));
    info.mOutputTime = stamp(sample + static_cast<double>(ahead) * frames, host + ahead * periodNS);

    std::uint64_t ignoredSeed = 0;
    double zeroSample = 0;
    std::uint64_t zeroHost = 0;
    if (calls.GetZeroTimeStamp != nullptr) {
        calls.GetZeroTimeStamp(driver, device, 0, &zeroSample, &zeroHost, &ignoredSeed);
    }

    // Claim the current proc list (see setProcs).
    ProcList* procs = nullptr;
    for (;;) {
        procs = published_.load(std::memory_order_seq_cst);
        inUse_.store(procs, std::memory_order_seq_cst);
        if (published_.load(std::memory_order_seq_cst) == procs) {
            break;
        }
    }

    const std::size_t inFloats = static_cast<std::size_t>(frames) * config_.inputChannels;
    const std::size_t outFloats = static_cast<std::size_t>(frames) * config_.outputChannels;

    // 1. The mix of the cycle posted kClientSlackCycles ago, from every client that finished it.
    if (seq > kClientSlackCycles && config_.outputStream != 0) {
        const std::uint32_t collected = seq - kClientSlackCycles;
        const std::uint32_t slotIndex = collected % kSlotCount;
        std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(outFloats), 0.0f);
        for (void* shared : procs->shared) {
            SharedIOHeader* header = sharedIOHeader(shared);
            const SharedIOSlot& slot = header->slots[slotIndex];
            if (slot.seq != collected) {
                continue; // the proc started after that cycle
            }
            if (!sequenceReached(header->doneSeq.load(std::memory_order_acquire), collected)) {
                header->missedCycles.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const float* out = sharedIOOutput(shared, slotIndex);
            for (std::size_t i = 0; i < outFloats; ++i) {
                mix_[i] += out[i];
            }
        }
        const AudioServerPlugInIOCycleInfo& mixInfo = cycleInfo_[collected % kSlotCount];
        std::uint8_t willDo = 0;
        calls.WillDoIOOperation(driver, device, 0, kAudioServerPlugInIOOperationWriteMix, &willDo, nullptr);
        if (willDo != 0) {
            calls.BeginIOOperation(driver, device, 0, kAudioServerPlugInIOOperationWriteMix, frames, &mixInfo);
            calls.DoIOOperation(driver, device, config_.outputStream, 0, kAudioServerPlugInIOOperationWriteMix, frames,
                                &mixInfo, mix_.data(), nullptr);
            calls.EndIOOperation(driver, device, 0, kAudioServerPlugInIOOperationWriteMix, frames, &mixInfo);
        }
    }

    // 2. This cycle's input.
    std::fill(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inFloats), 0.0f);
    if (config_.inputStream != 0) {
        std::uint8_t willDo = 0;
        calls.WillDoIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, &willDo, nullptr);
        if (willDo != 0) {
            calls.BeginIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, frames, &info);
            calls.DoIOOperation(driver, device, config_.inputStream, 0, kAudioServerPlugInIOOperationReadInput, frames,
                                &info, input_.data(), nullptr);
            calls.EndIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, frames, &info);
        }
    }

    // 3. Post the cycle to every client; nobody is waited for.
    const std::uint32_t slotIndex = seq % kSlotCount;
    for (void* shared : procs->shared) {
        SharedIOHeader* header = sharedIOHeader(shared);
        SharedIOSlot& slot = header->slots[slotIndex];
        slot.frames = frames;
        slot.inputChannels = config_.inputChannels;
        slot.outputChannels = config_.outputChannels;
        slot.seq = seq;
        slot.now = info.mCurrentTime;
        slot.inputTime = info.mInputTime;
        slot.outputTime = info.mOutputTime;
        if (inFloats > 0) {
            std::memcpy(sharedIOInput(shared, slotIndex), input_.data(), inFloats * sizeof(float));
        }
        if (outFloats > 0) {
            std::memset(sharedIOOutput(shared, slotIndex), 0, outFloats * sizeof(float));
        }
        header->cycleSeq.store(seq, std::memory_order_release);
        futexWakeAll(&header->cycleSeq);
    }
    inUse_.store(nullptr, std::memory_order_seq_cst);
}

} // namespace jorvale::platform::audioserver
