#include "Platform/PipeWireBridge/PipeWireBridge.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Log.h"
#include "Platform/PipeWireBridge/DefaultSinkMirror.h"
#include "Platform/PipeWireBridge/FrameRing.h"
#include "Platform/PipeWireBridge/SinkJournal.h"

namespace jorvale::platform::pipewire {
namespace {

constexpr const char* kMicrophoneUID = "com.jorvale.device";
constexpr const char* kSpeakerUID = "com.jorvale.speaker.device";
constexpr const char* kSpeakerNode = "jorvale_speaker";
constexpr std::uint32_t kRingFrames = 16384;
constexpr std::uint32_t kDeviceCycleFrames = 512; // the audio server's IO cycle at its defaults
constexpr std::uint32_t kMaxChannels = 8;

const Log& bridgeLog() {
    static const Log log("com.jorvale.pipewire", "Bridge");
    return log;
}

void say(const std::string& message) {
    bridgeLog().notice(message);
    std::fprintf(stderr, "jorvale-pipewire-bridge: %s\n", message.c_str());
}

// The sink or source name in a "default" metadata value ({"name": "..."}), nullopt when there is none.
std::optional<std::string> metadataName(const char* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) {
        return std::nullopt;
    }
    return json["name"].get<std::string>();
}

// One direction of the bridge: a device of our audio server and a stream of PipeWire, meeting in a ring.
struct Lane {
    Lane(bool toDesktop, const char* uid, std::uint32_t channels, const char* node, const char* nick,
         const char* description, const char* mediaClass)
        : toDesktop(toDesktop), uid(uid), channels(channels), node(node), nick(nick), description(description),
          mediaClass(mediaClass), ring(channels, kRingFrames), scratch(static_cast<std::size_t>(kRingFrames) * channels) {}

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

    // Shared by the real-time sides.
    FrameRing ring;
    std::vector<float> scratch; // the producer's or consumer's staging, made once
    std::atomic<spa_io_rate_match*> rateMatch{nullptr};
    std::atomic<bool> streaming{false}; // the PipeWire stream runs
    std::atomic<bool> flush{false};     // the consumer drops what the ring holds and primes again
    std::atomic<std::uint32_t> quantum{1024}; // frames PipeWire moved in its last cycle
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> inserted{0};
    std::atomic<std::uint32_t> fill{0};
    std::atomic<double> rate{1.0};

    // Consumer state: written by the consumer only, read by the controller.
    std::atomic<bool> primed{false};
    // Controller state (PipeWire's data thread).
    double average = -1;
    double applied = 1.0; // the rate in force

    // The fill the ring is kept at: one PipeWire cycle plus two device cycles, since the device side moves
    // whole cycles at once and the fill swings by one of them between the two sides' wake-ups.
    std::uint32_t target() const noexcept { return 2 * kDeviceCycleFrames + quantum.load(std::memory_order_relaxed); }
};

// The controller that steers PipeWire's resampler so the ring stays at its target: the fill is smoothed over
// about half a second of cycles and the rate is corrected in proportion to the smoothed error (a second of
// audio off target is 0.5 % faster or slower, so the ring settles within a few seconds, and a clock that
// differs by 100 ppm keeps the ring 10 frames off target), within half a percent. A ring that fills up
// makes the source consume faster and the sink deliver slower.
void steer(Lane& lane, std::uint32_t filled) {
    lane.fill.store(filled, std::memory_order_relaxed);
    if (!lane.primed.load(std::memory_order_relaxed)) {
        lane.average = -1; // the ring is filling up: nothing to steer yet
        return;
    }
    const double target = lane.target();
    lane.average = lane.average < 0 ? filled : lane.average + (filled - lane.average) * 0.02;
    const double error = (lane.average - target) / 48000.0; // seconds of audio off target
    const double correction = std::clamp(1.0 + error * 0.5, 0.995, 1.005);
    // Each change of the resampler's rate costs a small step in the phase of what it makes, so the rate in
    // force changes seldom: only when the ring is more than a device cycle off target, or when the ring
    // has come back past the target under a correction (in steps of 100 ppm). Two clocks that agree never
    // change it; one that drifts by 100 ppm changes it about once a minute.
    const double off = lane.average - target;
    const bool overshot = (lane.applied > 1.0 && off < 0) || (lane.applied < 1.0 && off > 0);
    if (std::fabs(off) > kDeviceCycleFrames || overshot) {
        lane.applied = std::round(correction * 1e4) / 1e4;
    }
    lane.rate.store(lane.applied, std::memory_order_relaxed);
    if (spa_io_rate_match* match = lane.rateMatch.load(std::memory_order_acquire)) {
        // The resampler makes `rate` times as many output frames of each input frame: a full ring wants
        // fewer frames from the sink's resampler and more of the ring's frames taken by the source's.
        match->rate = 1.0 / lane.applied;
        SPA_FLAG_SET(match->flags, SPA_IO_RATE_MATCH_FLAG_ACTIVE);
    }
}

// Consumer side of a ring: `n` frames into `out` (`stride` floats per frame, the ring's channels first),
// priming to the target after a start or a run dry, silence where nothing is there.
void consume(Lane& lane, float* out, std::uint32_t n, std::uint32_t stride, bool counts) {
    if (lane.flush.exchange(false, std::memory_order_acq_rel)) {
        lane.ring.skip(lane.ring.available());
        lane.primed.store(false, std::memory_order_relaxed);
    }
    const std::uint32_t filled = lane.ring.available();
    if (!lane.primed.load(std::memory_order_relaxed)) {
        if (filled < lane.target()) {
            std::memset(out, 0, sizeof(float) * n * stride);
            return;
        }
        // Start at the target: what a device burst brought beyond it would only be latency.
        lane.ring.skip(filled - lane.target());
        lane.primed.store(true, std::memory_order_relaxed);
    }
    std::uint32_t got = 0;
    if (stride == lane.channels) {
        got = lane.ring.read(out, n);
    } else {
        got = lane.ring.read(lane.scratch.data(), std::min<std::uint32_t>(n, kRingFrames));
        for (std::uint32_t i = 0; i < got; ++i) {
            for (std::uint32_t c = 0; c < stride; ++c) {
                out[i * stride + c] = lane.scratch[i * lane.channels + std::min(c, lane.channels - 1)];
            }
        }
    }
    if (got < n) {
        std::memset(out + static_cast<std::size_t>(got) * stride, 0, sizeof(float) * (n - got) * stride);
        if (counts) {
            lane.inserted.fetch_add(n - got, std::memory_order_relaxed);
        }
        lane.primed.store(false, std::memory_order_relaxed);
    }
}

// The audio server's IO proc of a lane.
OSStatus laneIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp*, void* data) {
    auto& lane = *static_cast<Lane*>(data);
    const bool running = lane.streaming.load(std::memory_order_acquire);
    if (lane.toDesktop) {
        if (!running || in == nullptr || in->mNumberBuffers == 0 || in->mBuffers[0].mData == nullptr) {
            return 0;
        }
        const AudioBuffer& b = in->mBuffers[0];
        const std::uint32_t ch = b.mNumberChannels;
        if (ch == 0 || ch > kMaxChannels) {
            return 0;
        }
        const std::uint32_t n = std::min<std::uint32_t>(b.mDataByteSize / (4 * ch), kRingFrames);
        const auto* src = static_cast<const float*>(b.mData);
        for (std::uint32_t i = 0; i < n; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < ch; ++c) {
                sum += src[i * ch + c];
            }
            lane.scratch[i] = sum / static_cast<float>(ch);
        }
        const std::uint32_t stored = lane.ring.write(lane.scratch.data(), n);
        lane.dropped.fetch_add(n - stored, std::memory_order_relaxed);
        return 0;
    }
    if (out == nullptr || out->mNumberBuffers == 0 || out->mBuffers[0].mData == nullptr) {
        return 0;
    }
    AudioBuffer& b = out->mBuffers[0];
    const std::uint32_t ch = b.mNumberChannels;
    if (ch == 0 || ch > kMaxChannels) {
        return 0;
    }
    const std::uint32_t n = b.mDataByteSize / (4 * ch);
    auto* dst = static_cast<float*>(b.mData);
    if (!running) {
        std::memset(dst, 0, sizeof(float) * n * ch);
        lane.primed.store(false, std::memory_order_relaxed);
        return 0;
    }
    consume(lane, dst, n, ch, true);
    return 0;
}

// PipeWire's side of a lane, on its data thread.
void onProcess(void* data) {
    auto& lane = *static_cast<Lane*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(lane.stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& d = buffer->buffer->datas[0];
    if (d.data == nullptr) {
        pw_stream_queue_buffer(lane.stream, buffer);
        return;
    }
    const std::uint32_t stride = sizeof(float) * lane.channels;
    if (lane.toDesktop) {
        std::uint32_t n = d.maxsize / stride;
        if (buffer->requested != 0) {
            n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(buffer->requested));
        } else if (spa_io_rate_match* match = lane.rateMatch.load(std::memory_order_acquire); match && match->size) {
            n = std::min(n, match->size);
        } else {
            n = std::min(n, lane.quantum.load(std::memory_order_relaxed));
        }
        lane.quantum.store(n, std::memory_order_relaxed);
        const std::uint32_t filled = lane.ring.available();
        consume(lane, static_cast<float*>(d.data), n, lane.channels, true);
        steer(lane, filled);
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = n * stride;
    } else {
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - std::min(d.chunk->offset, d.maxsize));
        const std::uint32_t n = size / stride;
        if (n > 0) {
            lane.quantum.store(n, std::memory_order_relaxed);
        }
        const auto* src = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
        const std::uint32_t stored = lane.ring.write(src, n);
        lane.dropped.fetch_add(n - stored, std::memory_order_relaxed);
        // Measured where the device side primes it: at the top of the swing.
        steer(lane, lane.ring.available());
    }
    pw_stream_queue_buffer(lane.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto& lane = *static_cast<Lane*>(data);
    const bool running = state == PW_STREAM_STATE_STREAMING;
    if (running && !lane.streaming.load()) {
        lane.flush.store(true, std::memory_order_release);
    }
    lane.streaming.store(running, std::memory_order_release);
}

void onIOChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto& lane = *static_cast<Lane*>(data);
    if (id == SPA_IO_RateMatch) {
        lane.rateMatch.store(size >= sizeof(spa_io_rate_match) ? static_cast<spa_io_rate_match*>(area) : nullptr,
                             std::memory_order_release);
    }
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.io_changed = onIOChanged;
    e.process = onProcess;
    return e;
}();

} // namespace

struct PipeWireBridge::Impl {
    explicit Impl(Options o) : options(std::move(o)), journal(options.journal.empty() ? SinkJournal::defaultPath() : options.journal) {
        if (options.metrics.empty()) {
            const std::string socket =
                options.audioServerSocket.empty() ? AudioHardwareClient::defaultSocketPath() : options.audioServerSocket;
            options.metrics = std::filesystem::path(socket).parent_path() / "pipewire-bridge.json";
        }
    }

    Options options;
    SinkJournal journal;
    std::optional<DefaultSinkMirror> mirror;

    Lane microphone{true, kMicrophoneUID, 1, "jorvale_microphone", "Jorvale Microphone", "Jorvale 麦克风", "Audio/Source"};
    Lane speaker{false, kSpeakerUID, 2, kSpeakerNode, "Jorvale Speaker", "Jorvale 扬声器", "Audio/Sink"};

    std::unique_ptr<AudioHardwareClient> client;
    AudioObjectPropertyListenerRef outputListener;

    // PipeWire connection (control thread; the objects under the loop's lock).
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataListener{};
    std::uint32_t metadataID = SPA_ID_INVALID;
    bool saidAbsent = false;

    // What the loop thread saw (guarded by mutex).
    std::mutex mutex;
    std::condition_variable wake;
    bool broken = false;
    bool changed = false;
    std::optional<std::string> configuredSink;
    std::optional<std::string> currentSink;

    void notify() {
        {
            std::lock_guard lock(mutex);
            changed = true;
        }
        wake.notify_all();
    }

    // ---- our audio server -------------------------------------------------------------------------------

    void ensureClient() {
        if (client) {
            return;
        }
        AudioHardwareClient::Options o;
        o.socketPath = options.audioServerSocket;
        o.startServer = false;
        o.callTimeout = std::chrono::milliseconds(2000);
        client = std::make_unique<AudioHardwareClient>(o);
        outputListener = std::make_shared<const AudioObjectPropertyListenerBlock>(
            [this](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) { notify(); });
    }

    bool listening = false;

    double nominalRate(AudioObjectID device) {
        AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        double rate = 0;
        std::uint32_t size = sizeof rate;
        return client->getPropertyData(device, &a, 0, nullptr, &size, &rate) == 0 ? rate : 0;
    }

    std::optional<std::string> deviceUID(AudioObjectID device) {
        AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        JVStringRef s = nullptr;
        std::uint32_t size = sizeof s;
        if (client->getPropertyData(device, &a, 0, nullptr, &size, &s) != 0 || s == nullptr) {
            return std::nullopt;
        }
        std::string uid(s->utf8, s->byteCount);
        jv_string_release(s);
        return uid;
    }

    // Whether our default output is the virtual speaker; nullopt when the server does not answer.
    std::optional<bool> ourOutputIsSpeaker() {
        AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        AudioObjectID device = 0;
        std::uint32_t size = sizeof device;
        if (client->getPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &device) != 0) {
            return std::nullopt;
        }
        const auto uid = device == 0 ? std::optional<std::string>() : deviceUID(device);
        return uid && *uid == kSpeakerUID;
    }

    // The user chose another sink in the desktop: our default output follows to the built-in output (or
    // the first other output that can be the default), so the route helper sees the change.
    void moveOurOutputOffSpeaker() {
        AudioObjectPropertyAddress list{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
        std::uint32_t size = 0;
        if (client->getPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size) != 0 || size == 0) {
            return;
        }
        std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
        if (client->getPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, devices.data()) != 0) {
            return;
        }
        devices.resize(size / sizeof(AudioObjectID));
        AudioObjectID choice = 0;
        for (AudioObjectID d : devices) {
            AudioObjectPropertyAddress canBe{kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput,
                                             kAudioObjectPropertyElementMain};
            AudioObjectPropertyAddress transport{kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
            std::uint32_t can = 0, kind = 0, s4 = 4;
            if (client->getPropertyData(d, &canBe, 0, nullptr, &s4, &can) != 0 || can != 1 || deviceUID(d) == kSpeakerUID) {
                continue;
            }
            s4 = 4;
            client->getPropertyData(d, &transport, 0, nullptr, &s4, &kind);
            if (kind == kAudioDeviceTransportTypeBuiltIn || choice == 0) {
                choice = d;
            }
            if (kind == kAudioDeviceTransportTypeBuiltIn) {
                break;
            }
        }
        if (choice != 0) {
            AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
            client->setPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof choice, &choice);
            say("the desktop's default sink was changed by the user; our default output follows");
        }
    }

    void detachDevice(Lane& lane) {
        if (lane.proc != nullptr) {
            client->stopIOProc(lane.device, lane.proc);
            client->destroyIOProcID(lane.device, lane.proc);
            lane.proc = nullptr;
        }
        lane.device = 0;
        lane.deviceRate = 0;
    }

    // Attaches the lane's IO proc to its device, again when the device came back under another id.
    void attachDevice(Lane& lane) {
        const AudioObjectID device = client->deviceForUID(lane.uid);
        if (device != lane.device) {
            detachDevice(lane);
        }
        if (device == 0 || lane.proc != nullptr) {
            if (device != 0) {
                lane.deviceRate = nominalRate(device);
            }
            return;
        }
        AudioDeviceIOProcID proc = nullptr;
        if (client->createIOProcID(device, laneIOProc, &lane, &proc) != 0 || proc == nullptr) {
            return;
        }
        if (client->startIOProc(device, proc) != 0) {
            client->destroyIOProcID(device, proc);
            return;
        }
        lane.device = device;
        lane.proc = proc;
        lane.deviceRate = nominalRate(device);
        lane.flush.store(true);
    }

    void serviceServer() {
        ensureClient();
        if (!listening) {
            AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
            listening = client->addPropertyListener(kAudioObjectSystemObject, &a, std::nullopt, outputListener) == 0;
        }
        attachDevice(microphone);
        attachDevice(speaker);
    }

    // ---- PipeWire ------------------------------------------------------------------------------------------

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            {
                std::lock_guard lock(self->mutex);
                self->broken = true;
            }
            self->wake.notify_all();
        } else if (message != nullptr) {
            bridgeLog().info(std::string("PipeWire reports: ") + message);
        }
    }

    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
        auto* self = static_cast<Impl*>(data);
        if (subject != PW_ID_CORE) {
            return 0;
        }
        {
            std::lock_guard lock(self->mutex);
            if (key == nullptr) {
                self->configuredSink.reset();
                self->currentSink.reset();
            } else if (std::strcmp(key, "default.configured.audio.sink") == 0) {
                self->configuredSink = metadataName(value);
            } else if (std::strcmp(key, "default.audio.sink") == 0) {
                self->currentSink = metadataName(value);
            } else {
                return 0;
            }
            self->changed = true;
        }
        self->wake.notify_all();
        return 0;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (self->metadata != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || props == nullptr) {
            return;
        }
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::strcmp(name, "default") != 0) {
            return;
        }
        self->metadata = static_cast<pw_metadata*>(
            pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (self->metadata == nullptr) {
            return;
        }
        self->metadataID = id;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = onMetadataProperty;
            return e;
        }();
        pw_metadata_add_listener(self->metadata, &self->metadataListener, &events, self);
        self->notify();
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (id == self->metadataID && self->metadata != nullptr) {
            spa_hook_remove(&self->metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(self->metadata));
            self->metadata = nullptr;
            self->metadataID = SPA_ID_INVALID;
            std::lock_guard lock(self->mutex);
            self->configuredSink.reset();
            self->currentSink.reset();
        }
    }

    bool connectPipeWire() {
        loop = pw_thread_loop_new("jorvale-pipewire", nullptr);
        if (loop == nullptr || pw_thread_loop_start(loop) != 0) {
            if (loop) {
                pw_thread_loop_destroy(loop);
                loop = nullptr;
            }
            return false;
        }
        pw_thread_loop_lock(loop);
        context = pw_context_new(pw_thread_loop_get_loop(loop),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        core = context ? pw_context_connect(context,
                                            pw_properties_new(PW_KEY_APP_NAME, "Jorvale", PW_KEY_APP_ID,
                                                              "com.jorvale.pipewire-bridge", nullptr),
                                            0)
                       : nullptr;
        if (core == nullptr) {
            pw_thread_loop_unlock(loop);
            disconnectPipeWire();
            return false;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = onCoreError;
            return e;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            e.global_remove = onGlobalRemove;
            return e;
        }();
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        if (mirror) {
            mirror->reconnected();
        }
        pw_thread_loop_unlock(loop);
        {
            std::lock_guard lock(mutex);
            broken = false;
        }
        return true;
    }

    void destroyStream(Lane& lane) {
        if (lane.stream != nullptr) {
            spa_hook_remove(&lane.streamListener);
            pw_stream_destroy(lane.stream);
            lane.stream = nullptr;
        }
        lane.streaming.store(false);
        lane.rateMatch.store(nullptr);
        lane.streamRate = 0;
    }

    void disconnectPipeWire() {
        if (loop == nullptr) {
            return;
        }
        pw_thread_loop_lock(loop);
        destroyStream(microphone);
        destroyStream(speaker);
        if (metadata != nullptr) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
            metadata = nullptr;
            metadataID = SPA_ID_INVALID;
        }
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core != nullptr) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        if (context != nullptr) {
            pw_context_destroy(context);
            context = nullptr;
        }
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        pw_thread_loop_destroy(loop);
        loop = nullptr;
        std::lock_guard lock(mutex);
        configuredSink.reset();
        currentSink.reset();
    }

    // Publishes the lane's node at its device's rate (loop locked); again when the rate changed.
    void ensureStream(Lane& lane) {
        if (lane.device == 0 || lane.deviceRate <= 0) {
            destroyStream(lane);
            return;
        }
        if (lane.stream != nullptr && lane.streamRate == lane.deviceRate) {
            return;
        }
        destroyStream(lane);
        const auto rate = static_cast<std::uint32_t>(lane.deviceRate);
        const std::string latency = std::to_string(kDeviceCycleFrames) + "/" + std::to_string(rate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, lane.mediaClass, PW_KEY_NODE_NAME, lane.node,
            PW_KEY_NODE_NICK, lane.nick, PW_KEY_NODE_DESCRIPTION, lane.description, PW_KEY_NODE_LATENCY,
            latency.c_str(), PW_KEY_DEVICE_ICON_NAME, lane.toDesktop ? "audio-input-microphone" : "audio-speakers",
            "node.want-driver", "true", nullptr);
        lane.stream = pw_stream_new(core, lane.nick, props);
        if (lane.stream == nullptr) {
            return;
        }
        pw_stream_add_listener(lane.stream, &lane.streamListener, &kStreamEvents, &lane);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = rate;
        info.channels = lane.channels;
        if (lane.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        }
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(lane.stream, lane.toDesktop ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                              params, 1) < 0) {
            destroyStream(lane);
            return;
        }
        lane.streamRate = lane.deviceRate;
    }

    void configureSink(const std::optional<std::string>& name) {
        if (metadata == nullptr) {
            return;
        }
        if (name) {
            const std::string value = nlohmann::json{{"name", *name}}.dump();
            pw_metadata_set_property(metadata, PW_ID_CORE, "default.configured.audio.sink", "Spa:String:JSON",
                                     value.c_str());
        } else {
            pw_metadata_set_property(metadata, PW_ID_CORE, "default.configured.audio.sink", nullptr, nullptr);
        }
    }

    // ---- the default output ------------------------------------------------------------------------------

    void mirrorDefault() {
        if (loop == nullptr || !client) {
            return;
        }
        const auto speakerOut = ourOutputIsSpeaker();
        if (!speakerOut) {
            return; // our audio server does not answer: nothing to mirror now
        }
        SinkMirrorObservation seen;
        seen.ourOutputIsSpeaker = *speakerOut;
        pw_thread_loop_lock(loop);
        const bool haveMetadata = metadata != nullptr;
        {
            std::lock_guard lock(mutex);
            seen.configuredSink = configuredSink;
            seen.currentSink = currentSink;
        }
        pw_thread_loop_unlock(loop);
        if (!haveMetadata) {
            return; // the session manager's "default" metadata is not there (yet)
        }
        if (!mirror) {
            std::optional<SinkJournalRecord> left;
            try {
                left = journal.load();
            } catch (const std::exception& e) {
                say(std::string("the journal of the desktop's sink cannot be read: ") + e.what());
                return;
            }
            mirror.emplace(kSpeakerNode, left);
        }
        const SinkMirrorStep step = mirror->step(seen);
        if (step.writeJournal) {
            try {
                journal.save(*step.writeJournal);
            } catch (const std::exception& e) {
                say(std::string("the journal of the desktop's sink cannot be written: ") + e.what());
                mirror->journalWriteFailed();
                return;
            }
        }
        if (step.configureSink) {
            pw_thread_loop_lock(loop);
            configureSink(*step.configureSink);
            pw_thread_loop_unlock(loop);
        }
        if (step.deleteJournal) {
            try {
                journal.remove();
            } catch (const std::exception& e) {
                say(std::string("the journal of the desktop's sink cannot be removed: ") + e.what());
            }
        }
        if (step.moveOurOutputOffSpeaker) {
            moveOurOutputOffSpeaker();
        }
    }

    // Clean exit: the desktop gets back the sink the journal names.
    void restoreOnExit() {
        if (loop == nullptr || !mirror || !mirror->journal()) {
            return;
        }
        pw_thread_loop_lock(loop);
        bool bridgeConfigured = false;
        {
            std::lock_guard lock(mutex);
            bridgeConfigured = configuredSink == kSpeakerNode;
        }
        if (bridgeConfigured) {
            configureSink(mirror->journal()->originalSink);
        }
        // A round trip, so the change has reached the daemon before the connection closes.
        pw_core_sync(core, PW_ID_CORE, 0);
        pw_thread_loop_unlock(loop);
        try {
            journal.remove();
        } catch (const std::exception&) {
        }
    }

    // ---- metrics -------------------------------------------------------------------------------------------

    nlohmann::json laneMetrics(const Lane& lane) {
        // Cycles the audio server went on without the lane's IO proc, because it ran late: a loss of the
        // audio server's side that the ring cannot mend.
        const std::uint32_t missed = client && lane.proc != nullptr ? client->missedCycles(lane.proc) : 0;
        return {{"device", lane.uid},
                {"missedCycles", missed},
                {"attached", lane.proc != nullptr},
                {"published", lane.stream != nullptr},
                {"streaming", lane.streaming.load()},
                {"rate", lane.streamRate},
                {"droppedFrames", lane.dropped.load()},
                {"insertedFrames", lane.inserted.load()},
                {"fillFrames", lane.fill.load()},
                {"targetFrames", lane.target()},
                {"rateCorrection", lane.rate.load()},
                {"rateMatching", lane.rateMatch.load() != nullptr}};
    }

    void writeMetrics() {
        nlohmann::json m = {{"pipewire", loop != nullptr},
                            {"microphone", laneMetrics(microphone)},
                            {"speaker", laneMetrics(speaker)}};
        try {
            if (!std::filesystem::is_directory(options.metrics.parent_path())) {
                return;
            }
            FileIO::writeAtomically(options.metrics, m.dump(), 0600);
        } catch (const std::exception&) {
        }
    }
};

PipeWireBridge::PipeWireBridge(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    pw_init(nullptr, nullptr);
}

PipeWireBridge::~PipeWireBridge() {
    impl_->disconnectPipeWire();
    if (impl_->client) {
        if (impl_->listening) {
            AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
            impl_->client->removePropertyListener(kAudioObjectSystemObject, &a, impl_->outputListener);
        }
        impl_->detachDevice(impl_->microphone);
        impl_->detachDevice(impl_->speaker);
        impl_->client.reset();
    }
    pw_deinit();
}

void PipeWireBridge::run(const std::atomic<bool>& stop) {
    Impl& b = *impl_;
    auto nextConnect = std::chrono::steady_clock::now();
    auto nextMetrics = std::chrono::steady_clock::now();
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        bool broken = false;
        {
            std::lock_guard lock(b.mutex);
            broken = b.broken;
            b.changed = false;
        }
        if (broken && b.loop != nullptr) {
            say("the connection to PipeWire broke; connecting again");
            b.disconnectPipeWire();
            nextConnect = now + std::chrono::seconds(1);
        }
        if (b.loop == nullptr && now >= nextConnect) {
            if (b.connectPipeWire()) {
                say("connected to PipeWire");
                b.saidAbsent = false;
            } else {
                if (!b.saidAbsent) {
                    say("no PipeWire daemon answers on the user's socket; the desktop will see the Jorvale devices once it runs");
                    b.saidAbsent = true;
                }
                nextConnect = now + std::chrono::seconds(1);
            }
        }
        b.serviceServer();
        if (b.loop != nullptr) {
            pw_thread_loop_lock(b.loop);
            b.ensureStream(b.microphone);
            b.ensureStream(b.speaker);
            pw_thread_loop_unlock(b.loop);
        }
        b.mirrorDefault();
        if (now >= nextMetrics) {
            b.writeMetrics();
            nextMetrics = now + std::chrono::seconds(1);
        }
        std::unique_lock lock(b.mutex);
        b.wake.wait_for(lock, b.options.poll, [&] { return b.changed || b.broken || stop.load(); });
    }
    b.restoreOnExit();
    b.writeMetrics();
}

} // namespace jorvale::platform::pipewire
