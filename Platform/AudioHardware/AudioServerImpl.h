#pragma once
// The audio server's inside, shared by the files that implement it along its seams:
//   AudioServer.cpp         start and stop, the control loop, client connections and messaging
//   AudioServerObjects.cpp  plug-ins, the object table, property routing and notifications
//   AudioServerIO.cpp       the IO-proc registry and the device threads
//   AudioServerTaps.cpp     process taps and private aggregate devices
//   AudioServerFaults.cpp   fault injection
//   AudioServerState.cpp    what survives a restart (defaults, id ranges)
// Everything here runs on the server's control thread (see AudioServer.h).

#include "Platform/AudioHardware/AudioServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/AudioHardware/DeviceIOThread.h"
#include "Platform/AudioHardware/DevicePlugIn.h"
#include "Platform/AudioHardware/PlugInHost.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/Log.h"

namespace jorvale::platform {

using namespace audioserver;

namespace serverdetail {

inline const Log& serverLog() {
    static const Log log("com.jorvale.audio-server", "Server");
    return log;
}

inline constexpr std::uint32_t kMinBufferFrames = 16;
inline constexpr std::uint32_t kMaxBufferFrames = kMaxFrames;
inline constexpr std::uint32_t kDefaultBufferFrames = 512;
inline constexpr std::uint32_t kMaxPropertyBytes = 64 * 1024;
inline constexpr std::uint64_t kAcceptBackoffMS = 100;
// How long a starting server waits for one that is leaving the socket (see takeServerLock).
inline constexpr std::uint64_t kLockTakeOverMS = 5000;
inline const char* const kBuiltInUID = "BuiltInSpeakerDevice";

inline std::uint64_t monotonicMS() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline bool matches(std::uint32_t registered, std::uint32_t changed, std::uint32_t wildcard) {
    return registered == changed || registered == wildcard || changed == wildcard;
}

inline bool addressMatches(const AudioObjectPropertyAddress& r, const AudioObjectPropertyAddress& c) {
    return matches(r.mSelector, c.mSelector, kAudioObjectPropertySelectorWildcard) &&
           matches(r.mScope, c.mScope, kAudioObjectPropertyScopeWildcard) &&
           matches(r.mElement, c.mElement, kAudioObjectPropertyElementWildcard);
}

inline bool isTextSelector(AudioObjectPropertySelector s) { return standardValueKind(s) == WireValue::Kind::text; }
// The device counters that the desktop bridge reports and the server holds.
inline bool isBridgeCounter(AudioObjectPropertySelector s) {
    return s == kJVDevicePropertyBridgeDroppedFrames || s == kJVDevicePropertyBridgeInsertedFrames;
}

inline bool carriesObjectIDs(AudioObjectPropertySelector s) {
    switch (s) {
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyBoxList:
    case kAudioBoxPropertyDeviceList:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioObjectPropertyOwner:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioObjectPropertyControlList:
        return true;
    default:
        return false;
    }
}

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector s) {
    return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace serverdetail

using namespace serverdetail;

class AudioServer::Impl {
public:
    explicit Impl(Config c) : config(std::move(c)) {}
    ~Impl() { stop(); }

    void start();
    static int takeServerLock(const std::string& socketPath);
    void stop();

    Config config;

private:
    struct Outgoing {
        std::string data;
        int passFD = -1; // owned by the queue
    };
    struct Client {
        int fd = -1;
        std::int32_t pid = 0;
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> listens;
        // Replies the socket could not take yet, in order; while any wait, requests are not read.
        std::deque<Outgoing> outgoing;
        // Notifications the socket could not take yet, coalesced per object and property.
        std::map<AudioObjectID, std::vector<AudioObjectPropertyAddress>> coalesced;
        bool writeArmed = false;
        bool readPaused = false;
    };
    struct Object {
        AudioObjectID id = 0;
        PlugInHost* plugIn = nullptr;
        AudioObjectID local = 0;
        AudioClassID klass = 0;
        AudioObjectID device = 0; // the device a device or stream object belongs to
    };
    struct Device {
        AudioObjectID id = 0;
        PlugInHost* plugIn = nullptr; // null for an aggregate
        AudioObjectID local = 0;
        std::string uid;
        std::uint32_t frames = kDefaultBufferFrames;
        bool removed = false;
        bool plugInStarted = false;
        std::unique_ptr<DeviceIOThread> io;
        std::uint64_t sanitisedBefore = 0; // by IO threads of the device that have ended
        std::uint64_t bridgeDropped = 0;   // as the desktop bridge last reported them
        std::uint64_t bridgeInserted = 0;
        // Private aggregate devices: their owner, name, input stream object and taps.
        bool aggregate = false;
        bool isPrivate = false;
        int ownerFD = -1;
        std::string name;
        AudioObjectID inputStream = 0;
        std::vector<AudioObjectID> taps;
    };
    struct Proc {
        std::uint32_t id = 0;
        int clientFD = -1;
        AudioObjectID device = 0;
        int memfd = -1;
        std::unique_ptr<ServerProcIO> io;
        bool started = false;
    };
    struct Tap {
        AudioObjectID id = 0;
        int ownerFD = -1;
        TapDescription description;
        AudioObjectID device = 0; // the tapped device
        AudioStreamBasicDescription format{};
        std::shared_ptr<TapRing> ring;
    };
    struct PendingChange {
        std::uint64_t dueMS = 0;
        AudioObjectID device = 0;
        bool bufferSize = false;
        std::uint64_t action = 0;
        void* info = nullptr;
        AudioObjectPropertySelector defaultSelector = 0; // non-zero: a lagging change of that default device
    };

    // Control loop.
    void run();
    void post(std::function<void()> fn);
    void drainEvents();
    void acceptClient();
    void readClient(int fd);
    void dropClient(int fd);
    void handle(Client& client, MessageReader& request);
    OSStatus serve(Client& client, MessageReader& request, MessageWriter& out, int& passFD);
    // Sends a reply, or queues it when the client's socket is full (see Client::outgoing).
    void reply(Client& client, const MessageWriter& message, int passFD = -1);
    void replyStatus(Client& client, std::uint32_t requestID, OSStatus status);
    // Sends a notification, or coalesces it with those waiting when the socket is full.
    void pushNotification(Client& client, AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
    void flushClient(Client& client);
    void updateInterest(Client& client);
    bool sendNow(int fd, const std::string& data, int passFD);
    void runDueChanges();

    // Plug-ins and objects.
    void loadPlugIns();
    void addPlugIn(std::unique_ptr<PlugInHost> host);
    PlugInHost::Sink sink();
    bool refresh(PlugInHost* plugIn);
    AudioObjectID globalID(PlugInHost* plugIn, AudioObjectID local, AudioClassID klass, AudioObjectID device);
    std::optional<AudioObjectID> localToGlobal(PlugInHost* plugIn, AudioObjectID local) const;
    const Object* object(AudioObjectID id) const;
    Device* deviceOf(AudioObjectID objectID);
    std::vector<AudioObjectID> visibleDevices() const;

    // Reads straight from a plug-in, in its own ids.
    OSStatus plugInGet(PlugInHost* p, AudioObjectID local, const AudioObjectPropertyAddress& a, const WireValue& q,
                       std::uint32_t capacity, std::vector<std::uint8_t>& out, std::uint32_t& outSize);
    std::uint32_t plugInU32(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s,
                            AudioObjectPropertyScope scope, std::uint32_t fallback);
    std::vector<AudioObjectID> plugInIDs(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s,
                                         AudioObjectPropertyScope scope);
    std::optional<std::string> plugInText(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s);
    std::optional<AudioStreamBasicDescription> plugInFormat(PlugInHost* p, AudioObjectID stream);
    bool isCustomText(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s, bool qualifier);
    WireValue::Kind valueKind(AudioObjectID object, const AudioObjectPropertyAddress& a);
    WireValue::Kind qualifierKind(AudioObjectID object, const AudioObjectPropertyAddress& a);

    // The property calls, on global ids.
    std::optional<OSStatus> faultFor(AudioObjectID object, const AudioObjectPropertyAddress& a, Fault::Operation op);
    bool has(AudioObjectID object, const AudioObjectPropertyAddress& a);
    OSStatus settable(AudioObjectID object, const AudioObjectPropertyAddress& a, bool& out);
    OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& a, const WireValue& q,
                 std::uint32_t capacity, WireValue& out);
    OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& a, const WireValue& q, const WireValue& v);
    OSStatus systemGet(const AudioObjectPropertyAddress& a, const WireValue& q, std::uint32_t capacity,
                       WireValue& out);
    OSStatus systemSet(const AudioObjectPropertyAddress& a, const WireValue& v);
    OSStatus setDefault(AudioObjectPropertySelector selector, AudioObjectID device);
    // Makes a checked device the default of `selector`, announces and saves it.
    void commitDefault(AudioObjectPropertySelector selector, AudioObjectID device);
    bool canBeDefault(AudioObjectID device, AudioObjectPropertyScope scope);
    std::optional<AudioObjectID> streamFor(Device& d, AudioObjectPropertyScope scope);

    // Notifications.
    void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);

    // IO.
    OSStatus createProc(Client& client, AudioObjectID device, std::uint32_t& id, int& memfd);
    OSStatus startProc(Client& client, std::uint32_t id, AudioObjectID device);
    OSStatus stopProc(Client& client, std::uint32_t id, AudioObjectID device);
    OSStatus destroyProc(Client& client, std::uint32_t id, AudioObjectID device, bool force);
    void syncDeviceIO(Device& d);
    void rebuildIO(Device& d);
    DeviceIOThread::Config ioConfig(Device& d);
    double deviceRate(Device& d);
    void scheduleChange(PendingChange change);
    void applyChange(const PendingChange& change);
    void setRemoved(Device& d, bool removed);
    void fixDefaults();

    // Taps and aggregates (AudioServerTaps.cpp).
    OSStatus createTap(Client& client, const TapDescription& description, AudioObjectID& id);
    OSStatus destroyTap(Client& client, AudioObjectID id);
    OSStatus createAggregate(Client& client, const AggregateDescription& description, AudioObjectID& id);
    OSStatus destroyAggregate(Client& client, AudioObjectID id);
    void dropOwnedObjects(int clientFD);
    bool ownedHas(const Object& o, const AudioObjectPropertyAddress& a);
    OSStatus ownedSettable(const Object& o, const AudioObjectPropertyAddress& a, bool& out);
    OSStatus ownedGet(const Object& o, const AudioObjectPropertyAddress& a, std::uint32_t capacity, WireValue& out);
    OSStatus ownedSet(const Object& o, const AudioObjectPropertyAddress& a, const WireValue& v);
    std::optional<WireValue> ownedValue(const Object& o, const AudioObjectPropertyAddress& a, bool& list);
    std::optional<AudioStreamBasicDescription> tapFormat(const Tap& tap);
    std::vector<AudioObjectID> visibleTaps() const;
    bool visibleTo(const Device& d) const;
    bool tapNeeded(const Device& d) const;
    std::vector<std::shared_ptr<TapRing>> tapsOn(const Device& d) const;
    AudioObjectID nextObjectID();

    // What survives a restart (AudioServerState.cpp).
    void loadState();
    // Hands the state to the writer thread, which writes the latest one it has (see AudioServerState.cpp);
    // with `waitWritten`, returns once it is on disk.
    void saveState(bool waitWritten = false);
    void stopStateWriter();
    std::uint32_t nextProcID();
    void restoreDefaults();

    // Faults.
    OSStatus injectFault(const Fault& f);
    void clearFaults();
    std::string targetOf(AudioObjectID object) const;

    int listenFD_ = -1;
    int lockFD_ = -1;
    int eventFD_ = -1;
    int epollFD_ = -1;
    std::thread thread_;
    std::atomic<bool> exit_{false};
    bool started_ = false;

    std::mutex eventMutex_;
    std::deque<std::function<void()>> events_;
    std::string receiveBuffer_;

    std::map<int, Client> clients_;
    std::vector<std::unique_ptr<PlugInHost>> plugIns_;
    std::map<AudioObjectID, Object> objects_;
    std::map<std::pair<PlugInHost*, AudioObjectID>, AudioObjectID> byLocal_;
    AudioObjectID nextID_ = 2;
    std::map<AudioObjectID, Device> devices_;
    AudioObjectID defaultOutput_ = 0;
    AudioObjectID defaultInput_ = 0;
    AudioObjectID defaultSystemOutput_ = 0;
    std::map<std::uint32_t, Proc> procs_;
    std::map<AudioObjectID, Tap> taps_;
    int currentClientFD_ = -1; // the client whose request is being handled
    bool acceptPaused_ = false;
    std::uint64_t acceptResumeMS_ = 0;
    // Ids handed out in this lifetime come from ranges no earlier lifetime used (see saveState).
    std::uint32_t nextProc_ = 1;
    std::uint32_t procReserved_ = 0;
    AudioObjectID nextObject_ = kFirstDynamicObjectID;
    AudioObjectID objectReserved_ = 0;
    std::thread stateWriter_;
    std::mutex stateMutex_;
    std::condition_variable stateWake_;
    std::optional<std::string> pendingState_;
    std::uint64_t stateHanded_ = 0;
    std::uint64_t stateWritten_ = 0;
    bool stateExit_ = false;
    // Defaults by UID as the user last chose them, kept across restarts.
    std::string savedOutputUID_, savedInputUID_, savedSystemOutputUID_;
    std::vector<Fault> faults_;
    std::vector<PendingChange> pending_;
};

} // namespace jorvale::platform
