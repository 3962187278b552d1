#pragma once
// The real-time IO thread of one running device in the audio server, the device timeline it follows and
// the rings through which process taps see a device's output.
//
// 1. Clock: the device's timeline is the plug-in's, read from its zero time stamps (sample time and
//    host time, one every zero time stamp period) at every cycle; DeviceTimeline turns the latest two
//    into host times of any sample time. Cycle k covers the sample times [S, S + frames) and wakes at
//    the host time of S. All arithmetic is on differences from the latest stamp, so it neither
//    overflows nor loses precision on long runs. When it wakes more than two periods late it skips the
//    lost cycles (the sample time jumps, as after a hardware overload).
// 2. Each cycle, at sample time S: the outputs that the started procs wrote for the cycle
//    kClientSlackCycles before are mixed (a proc that did not finish it missed that cycle and
//    contributes silence; non-finite samples become silence and are counted), copied into every tap of
//    the device and go to the plug-in's WriteMix at that cycle's output time, S - frames; then the
//    plug-in's ReadInput (or,
//    for an aggregate, its tap's ring) for the input time S - frames, and every started proc gets the
//    input and the time stamps (now S, input S - frames, output S + frames) through its shared memory
//    and is woken. The thread never waits for a client (see SharedIOBuffer.h).
// 3. Threads: start, stop and setProcs are called by the server's control thread only. The cycle
//    itself takes no lock and allocates nothing; the proc list is swapped through an atomic pointer
//    and setProcs returns only when the thread no longer reads the old list. The thread asks for
//    real-time scheduling and logs once when it is not granted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AudioHardware/PlugInHost.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"

namespace jorvale::platform::audioserver {

// The mapping between a device's sample times and host times, from its zero time stamps. Pure value.
class DeviceTimeline {
public:
    explicit DeviceTimeline(double nominalTicksPerFrame = 1e9 / 48000.0) noexcept;

    // A zero time stamp as the plug-in reports it. A stamp with a later sample time than the last
    // refines the ticks per frame from the two; an earlier one (the plug-in restarted its clock)
    // starts over at the nominal rate.
    void update(double sampleTime, std::uint64_t hostTime) noexcept;

    bool valid() const noexcept { return valid_; }
    double ticksPerFrame() const noexcept { return ticksPerFrame_; }
    std::uint64_t hostTimeAt(double sampleTime) const noexcept;
    double sampleTimeAt(std::uint64_t hostTime) const noexcept;

private:
    double nominal_;
    double ticksPerFrame_;
    double zeroSample_ = 0;
    std::uint64_t zeroHost_ = 0;
    bool valid_ = false;
};

// Frames of one device's output by sample time, written by the device's IO thread and read by the IO
// thread of the aggregate that holds the tap. Lock-free; a frame that was overwritten or never written
// reads as silence.
class TapRing {
public:
    static constexpr std::uint32_t kFrames = 65536;

    explicit TapRing(std::uint32_t channels);
    std::uint32_t channels() const noexcept { return channels_; }
    void write(std::int64_t firstFrame, const float* frames, std::uint32_t count) noexcept;
    void read(std::int64_t firstFrame, float* frames, std::uint32_t count) const noexcept;

private:
    std::uint32_t channels_;
    std::unique_ptr<std::atomic<float>[]> samples_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> stamps_; // frame index + 1, 0: empty
};

// The server's own record of one started proc: its shared memory and what the server posted into it.
// The IO thread never believes slot fields read back from the shared memory.
struct ServerProcIO {
    void* shared = nullptr;
    std::uint32_t postedSeq[kSlotCount] = {};
    std::atomic<std::uint64_t> sanitisedSamples{0};
};

// Adds a proc's output of cycle `collected` to the mix when the proc finished that cycle, sanitised
// (see SharedIOBuffer.h). Returns the number of samples replaced, or -1 when the proc missed the cycle
// or was not posted it. Reads nothing from the shared memory but the proc's done counter and output.
std::int64_t collectProcOutput(ServerProcIO& proc, std::uint32_t collected, std::size_t floats, float* mix) noexcept;

class DeviceIOThread {
public:
    struct Config {
        PlugInHost* plugIn = nullptr;   // the clock's plug-in (for an aggregate, its tapped device's)
        AudioObjectID localDevice = 0;  // the clock's device, a local id of plugIn
        AudioObjectID inputStream = 0;  // local id, 0: no plug-in input
        AudioObjectID outputStream = 0; // local id, 0: no output
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
        double rate = 48000.0;
        std::uint32_t frames = 512;
        // An aggregate's input: its tap's ring, read tapDelayFrames behind the input time.
        std::shared_ptr<const TapRing> inputTap;
        std::uint32_t tapDelayFrames = 0;
        std::string name; // for the log
    };

    explicit DeviceIOThread(Config config);
    ~DeviceIOThread();
    DeviceIOThread(const DeviceIOThread&) = delete;
    DeviceIOThread& operator=(const DeviceIOThread&) = delete;

    void start();
    void stop();
    bool running() const noexcept { return thread_.joinable(); }
    const Config& config() const noexcept { return config_; }

    // The started procs of the device and the taps on its output.
    void setProcs(const std::vector<ServerProcIO*>& procs, const std::vector<std::shared_ptr<TapRing>>& taps);

    std::uint64_t cycles() const noexcept { return cycles_.load(std::memory_order_relaxed); }
    std::uint64_t sanitisedSamples() const noexcept { return sanitised_.load(std::memory_order_relaxed); }
    // Whether the thread got real-time scheduling (valid once it ran its first cycle).
    bool realTime() const noexcept { return realTime_.load(std::memory_order_relaxed); }

private:
    struct ProcList {
        std::vector<ServerProcIO*> procs;
        std::vector<std::shared_ptr<TapRing>> taps;
    };

    void run();
    void cycle(double sampleTime, const DeviceTimeline& timeline);

    Config config_;
    std::thread thread_;
    std::atomic<bool> exit_{false};
    std::atomic<ProcList*> published_{nullptr};
    std::atomic<ProcList*> inUse_{nullptr};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> sanitised_{0};
    std::atomic<bool> realTime_{false};
    AudioServerPlugInIOCycleInfo cycleInfo_[kSlotCount] = {};
    std::vector<float> input_;
    std::vector<float> mix_;
    std::uint32_t seq_ = 0;
    std::uint64_t counter_ = 0;
};

} // namespace jorvale::platform::audioserver
