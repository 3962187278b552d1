#pragma once
// The bridge that makes our audio server's virtual devices the desktop's: while a PipeWire daemon answers on
// the user's socket it publishes
//   - the source "Jorvale Microphone" (node "jorvale_microphone", Audio/Source, mono, described as
//     "Jorvale 麦克风"), carrying what the virtual microphone device "com.jorvale.device" plays (its
//     loopback input, both channels mixed to one), and
//   - the sink "Jorvale Speaker" (node "jorvale_speaker", Audio/Sink, stereo, described as
//     "Jorvale 扬声器"), whose input goes into the virtual speaker device's output, which the device loops
//     back to the input that the speaker capture reads,
// each at its device's nominal rate (48 kHz by default), and mirrors our default output into the desktop's
// default sink (DefaultSinkMirror.h) with a journal (SinkJournal.h).
//
// 1. Clocks: the audio server's IO procs and PipeWire's graph each run on their own clock and meet in a
//    lock-free ring per direction. The PipeWire side keeps the ring at its target fill with PipeWire's own
//    rate matching (the stream's resampler, SPA_IO_RateMatch) steered by a slow controller; only when that
//    fails does the ring overflow (frames dropped) or run dry (silence inserted). Both are counted and
//    written with the fill and the rate to the metrics file, once a second, and reported to the audio
//    server, which holds them on each device (kJVDevicePropertyBridgeDroppedFrames, ...InsertedFrames). The lanes and their real-time
//    code are in BridgeLane.h (which also says how the ring's target and margin are chosen).
//    The source publishes its capture latency as its port's Latency param (Lane::sourceLatency), again
//    whenever it changes, and writes it to the metrics ("latencyFrames").
// 2. Reconnection: a broken PipeWire connection is made again every second; the audio server client
//    recovers by itself, and a device that comes back under another id or at another rate is attached
//    again. Without a PipeWire daemon the bridge logs one line and waits, touching nothing: it holds no
//    connection to the audio server then, and no IO proc keeps a device running.
//    The desktop's "default" metadata counts only once a round trip after its bind has brought the
//    properties it had; a new bind (PipeWire or its session manager restarted) starts the mirror afresh.
//    While the mirror waits for a change it asked for to show, the same metadata is bound again every
//    second, since the desktop does not always tell every bound program of every change; the metrics
//    file says what the mirror last stepped on and whether it waits ("mirror").
// 3. Threads: run() is the bridge's control thread; PipeWire's callbacks run on its thread loop, the
//    streams' processing on PipeWire's data thread, the IO procs on the audio server client's real-time
//    threads. The real-time paths neither lock nor allocate.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace jorvale::platform::pipewire {

class PipeWireBridge {
public:
    struct Options {
        std::string audioServerSocket;    // empty: the client's default socket
        std::filesystem::path journal;    // empty: SinkJournal::defaultPath()
        std::filesystem::path metrics;    // empty: "pipewire-bridge.json" beside the audio server's socket
        std::chrono::milliseconds poll{200}; // how often the control thread looks at both sides
    };

    explicit PipeWireBridge(Options options);
    ~PipeWireBridge();
    PipeWireBridge(const PipeWireBridge&) = delete;
    PipeWireBridge& operator=(const PipeWireBridge&) = delete;

    // Runs until `stop` is set (checked at least every poll interval); then restores the desktop's sink if
    // the bridge's was configured, and leaves.
    void run(const std::atomic<bool>& stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace jorvale::platform::pipewire
