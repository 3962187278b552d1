#pragma once
// One direction of the PipeWire bridge (PipeWireBridge.h): a device of our audio server and a stream of
// PipeWire meeting in a lock-free ring, with the real-time code of both sides: the audio server's IO proc
// (laneIOProc), PipeWire's process callback and stream events (kLaneStreamEvents), the microphone's pacing
// of the graph it drives (laneWake, lanePace), and the controller that keeps the ring at its target through
// PipeWire's rate matching while another driver leads.
//
// The ring's target (led by another driver) is the fill, where the ring is measured, that keeps every
// consumer wake-up supplied: the consumer's cycle, half of the producer's burst (the mean of the swing
// between the two sides' wake-ups) for the microphone, a whole burst for the speaker (measured at the top
// of the swing, right after PipeWire's write), and a margin for the two sides' wake-up jitter. The margin
// starts at half a device cycle (the speaker's at two default cycles) and grows by half a device cycle at
// every run dry, up to four default device cycles, so a machine whose wake-ups are late more often buys
// its own slack once instead of a gap every time.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/PipeWireBridge/FrameRing.h"

namespace jorvale::platform::pipewire {

inline constexpr std::uint32_t kLaneRingFrames = 16384;
inline constexpr std::uint32_t kLaneMaxChannels = 8;
inline constexpr std::uint32_t kDefaultDeviceCycleFrames = 512; // until the device's first cycle says

struct Lane {
    Lane(bool toDesktop, const char* uid, std::uint32_t channels, const char* node, const char* nick,
         const char* description, const char* mediaClass)
        : toDesktop(toDesktop), uid(uid), channels(channels), node(node), nick(nick), description(description),
          mediaClass(mediaClass), ring(channels, kLaneRingFrames),
          scratch(static_cast<std::size_t>(kLaneRingFrames) * channels),
          wakeFd(toDesktop ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
    ~Lane() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    const bool toDesktop; // microphone: device input -> PipeWire source; speaker: PipeWire sink -> device output
    const char* uid;
    const std::uint32_t channels;
    const char* node;
    const char* nick;
    const char* description;
    const char* mediaClass;

    // Audio server side (control thread).
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    double deviceRate = 0;

    // PipeWire side (control thread, under the thread loop's lock).
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    double streamRate = 0;
    std::uint32_t publishedLatency = 0; // frames, the source's Latency param in force (0: none)
    std::uint32_t forcedQuantum = 0;    // frames, the node's "node.force-quantum" in force (0: none)

    // Shared by the real-time sides.
    FrameRing ring;
    std::vector<float> scratch; // the producer's or consumer's staging, made once
    std::atomic<spa_io_rate_match*> rateMatch{nullptr};
    std::atomic<bool> streaming{false}; // the PipeWire stream runs
    std::atomic<bool> flush{false};     // the consumer drops what the ring holds and primes again
    std::atomic<std::uint32_t> quantum{1024};                           // frames PipeWire moved in its last cycle
    std::atomic<std::uint32_t> deviceCycle{kDefaultDeviceCycleFrames}; // frames of the device's last cycle
    // The jitter margin in force. The speaker's starts at two default device cycles: its device runs short
    // cycles, and so does the graph that feeds it, and on a busy machine the graph's wake-ups slip by more
    // than a few of them at once.
    std::atomic<std::uint32_t> margin{toDesktop ? kDefaultDeviceCycleFrames / 2 : 2 * kDefaultDeviceCycleFrames};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> inserted{0};
    std::atomic<std::uint64_t> runsDry{0};
    // Frames of the device's timeline (the microphone's input, the speaker's output) that no cycle of the
    // IO proc covered (BridgeLane.cpp), and where the proc's next cycle should start (the IO proc's own).
    std::atomic<std::uint64_t> skipped{0};
    double nextSampleTime = -1;
    std::atomic<std::uint32_t> fill{0};
    std::atomic<double> rate{1.0};
    // The least the ring held beyond what a consumer wake-up took, since the control thread last took it.
    std::atomic<std::int64_t> lowestHeadroom{std::numeric_limits<std::int64_t>::max()};

    // The microphone's source drives the graph it is in when no other driver does (PipeWire elects the
    // driver): its cycles are then the device's, each started as soon as the device's cycle has brought
    // a quantum (the IO proc wakes the data thread through `wakeFd`, whose source `wake` is the data
    // thread's), so the ring holds no more than what has not yet made a quantum and no clocks drift
    // apart. While it drives, the node forces the graph's quantum to the device's cycle (a shorter one
    // would carry the same bursts in more wake-ups); should the quantum still be shorter, a device cycle's
    // quanta go out a quantum apart (`pace`, a timer). Led by another driver, the ring and the rate match
    // below keep the two clocks together.
    const int wakeFd;
    pw_loop* dataLoop = nullptr;  // PipeWire's data loop, while `wake` and `pace` are on it (data thread)
    spa_source* wake = nullptr;
    spa_source* pace = nullptr;
    std::atomic<bool> driving{false}; // the stream drives its graph (the data thread's view)
    // Cycles the process callback has run, and how many it had at the IO proc's last cycle (the IO
    // proc's own): led by another driver, the IO proc does not wake the data thread.
    std::atomic<std::uint32_t> processed{0};
    std::uint32_t processedAtLastWake = 0;

    // Consumer state: written by the consumer only, read by the controller.
    std::atomic<bool> primed{false};
    // Controller state (PipeWire's data thread).
    double average = -1;
    double applied = 1.0; // the rate in force

    // The capture latency the source publishes, in frames: the device's cycle, whose frames reach the bridge
    // all at once, and what the ring holds beyond the graph's take (its target less the quantum).
    std::uint32_t sourceLatency() const noexcept {
        if (driving.load(std::memory_order_relaxed)) {
            return deviceCycle.load(std::memory_order_relaxed);
        }
        const std::uint32_t held = target();
        return deviceCycle.load(std::memory_order_relaxed) + held -
               std::min(quantum.load(std::memory_order_relaxed), held);
    }

    std::uint32_t target() const noexcept {
        const std::uint32_t burst = deviceCycle.load(std::memory_order_relaxed);
        return quantum.load(std::memory_order_relaxed) + (toDesktop ? burst / 2 : burst) +
               margin.load(std::memory_order_relaxed);
    }
};

// The audio server's IO proc of a lane (client data: the Lane).
OSStatus laneIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp*, void* data);

// The events of a lane's stream (data: the Lane); the process callback runs on PipeWire's data thread.
extern const pw_stream_events kLaneStreamEvents;

// The data thread's side of `wakeFd` and the `pace` timer (data: the Lane): a graph cycle when the stream
// drives and the ring holds a quantum.
void laneWake(void* data, int fd, std::uint32_t mask);
void lanePace(void* data, std::uint64_t expirations);

} // namespace jorvale::platform::pipewire
