#include "Platform/PipeWireBridge/PipeWireBridge.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Log.h"
#include "Platform/PipeWireBridge/BridgeLane.h"
#include "Platform/PipeWireBridge/DefaultSinkMirror.h"
#include "Platform/PipeWireBridge/SinkJournal.h"

namespace jorvale::platform::pipewire {
namespace {

constexpr const char* kMicrophoneUID = "com.jorvale.device";
constexpr const char* kSpeakerUID = "com.jorvale.speaker.device";
constexpr const char* kSpeakerNode = "jorvale_speaker";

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
    // Two connections to the daemon. `core` watches the registry and holds the desktop's "default" metadata;
    // `streamsCore` carries only our two streams. The daemon holds back a client's messages while it waits on
    // another client for it: binding the session manager's metadata waits on the session manager, and the
    // session manager's setting of a parameter on one of our nodes waits on us. Were both on one connection,
    // each would wait for a reply the daemon no longer reads from the other, and the desktop's audio would
    // hang for good (seen with a bind during a parameter change of our speaker node). The connection of our
    // nodes never waits on another client.
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_core* streamsCore = nullptr;
    spa_hook streamsCoreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataListener{};
    std::uint32_t metadataID = SPA_ID_INVALID;
    // The metadata's properties as they stood when it was bound have all arrived (a core round trip after
    // the bind): before that an absent property says nothing.
    int metadataSync = -1;
    bool metadataReady = false;
    // The binds of the metadata so far (loop locked), the latest fresh one whose round trip ended with the
    // configured sink brought (under mutex), and the one during which the mirror's last request was asked
    // for (control thread): a later bind that has answered shows what the desktop did with that request
    // (DefaultSinkMirror.h, 5.).
    unsigned binds = 0;
    unsigned answeredBind = 0;
    unsigned requestBind = 0;
    // A bind of the same metadata again (refreshMetadata) has not brought its properties yet, and which
    // of them it has brought (under mutex).
    bool refreshing = false;
    bool refreshedConfigured = false;
    bool refreshedCurrent = false;
    // The round trip a switch of our output waits for before the mirror records the user's sink (its
    // sequence under the loop's lock, -1: none asked for), and whether it has ended (under mutex).
    int switchRoundTrip = -1;
    bool switchRoundTripDone = false;
    unsigned metadataGeneration = 0; // counts the binds
    unsigned mirroredGeneration = 0; // the bind the mirror last saw (control thread)
    bool saidAbsent = false;

    // What the loop thread saw (guarded by mutex).
    std::mutex mutex;
    std::condition_variable wake;
    bool broken = false;
    bool changed = false;
    std::optional<std::string> configuredSink;
    std::optional<std::string> currentSink;
    // Every value the configured sink took since the mirror last stepped, oldest first (DefaultSinkMirror.h, 5.).
    std::vector<std::optional<std::string>> configuredChanges;
    static constexpr std::size_t kMaxConfiguredChanges = 256;
    // What the mirror last stepped on, for the metrics, and when the metadata was last bound afresh for it
    // (refreshNowAndThen; control thread).
    std::optional<bool> mirroredSpeaker;
    std::optional<std::chrono::steady_clock::time_point> lastRefresh;

    void noteConfigured(std::optional<std::string> value) {
        configuredSink = value;
        if (configuredChanges.size() == kMaxConfiguredChanges) {
            configuredChanges.erase(configuredChanges.begin());
        }
        configuredChanges.push_back(std::move(value));
    }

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
        lane.nextSampleTime = -1; // a new proc starts on the device's timeline where it finds it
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

    // Without PipeWire the bridge holds nothing of the audio server: no IO proc keeps a device running.
    void releaseServer() {
        if (!client) {
            return;
        }
        if (listening) {
            AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
            client->removePropertyListener(kAudioObjectSystemObject, &a, outputListener);
            listening = false;
        }
        detachDevice(microphone);
        detachDevice(speaker);
        client.reset();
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

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE) {
            return;
        }
        bool ended = false;
        // A switch's round trip may be a fresh bind's (settleSwitch): its properties count before the switch
        // reads them.
        if (self->metadata != nullptr && seq == self->metadataSync) {
            std::lock_guard lock(self->mutex);
            if (self->refreshing) {
                // Whatever a fresh bind that has answered did not bring is not set now. One that brought
                // nothing by now has not answered (its properties can come after the round trip): what is
                // known stays.
                if (self->refreshedConfigured || self->refreshedCurrent) {
                    if (!self->refreshedConfigured && self->configuredSink) {
                        self->noteConfigured(std::nullopt);
                    }
                    if (!self->refreshedCurrent) {
                        self->currentSink.reset();
                    }
                }
                if (self->refreshedConfigured) {
                    self->answeredBind = self->binds; // it brought the desktop's configured sink as it stands
                }
                self->refreshing = false;
            }
            self->metadataReady = true;
            ended = true;
        }
        if (self->switchRoundTrip >= 0 && seq == self->switchRoundTrip) {
            std::lock_guard lock(self->mutex);
            self->switchRoundTripDone = true;
            ended = true;
        }
        if (ended) {
            self->notify();
        }
    }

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
                self->noteConfigured(std::nullopt);
                self->currentSink.reset();
            } else if (std::strcmp(key, "default.configured.audio.sink") == 0) {
                self->noteConfigured(metadataName(value));
                self->refreshedConfigured = true;
            } else if (std::strcmp(key, "default.audio.sink") == 0) {
                self->currentSink = metadataName(value);
                self->refreshedCurrent = true;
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
        {
            std::lock_guard lock(self->mutex);
            self->configuredChanges.clear(); // what an earlier bind showed
        }
        self->refreshing = false;
        if (self->bindMetadata(id)) {
            ++self->metadataGeneration;
        }
    }

    // Binds the "default" metadata (loop locked); its properties count once a round trip has brought them.
    bool bindMetadata(std::uint32_t id) {
        metadata = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (metadata == nullptr) {
            return false;
        }
        metadataID = id;
        metadataReady = false;
        ++binds;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = onMetadataProperty;
            return e;
        }();
        pw_metadata_add_listener(metadata, &metadataListener, &events, this);
        metadataSync = pw_core_sync(core, PW_ID_CORE, 0);
        return true;
    }

    // The desktop does not always say every change of its configured sink to every program bound to the
    // metadata: on a busy machine a bridge was seen to get none at all after its binds' first properties,
    // neither its own requests nor the user's choices. While it matters (refreshNowAndThen), the metadata
    // is bound afresh, and its properties as they stand then are what the mirror looks at next (loop
    // locked). Until they have come, the mirror goes on with what the earlier bind showed. The same
    // metadata bound again is not a new session manager: the mirror keeps its request.
    void refreshMetadata() {
        if (metadata == nullptr || !metadataReady || refreshing) {
            return;
        }
        const std::uint32_t id = metadataID;
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
        {
            std::lock_guard lock(mutex);
            refreshedConfigured = refreshedCurrent = false;
        }
        if (bindMetadata(id)) {
            refreshing = true;
            metadataReady = true;
        }
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (id == self->metadataID && self->metadata != nullptr) {
            spa_hook_remove(&self->metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(self->metadata));
            self->metadata = nullptr;
            self->metadataID = SPA_ID_INVALID;
            self->metadataReady = false;
            self->refreshing = false;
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
        const auto connect = [this] {
            return context ? pw_context_connect(context,
                                                pw_properties_new(PW_KEY_APP_NAME, "Jorvale", PW_KEY_APP_ID,
                                                                  "com.jorvale.pipewire-bridge", nullptr),
                                                0)
                           : nullptr;
        };
        core = connect();
        if (core == nullptr) {
            pw_thread_loop_unlock(loop);
            disconnectPipeWire();
            return false;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = onCoreDone;
            e.error = onCoreError;
            return e;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        streamsCore = connect();
        if (streamsCore == nullptr) {
            pw_thread_loop_unlock(loop);
            disconnectPipeWire();
            return false;
        }
        // Its round trips are not the metadata's: only the loss of the daemon counts.
        static const pw_core_events streamsCoreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = onCoreError;
            return e;
        }();
        pw_core_add_listener(streamsCore, &streamsCoreListener, &streamsCoreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            e.global_remove = onGlobalRemove;
            return e;
        }();
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        pw_thread_loop_unlock(loop);
        {
            std::lock_guard lock(mutex);
            broken = false;
        }
        return true;
    }

    // The lane's wake-up source on PipeWire's data loop, added and removed on the data thread, which waits
    // for it (loop locked; the data loop runs while a stream exists).
    void watchWake(Lane& lane, bool on) {
        if (lane.wakeFd < 0 || context == nullptr || (lane.wake != nullptr) == on) {
            return;
        }
        struct Change {
            Lane* lane;
            pw_loop* loop;
            bool on;
        };
        pw_data_loop* data = pw_context_get_data_loop(context);
        Change change{&lane, pw_data_loop_get_loop(data), on};
        pw_data_loop_invoke(
            data,
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) -> int {
                auto& c = *static_cast<Change*>(user);
                Lane& l = *c.lane;
                if (c.on) {
                    l.dataLoop = c.loop;
                    l.wake = pw_loop_add_io(c.loop, l.wakeFd, SPA_IO_IN, false, laneWake, &l);
                    l.pace = pw_loop_add_timer(c.loop, lanePace, &l);
                    if (l.wake == nullptr && l.pace != nullptr) {
                        pw_loop_destroy_source(c.loop, l.pace); // no wake-ups: nothing to pace
                        l.pace = nullptr;
                    }
                } else {
                    if (l.pace != nullptr) {
                        pw_loop_destroy_source(c.loop, l.pace);
                    }
                    pw_loop_destroy_source(c.loop, l.wake);
                    l.wake = l.pace = nullptr;
                }
                return 0;
            },
            0, nullptr, 0, true, &change);
    }

    void destroyStream(Lane& lane) {
        watchWake(lane, false);
        if (lane.stream != nullptr) {
            spa_hook_remove(&lane.streamListener);
            pw_stream_destroy(lane.stream);
            lane.stream = nullptr;
        }
        lane.streaming.store(false);
        lane.driving.store(false);
        lane.rateMatch.store(nullptr);
        lane.streamRate = 0;
        lane.publishedLatency = 0;
        lane.forcedQuantum = 0;
    }

    // While the source drives its graph, the graph's quantum is the device's cycle (BridgeLane.h); led by
    // another driver, the node forces nothing on that driver's graph (loop locked).
    void forceQuantumWhileDriving(Lane& lane) {
        if (!lane.toDesktop || lane.stream == nullptr) {
            return;
        }
        const std::uint32_t wanted =
            lane.driving.load(std::memory_order_relaxed) ? lane.deviceCycle.load(std::memory_order_relaxed) : 0;
        if (wanted == lane.forcedQuantum) {
            return;
        }
        const std::string value = std::to_string(wanted);
        const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_FORCE_QUANTUM, value.c_str())};
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        if (pw_stream_update_properties(lane.stream, &dict) >= 0) {
            lane.forcedQuantum = wanted;
        }
    }

    // The source's capture latency on its port (SPA_PARAM_Latency, in frames at the stream's rate), again
    // whenever it changed (loop locked).
    void publishLatency(Lane& lane) {
        if (!lane.toDesktop || lane.stream == nullptr) {
            return;
        }
        const std::uint32_t frames = lane.sourceLatency();
        if (frames == lane.publishedLatency) {
            return;
        }
        std::uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_latency_info info = SPA_LATENCY_INFO(SPA_DIRECTION_OUTPUT, .min_rate = frames, .max_rate = frames);
        const spa_pod* params[1] = {spa_latency_build(&builder, SPA_PARAM_Latency, &info)};
        if (pw_stream_update_params(lane.stream, params, 1) >= 0) {
            lane.publishedLatency = frames;
        }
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
        metadataReady = false;
        refreshing = false;
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (streamsCore != nullptr) {
            spa_hook_remove(&streamsCoreListener);
            pw_core_disconnect(streamsCore);
            streamsCore = nullptr;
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
        switchRoundTrip = -1;
        std::lock_guard lock(mutex);
        configuredSink.reset();
        currentSink.reset();
        configuredChanges.clear();
        switchRoundTripDone = false;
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
        // The device's cycle as the node's latency: the graph runs no longer cycles than the device does
        // while the bridge is linked, so the ring needs no more than one of each (BridgeLane.h); a program
        // that asks for shorter ones gets them. The source drives its graph unless a device of the
        // desktop's in it does (BridgeLane.h).
        const std::string latency =
            std::to_string(lane.deviceCycle.load(std::memory_order_relaxed)) + "/" + std::to_string(rate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, lane.mediaClass, PW_KEY_NODE_NAME, lane.node,
            PW_KEY_NODE_NICK, lane.nick, PW_KEY_NODE_DESCRIPTION, lane.description, PW_KEY_NODE_LATENCY,
            latency.c_str(), PW_KEY_DEVICE_ICON_NAME, lane.toDesktop ? "audio-input-microphone" : "audio-speakers",
            "node.want-driver", "true", nullptr);
        if (lane.toDesktop) {
            // A device of the desktop's in the same graph drives it rather than we do.
            pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, "1");
        } else {
            // The sink asks the graph for no cycle of its own: the virtual speaker's short device cycle
            // would make every program that plays on the desktop wake that often, and on a busy machine
            // a player then misses cycles that a desktop at its usual quantum never misses. The ring
            // takes a graph cycle of any length (its target counts the quantum).
            pw_properties_set(props, PW_KEY_NODE_LATENCY, nullptr);
        }
        lane.stream = pw_stream_new(streamsCore, lane.nick, props);
        if (lane.stream == nullptr) {
            return;
        }
        pw_stream_add_listener(lane.stream, &lane.streamListener, &kLaneStreamEvents, &lane);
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
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                                        (lane.toDesktop ? PW_STREAM_FLAG_DRIVER : 0));
        if (pw_stream_connect(lane.stream, lane.toDesktop ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                              params, 1) < 0) {
            destroyStream(lane);
            return;
        }
        lane.streamRate = lane.deviceRate;
        watchWake(lane, true);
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
        const bool haveMetadata = metadata != nullptr && metadataReady;
        const unsigned generation = metadataGeneration;
        {
            std::lock_guard lock(mutex);
            seen.configuredSink = configuredSink;
            seen.currentSink = currentSink;
            seen.settled = switchRoundTripDone;
            seen.requestAnswered = answeredBind > requestBind;
            if (haveMetadata) {
                seen.configuredChanges.swap(configuredChanges);
            }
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
        } else if (generation != mirroredGeneration) {
            mirror->reconnected(); // a new connection or a new session manager: what it showed before is gone
        }
        mirroredGeneration = generation;
        mirroredSpeaker = seen.ourOutputIsSpeaker;
        const SinkMirrorStep step = mirror->step(seen);
        settleSwitch(step, seen);
        carryOut(step);
        refreshNowAndThen(seen.ourOutputIsSpeaker && mirror->journal());
    }

    // A switch waits for a round trip that began after our output was read: its end comes after every
    // change the desktop had sent the bridge before (onCoreDone). A round trip serves one switch; our
    // output leaving the speaker forgets it.
    void settleSwitch(const SinkMirrorStep& step, const SinkMirrorObservation& seen) {
        pw_thread_loop_lock(loop);
        if (step.roundTripFirst) {
            if (switchRoundTrip < 0) {
                // The bound metadata may have missed a change the desktop made just before (refreshMetadata):
                // the user's sink is read from a bind made after our output changed, and the round trip is
                // that bind's. A refresh already under way began before the switch: a round trip of its own.
                const bool wasRefreshing = refreshing;
                refreshMetadata();
                switchRoundTrip = !wasRefreshing && refreshing ? metadataSync : pw_core_sync(core, PW_ID_CORE, 0);
            }
        } else if (!seen.ourOutputIsSpeaker || seen.settled) {
            switchRoundTrip = -1;
            std::lock_guard lock(mutex);
            switchRoundTripDone = false;
        }
        pw_thread_loop_unlock(loop);
    }

    // The metadata bound afresh (refreshMetadata) every second while a request of the mirror's has not shown,
    // and every two while our output is switched, so that a choice of the user's that the bound metadata
    // does not say is seen all the same.
    void refreshNowAndThen(bool switched) {
        const auto now = std::chrono::steady_clock::now();
        const bool waiting = mirror->waitingForDesktop();
        if (!waiting && !switched) {
            lastRefresh.reset();
        } else if (!lastRefresh) {
            lastRefresh = now;
        } else if (now - *lastRefresh >= (waiting ? std::chrono::seconds(1) : std::chrono::seconds(2))) {
            lastRefresh = now;
            pw_thread_loop_lock(loop);
            refreshMetadata();
            pw_thread_loop_unlock(loop);
        }
    }

    void carryOut(const SinkMirrorStep& step) {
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
            requestBind = binds;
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
        SinkMirrorObservation seen;
        {
            std::lock_guard lock(mutex);
            seen.configuredSink = configuredSink;
        }
        carryOut(mirror->leave(seen));
        // A round trip, so the change has reached the daemon before the connection closes.
        pw_thread_loop_lock(loop);
        pw_core_sync(core, PW_ID_CORE, 0);
        pw_thread_loop_unlock(loop);
    }

    // ---- metrics -------------------------------------------------------------------------------------------

    // The lanes' counters go to the audio server, which holds them on each device
    // (kJVDevicePropertyBridgeDroppedFrames, ...InsertedFrames); a server without them answers with an
    // error, which changes nothing here.
    void reportCounters() {
        if (!client) {
            return;
        }
        for (Lane* lane : {&microphone, &speaker}) {
            if (lane->device == 0) {
                continue;
            }
            for (const auto& [selector, count] : {std::pair{kJVDevicePropertyBridgeDroppedFrames, lane->dropped.load()},
                                                  std::pair{kJVDevicePropertyBridgeInsertedFrames, lane->inserted.load()}}) {
                const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
                client->setPropertyData(lane->device, &a, 0, nullptr, sizeof count, &count);
            }
        }
    }

    nlohmann::json laneMetrics(Lane& lane) {
        // Cycles the audio server went on without the lane's IO proc, because it ran late: a loss of the
        // audio server's side that the ring cannot mend.
        const std::uint32_t missed = client && lane.proc != nullptr ? client->missedCycles(lane.proc) : 0;
        // The least the ring held beyond a consumer's take since the last write (null: no wake-up since).
        const std::int64_t lowest = lane.lowestHeadroom.exchange(std::numeric_limits<std::int64_t>::max());
        const nlohmann::json headroom =
            lowest == std::numeric_limits<std::int64_t>::max() ? nlohmann::json(nullptr) : nlohmann::json(lowest);
        return {{"device", lane.uid},
                {"missedCycles", missed},
                {"attached", lane.proc != nullptr},
                {"published", lane.stream != nullptr},
                {"streaming", lane.streaming.load()},
                {"driving", lane.driving.load()},
                {"rate", lane.streamRate},
                {"droppedFrames", lane.dropped.load()},
                {"insertedFrames", lane.inserted.load()},
                {"fillFrames", lane.fill.load()},
                {"targetFrames", lane.target()},
                {"marginFrames", lane.margin.load()},
                {"quantumFrames", lane.quantum.load()},
                {"deviceCycleFrames", lane.deviceCycle.load()},
                {"runsDry", lane.runsDry.load()},
                {"deviceSkippedFrames", lane.skipped.load()},
                {"lowestHeadroomFrames", headroom},
                {"rateCorrection", lane.rate.load()},
                {"rateMatching", lane.rateMatch.load() != nullptr},
                {"latencyFrames", lane.publishedLatency}};
    }

    // What the mirror last stepped on and what it holds.
    nlohmann::json mirrorMetrics() const {
        return {{"ourOutputIsSpeaker", mirroredSpeaker ? nlohmann::json(*mirroredSpeaker) : nlohmann::json(nullptr)},
                {"journal", mirror && mirror->journal()},
                {"waitingForDesktop", mirror && mirror->waitingForDesktop()}};
    }

    void writeMetrics() {
        nlohmann::json m = {{"pipewire", loop != nullptr},
                            {"microphone", laneMetrics(microphone)},
                            {"speaker", laneMetrics(speaker)},
                            {"mirror", mirrorMetrics()}};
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
    impl_->releaseServer();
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
            b.releaseServer();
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
        if (b.loop != nullptr) {
            b.serviceServer();
            pw_thread_loop_lock(b.loop);
            b.ensureStream(b.microphone);
            b.ensureStream(b.speaker);
            b.publishLatency(b.microphone);
            b.forceQuantumWhileDriving(b.microphone);
            pw_thread_loop_unlock(b.loop);
        }
        b.mirrorDefault();
        if (now >= nextMetrics) {
            b.reportCounters();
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
