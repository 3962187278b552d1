#pragma once
// The real-time IO thread of one running device in the audio server.
//
// 1. Ticks at the device's nominal rate and buffer size: cycle k starts at anchor + k x period on the
//    monotonic clock. When it wakes more than two periods late it skips the lost cycles (the device's
//    sample time jumps, as after a hardware overload).
// 2. Each cycle: the outputs of the cycle posted kClientSlackCycles earlier are mixed from every proc
//    that finished it (a proc that did not missed that cycle and contributes silence) and go to the
//    plug-in's WriteMix; then the plug-in's ReadInput, and every started IO proc gets the input and its
//    time stamps through its shared memory and is woken. The thread never waits for a client, so a
//    slow or stuck client cannot delay the device (see SharedIOBuffer.h).
// 3. Threads: start, stop and setProcs are called by the server's control thread only. The cycle
//    itself takes no lock and allocates nothing; the proc list is swapped through an atomic pointer
//    and setProcs returns only when the thread no longer reads the old list.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Platform/AudioHardware/PlugInHost.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"

namespace jorvale::platform::audioserver {

class DeviceIOThread {
public:
    struct Config {
        PlugInHost* plugIn = nullptr;
        AudioObjectID localDevice = 0;
        AudioObjectID inputStream = 0;  // local id, 0: no input
        AudioObjectID outputStream = 0; // local id, 0: no output
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
        double rate = 48000.0;
        std::uint32_t frames = 512;
    };

    explicit DeviceIOThread(Config config);
    ~DeviceIOThread();
    DeviceIOThread(const DeviceIOThread&) = delete;
    DeviceIOThread& operator=(const DeviceIOThread&) = delete;

    void start();
    void stop();
    bool running() const noexcept { return thread_.joinable(); }
    const Config& config() const noexcept { return config_; }

    // The shared memory of every started IO proc of the device.
    void setProcs(const std::vector<void*>& shared);

    std::uint64_t cycles() const noexcept { return cycles_.load(std::memory_order_relaxed); }

private:
    struct ProcList {
        std::vector<void*> shared;
    };

    void run();
    void cycle(std::uint64_t k, std::uint64_t periodNS);

    Config config_;
    std::thread thread_;
    std::atomic<bool> exit_{false};
    std::atomic<ProcList*> published_{nullptr};
    std::atomic<ProcList*> inUse_{nullptr};
    std::atomic<std::uint64_t> cycles_{0};
    AudioServerPlugInIOCycleInfo cycleInfo_[kSlotCount] = {};
    std::vector<float> input_;
    std::vector<float> mix_;
    std::uint32_t seq_ = 0;
};

} // namespace jorvale::platform::audioserver
