#pragma once
// One direction of the PipeWire bridge (PipeWireBridge.h): a device of our audio server and a stream of
// PipeWire meeting in a lock-free ring, with the real-time code of both sides: the audio server's IO proc
// (laneIOProc), PipeWire's process callback and stream events (kLaneStreamEvents), and the controller that
// keeps the ring at its target through PipeWire's rate matching.
//
// The ring's target is the fill, where the ring is measured, that keeps every consumer wake-up supplied:
// the consumer's cycle, half of the producer's burst (the mean of the swing between the two sides'
// wake-ups) for the microphone, a whole burst for the speaker (measured at the top of the swing, right
// after PipeWire's write), and a margin for the two sides' wake-up jitter. The margin starts at half a
// device cycle (the speaker's at two default cycles) and grows by half a device cycle at every run dry,
// up to four default device cycles, so a machine whose wake-ups are late more often buys its own slack
// once instead of a gap every time.
//
// The microphone's stream drives the graph it is in (PW_STREAM_FLAG_DRIVER) when PipeWire lets it: then the
// device's bursts pace the graph and the ring holds no margin. Each burst wakes PipeWire's data thread
// (wakeFd), which runs one graph cycle for every quantum the ring holds, but never while the cycle it ran
// last has not completed (trigger_done): a new cycle over an unfinished one would cost its followers a
// buffer that no counter of ours sees. A cycle that has not completed by the second burst after it began
// (kMostBurstsPerCycle) is given up and the next one runs, as a driver of a timer runs its next cycle at
// its next tick: a recorder that leaves the graph in the middle of a cycle never reports it done, and a
// graph held back much longer (a quarter of a second) cost the recorders that stayed a block. When
// another node drives the graph the stream is a follower like the speaker's, steered as above; the ring
// carries its frames across either change, neither dropped nor primed again.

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
inline constexpr std::uint64_t kMostBurstsPerCycle = 2; // bursts a graph cycle may stay open

struct Lane {
    Lane(bool toDesktop, const char* uid, std::uint32_t channels, const char* node, const char* nick,
         const char* description, const char* mediaClass)
        : toDesktop(toDesktop), uid(uid), channels(channels), node(node), nick(nick), description(description),
          mediaClass(mediaClass), ring(channels, kLaneRingFrames),
          scratch(static_cast<std::size_t>(kLaneRingFrames) * channels), drives(toDesktop),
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

    // Consumer state: written by the consumer only, read by the controller.
    std::atomic<bool> primed{false};

    // Driving (the microphone): the stream asks to drive its graph, and what the data thread keeps of it.
    const bool drives;
    const int wakeFd;                           // written at each device burst, and at a completed cycle whose next the ring holds
    spa_source* wakeSource = nullptr;           // wakeFd on the data loop while the stream exists (control thread)
    pw_loop* dataLoop = nullptr;
    std::atomic<pw_stream*> liveStream{nullptr}; // the stream the data thread may trigger
    std::atomic<spa_io_position*> position{nullptr};
    std::atomic<std::uint32_t> streamRateHz{0};
    std::atomic<bool> driving{false};   // the stream drives its graph now
    std::atomic<bool> cycleOpen{false}; // a cycle it ran has not completed yet
    std::atomic<std::uint64_t> bursts{0};
    std::uint64_t burstsAtTrigger = 0;  // data thread
    std::atomic<std::uint64_t> cycles{0};       // graph cycles the stream ran
    std::atomic<std::uint64_t> forcedCycles{0}; // of them, run over an open cycle
    // Controller state (PipeWire's data thread).
    double average = -1;
    double applied = 1.0; // the rate in force

    // The capture latency the source publishes, in frames: the device's cycle, whose frames reach the bridge
    // all at once, and, while the stream follows another driver, what the ring holds beyond the graph's take
    // (its target less the quantum).
    std::uint32_t sourceLatency() const noexcept {
        if (driving.load(std::memory_order_relaxed)) {
            // A cycle runs as soon as the ring holds its quantum.
            return std::max(deviceCycle.load(std::memory_order_relaxed), quantum.load(std::memory_order_relaxed));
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

// A driving lane's wake-ups on PipeWire's data loop, from after its stream is connected until before the
// stream is destroyed (control thread, thread loop locked).
void attachWake(Lane& lane, pw_loop* dataLoop);
void detachWake(Lane& lane);

} // namespace jorvale::platform::pipewire
