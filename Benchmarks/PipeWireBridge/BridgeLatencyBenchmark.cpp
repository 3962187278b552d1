// The PipeWire bridge as the desktop meets it: a world of the benchmark's own (a private runtime folder with
// a session bus, pipewire and wireplumber, the real audio server program with the virtual microphone,
// which starts the real bridge), and in this process a player and a recorder of the audio server beside a
// PipeWire recorder of the bridge's source "jorvale_microphone".
//
// BM_BridgeMicrophoneLatency: the player writes a click into the virtual microphone device every 100 ms;
//   our own recorder (an IO proc on the device's input, as the bridge's is) and the PipeWire recorder (a
//   real-time stream on the source) each note the monotonic time at which their callback got the click.
//   The difference is what the bridge adds between the device and a PipeWire program. Counters in ms over
//   every click of the run: latency_mean, latency_p50, latency_p99; clicks, the pairs found. The source
//   drives the graph (the recorder is its only peer) at the device's cycle; quantum_frames, source_drives
//   (1: it did) and ring_target_frames (what a source led by another driver would hold) say what they were.
// BM_BridgeCpuPerSecond: the bridge process's user and system CPU (/proc) while it carries the microphone
//   to the PipeWire recorder, in ms of CPU per second of audio (cpu_ms_per_s), over 10 s.
// Without pipewire, wireplumber or dbus-daemon installed the cases are skipped with a message.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Tests/Support/PipeWireDesktop.h"

using namespace jorvale::platform;

namespace {

using namespace std::chrono_literals;

double nowSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using jorvale::testing::pipewire::Desktop;
using jorvale::testing::pipewire::waitFor;

std::string readFile(const std::filesystem::path& path) { return Desktop::readFile(path); }

// The daemons this benchmark needs: the bus, pipewire and wireplumber (no PulseAudio server).
bool available(std::string* why) {
    return Desktop::installed({"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon", "/usr/bin/pw-metadata"},
                              why);
}

// The daemons, then our audio server, which starts the bridge; this process is a PipeWire client of the same
// world.
bool startWorld(Desktop& world, std::string* why) {
    world.joinAsClient();
    if (!world.startDaemons(why, Desktop::Pulse::without)) {
        return false;
    }
    world.startAudioServer(JORVALE_BENCH_AUDIO_SERVER, JORVALE_BENCH_PLUGIN_DIR);
    if (!waitFor([&] { return world.bridgeServing(); })) {
        *why = "the bridge did not publish its nodes: " + readFile(world.log("audio-server"));
        return false;
    }
    return true;
}

constexpr int kRate = 48000;
constexpr std::uint64_t kClickEvery = 4800; // frames

// What the callbacks saw: click times on each side (fixed storage, no allocation on the real-time paths).
struct Clicks {
    static constexpr std::size_t kMax = 4096;
    double at[kMax]{};
    std::atomic<std::size_t> count{0};
    bool high = false; // the last sample was part of a click
    void see(const float* samples, std::uint32_t frames, std::uint32_t stride, double when) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const bool now = samples[static_cast<std::size_t>(i) * stride] > 0.5f;
            if (now && !high) {
                const std::size_t n = count.load(std::memory_order_relaxed);
                if (n < kMax) {
                    at[n] = when;
                    count.store(n + 1, std::memory_order_release);
                }
            }
            high = now;
        }
    }
};

struct Probe {
    std::uint64_t played = 0;
    Clicks device;  // our own recorder of the device's input
    Clicks desktop; // the PipeWire recorder
    pw_stream* stream = nullptr;
};

OSStatus playerAndRecorder(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                           AudioBufferList* out, const AudioTimeStamp*, void* data) {
    auto& probe = *static_cast<Probe*>(data);
    const double when = nowSeconds();
    if (in != nullptr && in->mNumberBuffers > 0 && in->mBuffers[0].mData != nullptr && in->mBuffers[0].mNumberChannels > 0) {
        const AudioBuffer& b = in->mBuffers[0];
        probe.device.see(static_cast<const float*>(b.mData), b.mDataByteSize / (4 * b.mNumberChannels),
                         b.mNumberChannels, when);
    }
    if (out != nullptr && out->mNumberBuffers > 0 && out->mBuffers[0].mData != nullptr && out->mBuffers[0].mNumberChannels > 0) {
        AudioBuffer& b = out->mBuffers[0];
        const std::uint32_t ch = b.mNumberChannels;
        const std::uint32_t n = b.mDataByteSize / (4 * ch);
        auto* dst = static_cast<float*>(b.mData);
        for (std::uint32_t i = 0; i < n; ++i, ++probe.played) {
            const float v = probe.played % kClickEvery < 8 ? 0.9f : 0.0f;
            for (std::uint32_t c = 0; c < ch; ++c) {
                dst[static_cast<std::size_t>(i) * ch + c] = v;
            }
        }
    }
    return 0;
}

void onDesktopProcess(void* data) {
    auto& probe = *static_cast<Probe*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(probe.stream);
    if (buffer == nullptr) {
        return;
    }
    const double when = nowSeconds();
    const spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
        const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
        probe.desktop.see(samples, d.chunk->size / sizeof(float), 1, when);
    }
    pw_stream_queue_buffer(probe.stream, buffer);
}

// Runs the player, our recorder and the PipeWire recorder for `seconds`; false with a reason on failure.
struct Session {
    Desktop world;
    Probe probe;
    std::unique_ptr<AudioHardwareClient> client;
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    pw_thread_loop* loop = nullptr;
    spa_hook listener{};

    bool start(std::string* why) {
        if (!startWorld(world, why)) {
            return false;
        }
        AudioHardwareClient::Options o;
        o.socketPath = world.socket();
        o.startServer = false;
        client = std::make_unique<AudioHardwareClient>(o);
        device = client->deviceForUID("com.jorvale.device");
        if (device == 0 || client->createIOProcID(device, playerAndRecorder, &probe, &proc) != 0 ||
            client->startIOProc(device, proc) != 0) {
            *why = "the virtual microphone device cannot be played";
            return false;
        }
        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("bench-pipewire", nullptr);
        pw_thread_loop_start(loop);
        pw_thread_loop_lock(loop);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onDesktopProcess;
            return e;
        }();
        probe.stream = pw_stream_new_simple(
            pw_thread_loop_get_loop(loop), "bridge-latency",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                              "jorvale_microphone", PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr),
            &events, &probe);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = kRate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const int rc = pw_stream_connect(
            probe.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        pw_thread_loop_unlock(loop);
        if (rc < 0) {
            *why = "the PipeWire recorder cannot connect";
            return false;
        }
        // Recording once both sides see clicks.
        if (!waitFor([&] { return probe.desktop.count.load() > 3 && probe.device.count.load() > 3; })) {
            *why = "no click reached the PipeWire recorder";
            return false;
        }
        return true;
    }

    ~Session() {
        if (loop != nullptr) {
            pw_thread_loop_lock(loop);
            pw_stream_destroy(probe.stream);
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
            pw_thread_loop_destroy(loop);
            pw_deinit();
        }
        if (proc != nullptr) {
            client->stopIOProc(device, proc);
            client->destroyIOProcID(device, proc);
        }
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::uint64_t cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return utime + stime;
}

double metric(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size() + 3);
}

// Starts the world and the probes; a case without them is skipped with the reason.
bool started(benchmark::State& state, Session& session) {
    std::string why;
    if (!available(&why) || !session.start(&why)) {
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

void BM_BridgeMicrophoneLatency(benchmark::State& state) {
    Session session;
    if (!started(state, session)) {
        return;
    }
    const std::size_t deviceFrom = session.probe.device.count.load();
    const std::size_t desktopFrom = session.probe.desktop.count.load();
    for (auto _ : state) {
        std::this_thread::sleep_for(20s);
    }
    const std::size_t deviceTo = session.probe.device.count.load(std::memory_order_acquire);
    const std::size_t desktopTo = session.probe.desktop.count.load(std::memory_order_acquire);
    // Each PipeWire click pairs with the nearest device click, within half a click period: while the source
    // drives the graph, the PipeWire recorder can note a click before our own recorder, whose callback runs
    // on the same device cycle (a difference just below zero).
    std::vector<double> latencies;
    std::size_t j = deviceFrom;
    for (std::size_t i = desktopFrom; i < desktopTo; ++i) {
        const double b = session.probe.desktop.at[i];
        while (j + 1 < deviceTo && std::fabs(session.probe.device.at[j + 1] - b) < std::fabs(session.probe.device.at[j] - b)) {
            ++j;
        }
        const double d = b - session.probe.device.at[j];
        if (j < deviceTo && std::fabs(d) < 0.05) {
            latencies.push_back(d * 1000);
        }
    }
    if (latencies.empty()) {
        state.SkipWithError("no pairs of clicks");
        return;
    }
    const std::string metrics = readFile(session.world.metrics());
    state.counters["latency_mean"] = std::accumulate(latencies.begin(), latencies.end(), 0.0) / static_cast<double>(latencies.size());
    state.counters["latency_p50"] = percentile(latencies, 0.5);
    state.counters["latency_p99"] = percentile(latencies, 0.99);
    state.counters["clicks"] = static_cast<double>(latencies.size());
    state.counters["quantum_frames"] = metric(metrics, "quantumFrames");
    state.counters["ring_target_frames"] = metric(metrics, "targetFrames");
    state.counters["source_drives"] = metrics.find("\"driving\":true") != std::string::npos ? 1 : 0; // the speaker never does
}
BENCHMARK(BM_BridgeMicrophoneLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BridgeCpuPerSecond(benchmark::State& state) {
    Session session;
    if (!started(state, session)) {
        return;
    }
    const pid_t bridge = session.world.bridgePid();
    const std::uint64_t before = cpuTicks(bridge);
    const double from = nowSeconds();
    for (auto _ : state) {
        std::this_thread::sleep_for(10s);
    }
    const double seconds = nowSeconds() - from;
    const double ticks = static_cast<double>(cpuTicks(bridge) - before);
    state.counters["cpu_ms_per_s"] = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}
BENCHMARK(BM_BridgeCpuPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
