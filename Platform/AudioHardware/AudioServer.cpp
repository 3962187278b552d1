#include "Platform/AudioHardware/AudioServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

namespace {

const Log& serverLog() {
    static const Log log("com.jorvale.audio-server", "Server");
    return log;
}

constexpr std::uint32_t kMinBufferFrames = 16;
constexpr std::uint32_t kMaxBufferFrames = kMaxFrames;
constexpr std::uint32_t kDefaultBufferFrames = 512;
constexpr std::uint32_t kMaxPropertyBytes = 64 * 1024;
const char* const kBuiltInUID = "BuiltInSpeakerDevice";

std::uint64_t monotonicMS() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool matches(std::uint32_t registered, std::uint32_t changed, std::uint32_t wildcard) {
    return registered == changed || registered == wildcard || changed == wildcard;
}

bool addressMatches(const AudioObjectPropertyAddress& r, const AudioObjectPropertyAddress& c) {
    return matches(r.mSelector, c.mSelector, kAudioObjectPropertySelectorWildcard) &&
           matches(r.mScope, c.mScope, kAudioObjectPropertyScopeWildcard) &&
           matches(r.mElement, c.mElement, kAudioObjectPropertyElementWildcard);
}

bool isTextSelector(AudioObjectPropertySelector s) {
    switch (s) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioPlugInPropertyBundleID:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioDevicePropertyIcon:
        return true;
    default:
        return false;
    }
}

bool carriesObjectIDs(AudioObjectPropertySelector s) {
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

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector s) {
    return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace

class AudioServer::Impl {
public:
    explicit Impl(Config c) : config(std::move(c)) {}
    ~Impl() { stop(); }

    void start();
    void stop();

    Config config;

private:
    struct Client {
        int fd = -1;
        std::int32_t pid = 0;
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> listens;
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
        PlugInHost* plugIn = nullptr;
        AudioObjectID local = 0;
        std::string uid;
        std::uint32_t frames = kDefaultBufferFrames;
        bool removed = false;
        bool plugInStarted = false;
        std::unique_ptr<DeviceIOThread> io;
    };
    struct Proc {
        std::uint32_t id = 0;
        int clientFD = -1;
        AudioObjectID device = 0;
        int memfd = -1;
        void* shared = nullptr;
        bool started = false;
    };
    struct PendingChange {
        std::uint64_t dueMS = 0;
        AudioObjectID device = 0;
        bool bufferSize = false;
        std::uint64_t action = 0;
        void* info = nullptr;
    };

    // Control loop.
    void run();
    void post(std::function<void()> fn);
    void drainEvents();
    void acceptClient();
    void readClient(int fd);
    void dropClient(int fd);
    void handle(Client& client, MessageReader& request);
    bool send(int fd, const MessageWriter& message, int passFD = -1);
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
    void scheduleChange(PendingChange change);
    void applyChange(const PendingChange& change);
    void setRemoved(Device& d, bool removed);
    void fixDefaults();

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
    std::uint32_t nextProc_ = 1;
    std::vector<Fault> faults_;
    std::vector<PendingChange> pending_;
};

// ---------------------------------------------------------------------------------------------------
// Start and stop

void AudioServer::Impl::start() {
    if (started_) {
        return;
    }
    if (config.socketPath.empty()) {
        throw AudioServerError("audio server: no socket path");
    }
    sockaddr_un addr{};
    const std::string path = config.socketPath.string();
    if (path.size() >= sizeof addr.sun_path) {
        throw AudioServerError("audio server: socket path too long: " + path);
    }
    try {
        FileIO::createPrivateDirectory(config.socketPath.parent_path());
    } catch (const std::exception& e) {
        throw AudioServerError(std::string("audio server: ") + e.what());
    }
    const std::string lockPath = path + ".lock";
    lockFD_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFD_ < 0 || ::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
        if (lockFD_ >= 0) {
            ::close(lockFD_);
            lockFD_ = -1;
        }
        throw AudioServerError("audio server: another server serves " + path);
    }
    // Holding the lock, any socket file left there belongs to a server that is gone.
    ::unlink(path.c_str());
    listenFD_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (listenFD_ < 0 || ::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFD_, 64) != 0) {
        int error = errno;
        stop();
        throw AudioServerError("audio server: cannot listen on " + path + ": " + std::strerror(error));
    }
    eventFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFD_;
    ::epoll_ctl(epollFD_, EPOLL_CTL_ADD, listenFD_, &ev);
    ev.data.fd = eventFD_;
    ::epoll_ctl(epollFD_, EPOLL_CTL_ADD, eventFD_, &ev);

    loadPlugIns();
    started_ = true;
    exit_ = false;
    thread_ = std::thread([this] { run(); });
    serverLog().info("serving " + path);
}

void AudioServer::Impl::stop() {
    if (thread_.joinable()) {
        exit_ = true;
        std::uint64_t one = 1;
        (void)!::write(eventFD_, &one, sizeof one);
        thread_.join();
    }
    for (auto& [id, d] : devices_) {
        if (d.io) {
            d.io->stop();
            d.io.reset();
        }
        if (d.plugInStarted) {
            d.plugIn->calls().StopIO(d.plugIn->driver(), d.local, 0);
            d.plugInStarted = false;
        }
    }
    for (auto& [id, p] : procs_) {
        sharedIOHeader(p.shared)->stopping.store(1);
        ::munmap(p.shared, kSharedIOBytes);
        ::close(p.memfd);
    }
    procs_.clear();
    for (auto& [fd, c] : clients_) {
        ::close(fd);
    }
    clients_.clear();
    if (listenFD_ >= 0) {
        ::close(listenFD_);
        listenFD_ = -1;
        ::unlink(config.socketPath.c_str());
    }
    if (eventFD_ >= 0) {
        ::close(eventFD_);
        eventFD_ = -1;
    }
    if (epollFD_ >= 0) {
        ::close(epollFD_);
        epollFD_ = -1;
    }
    if (lockFD_ >= 0) {
        ::unlink((config.socketPath.string() + ".lock").c_str());
        ::close(lockFD_);
        lockFD_ = -1;
    }
    devices_.clear();
    objects_.clear();
    byLocal_.clear();
    // After this no plug-in can reach the server: PlugInHost cuts its host callbacks off when destroyed.
    plugIns_.clear();
    {
        std::lock_guard lock(eventMutex_);
        events_.clear();
    }
    pending_.clear();
    faults_.clear();
    started_ = false;
}

// ---------------------------------------------------------------------------------------------------
// Control loop

void AudioServer::Impl::post(std::function<void()> fn) {
    {
        std::lock_guard lock(eventMutex_);
        events_.push_back(std::move(fn));
    }
    std::uint64_t one = 1;
    (void)!::write(eventFD_, &one, sizeof one);
}

void AudioServer::Impl::drainEvents() {
    std::uint64_t count = 0;
    (void)!::read(eventFD_, &count, sizeof count);
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(eventMutex_);
            if (events_.empty()) {
                return;
            }
            fn = std::move(events_.front());
            events_.pop_front();
        }
        fn();
    }
}

void AudioServer::Impl::run() {
    epoll_event events[32];
    while (!exit_.load()) {
        int timeout = -1;
        if (!pending_.empty()) {
            std::uint64_t now = monotonicMS();
            std::uint64_t due = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                                    return a.dueMS < b.dueMS;
                                })->dueMS;
            timeout = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, 60'000));
        }
        int n = ::epoll_wait(epollFD_, events, 32, timeout);
        if (n < 0 && errno != EINTR) {
            serverLog().error(std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFD_) {
                acceptClient();
            } else if (fd == eventFD_) {
                drainEvents();
            } else {
                readClient(fd);
            }
        }
        runDueChanges();
    }
}

void AudioServer::Impl::acceptClient() {
    for (;;) {
        int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            serverLog().error("refused a client of another user");
            ::close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        c.pid = cred.pid;
        clients_[fd] = std::move(c);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epollFD_, EPOLL_CTL_ADD, fd, &ev);
    }
}

void AudioServer::Impl::readClient(int fd) {
    std::string& buffer = receiveBuffer_;
    buffer.resize(kMaxMessageBytes);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            dropClient(fd);
            return;
        }
        auto it = clients_.find(fd);
        if (it == clients_.end()) {
            return;
        }
        MessageReader reader(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!reader.ok()) {
            dropClient(fd);
            return;
        }
        handle(it->second, reader);
        if (!clients_.contains(fd)) {
            return;
        }
    }
}

void AudioServer::Impl::dropClient(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) {
        return;
    }
    std::vector<std::pair<std::uint32_t, AudioObjectID>> owned;
    for (auto& [id, p] : procs_) {
        if (p.clientFD == fd) {
            owned.emplace_back(id, p.device);
        }
    }
    for (auto [id, device] : owned) {
        destroyProc(it->second, id, device, true);
    }
    ::epoll_ctl(epollFD_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients_.erase(it);
}

bool AudioServer::Impl::send(int fd, const MessageWriter& message, int passFD) {
    iovec iov{const_cast<char*>(message.data().data()), message.data().size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFD >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFD, sizeof(int));
    }
    // A client that does not read its socket loses the message, never stalls the server.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(message.data().size());
}

void AudioServer::Impl::handle(Client& client, MessageReader& r) {
    const std::uint32_t id = r.requestID();
    auto replyStatus = [&](OSStatus status) {
        MessageWriter m(MessageType::reply, id);
        m.i32(status);
        send(client.fd, m);
    };
    switch (r.type()) {
    case MessageType::hello: {
        std::uint32_t version = r.u32();
        client.pid = r.i32();
        (void)version;
        MessageWriter m(MessageType::reply, id);
        m.i32(0).u32(kProtocolVersion);
        send(client.fd, m);
        return;
    }
    case MessageType::propertyInfo: {
        AudioObjectID object = r.u32();
        AudioObjectPropertyAddress a = r.address();
        if (!r.ok()) {
            break;
        }
        bool s = false;
        bool h = has(object, a);
        if (h) {
            (void)settable(object, a, s);
        }
        MessageWriter m(MessageType::reply, id);
        m.i32(0).u8(h ? 1 : 0).u8(s ? 1 : 0);
        m.u8(static_cast<std::uint8_t>(valueKind(object, a)));
        m.u8(static_cast<std::uint8_t>(qualifierKind(object, a)));
        send(client.fd, m);
        return;
    }
    case MessageType::hasProperty: {
        AudioObjectID object = r.u32();
        AudioObjectPropertyAddress a = r.address();
        if (!r.ok()) {
            break;
        }
        MessageWriter m(MessageType::reply, id);
        m.i32(0).u8(has(object, a) ? 1 : 0);
        send(client.fd, m);
        return;
    }
    case MessageType::isSettable: {
        AudioObjectID object = r.u32();
        AudioObjectPropertyAddress a = r.address();
        if (!r.ok()) {
            break;
        }
        bool s = false;
        OSStatus status = settable(object, a, s);
        MessageWriter m(MessageType::reply, id);
        m.i32(status).u8(s ? 1 : 0);
        send(client.fd, m);
        return;
    }
    case MessageType::getSize:
    case MessageType::getData: {
        AudioObjectID object = r.u32();
        AudioObjectPropertyAddress a = r.address();
        WireValue q = r.value();
        std::uint32_t capacity = r.type() == MessageType::getData ? r.u32() : kMaxPropertyBytes;
        if (!r.ok()) {
            break;
        }
        WireValue value;
        OSStatus status = get(object, a, q, std::min(capacity, kMaxPropertyBytes), value);
        MessageWriter m(MessageType::reply, id);
        m.i32(status);
        if (r.type() == MessageType::getSize) {
            std::uint32_t size = value.kind == WireValue::Kind::text ? static_cast<std::uint32_t>(sizeof(JVStringRef))
                                                                     : static_cast<std::uint32_t>(value.bytes.size());
            m.u32(status == 0 ? size : 0);
        } else {
            m.value(status == 0 ? value : WireValue{});
        }
        send(client.fd, m);
        return;
    }
    case MessageType::setData: {
        AudioObjectID object = r.u32();
        AudioObjectPropertyAddress a = r.address();
        WireValue q = r.value();
        WireValue v = r.value();
        if (!r.ok()) {
            break;
        }
        replyStatus(set(object, a, q, v));
        return;
    }
    case MessageType::addListener:
    case MessageType::removeListener: {
        AudioObjectID object = r.u32();
        AudioObjectPropertyAddress a = r.address();
        if (!r.ok()) {
            break;
        }
        if (object != kAudioObjectSystemObject && !objects_.contains(object)) {
            replyStatus(kAudioHardwareBadObjectError);
            return;
        }
        auto& l = client.listens;
        if (r.type() == MessageType::addListener) {
            l.emplace_back(object, a);
        } else {
            auto it = std::find_if(l.begin(), l.end(), [&](const auto& e) {
                return e.first == object && e.second.mSelector == a.mSelector && e.second.mScope == a.mScope &&
                       e.second.mElement == a.mElement;
            });
            if (it != l.end()) {
                l.erase(it);
            }
        }
        replyStatus(0);
        return;
    }
    case MessageType::createIOProc: {
        AudioObjectID device = r.u32();
        if (!r.ok()) {
            break;
        }
        std::uint32_t procID = 0;
        int memfd = -1;
        OSStatus status = createProc(client, device, procID, memfd);
        MessageWriter m(MessageType::reply, id);
        m.i32(status).u32(procID);
        send(client.fd, m, status == 0 ? memfd : -1);
        return;
    }
    case MessageType::startIOProc:
    case MessageType::stopIOProc:
    case MessageType::destroyIOProc: {
        AudioObjectID device = r.u32();
        std::uint32_t procID = r.u32();
        if (!r.ok()) {
            break;
        }
        OSStatus status = r.type() == MessageType::startIOProc  ? startProc(client, procID, device)
                          : r.type() == MessageType::stopIOProc ? stopProc(client, procID, device)
                                                                : destroyProc(client, procID, device, false);
        replyStatus(status);
        return;
    }
    case MessageType::injectFault: {
        Fault f = r.fault();
        if (!r.ok()) {
            break;
        }
        replyStatus(injectFault(f));
        return;
    }
    case MessageType::clearFaults:
        clearFaults();
        replyStatus(0);
        return;
    default:
        break;
    }
    replyStatus(kAudioHardwareIllegalOperationError);
}

// ---------------------------------------------------------------------------------------------------
// Plug-ins and the object table

PlugInHost::Sink AudioServer::Impl::sink() {
    PlugInHost::Sink s;
    s.propertiesChanged = [this](PlugInHost& host, PlugInHost::PropertiesChangedEvent e) {
        PlugInHost* p = &host;
        post([this, p, e = std::move(e)] {
            bool structural = std::any_of(e.addresses.begin(), e.addresses.end(), [](const auto& a) {
                return a.mSelector == kAudioObjectPropertyOwnedObjects || a.mSelector == kAudioPlugInPropertyDeviceList ||
                       a.mSelector == kAudioDevicePropertyStreams;
            });
            if (structural && refresh(p)) {
                notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
            }
            if (auto global = localToGlobal(p, e.localObject)) {
                notify(*global, e.addresses);
            }
        });
    };
    s.configurationChange = [this](PlugInHost& host, PlugInHost::ConfigurationChangeEvent e) {
        PlugInHost* p = &host;
        post([this, p, e] {
            if (auto global = localToGlobal(p, e.localDevice); global && devices_.contains(*global)) {
                scheduleChange(PendingChange{0, *global, false, e.action, e.info});
            }
        });
    };
    return s;
}

void AudioServer::Impl::addPlugIn(std::unique_ptr<PlugInHost> host) {
    PlugInHost* p = host.get();
    OSStatus status = p->initialize();
    if (status != 0) {
        serverLog().error("plug-in " + p->bundleID() + " failed to initialize: " + statusText(status));
        return;
    }
    plugIns_.push_back(std::move(host));
    globalID(p, kAudioObjectPlugInObject, kAudioPlugInClassID, 0);
    refresh(p);
    serverLog().info("loaded plug-in " + p->bundleID());
}

void AudioServer::Impl::loadPlugIns() {
    if (config.builtInOutput) {
        static const DevicePlugInSpec builtIn{"com.jorvale.audio-server.builtin", "Built-in Speaker", "Jorvale",
                                              kBuiltInUID, "BuiltInSpeakerModel", kAudioDeviceTransportTypeBuiltIn,
                                              false, false, nullptr, 48000.0};
        addPlugIn(PlugInHost::builtIn(builtIn.bundleID, makeDevicePlugIn(builtIn), config.storageDirectory, sink()));
    }
    if (!config.plugInDirectory.empty()) {
        std::error_code ec;
        std::vector<std::filesystem::path> bundles;
        for (const auto& entry : std::filesystem::directory_iterator(config.plugInDirectory, ec)) {
            if (entry.path().extension() == ".driver" && entry.is_directory()) {
                bundles.push_back(entry.path());
            }
        }
        std::sort(bundles.begin(), bundles.end());
        for (const auto& bundle : bundles) {
            try {
                addPlugIn(PlugInHost::load(bundle, config.storageDirectory, sink()));
            } catch (const std::exception& e) {
                serverLog().error(e.what());
            }
        }
    }
    fixDefaults();
}

AudioObjectID AudioServer::Impl::globalID(PlugInHost* plugIn, AudioObjectID local, AudioClassID klass,
                                          AudioObjectID device) {
    auto key = std::make_pair(plugIn, local);
    if (auto it = byLocal_.find(key); it != byLocal_.end()) {
        return it->second;
    }
    AudioObjectID id = nextID_++;
    byLocal_[key] = id;
    objects_[id] = Object{id, plugIn, local, klass, device};
    return id;
}

std::optional<AudioObjectID> AudioServer::Impl::localToGlobal(PlugInHost* plugIn, AudioObjectID local) const {
    if (auto it = byLocal_.find({plugIn, local}); it != byLocal_.end()) {
        return it->second;
    }
    return std::nullopt;
}

bool AudioServer::Impl::refresh(PlugInHost* p) {
    bool changed = false;
    std::vector<AudioObjectID> deviceList = plugInIDs(p, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
                                                      kAudioObjectPropertyScopeGlobal);
    std::set<AudioObjectID> present;
    for (AudioObjectID local : deviceList) {
        if (plugInU32(p, local, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0) != kAudioDeviceClassID) {
            continue;
        }
        AudioObjectID existing = 0;
        if (auto g = localToGlobal(p, local)) {
            existing = *g;
        }
        AudioObjectID id = existing != 0 ? existing : nextID_;
        if (existing == 0) {
            globalID(p, local, kAudioDeviceClassID, id);
        }
        objects_[id].device = id;
        present.insert(id);
        if (!devices_.contains(id)) {
            Device d;
            d.id = id;
            d.plugIn = p;
            d.local = local;
            d.uid = plugInText(p, local, kAudioDevicePropertyDeviceUID).value_or("");
            devices_[id] = std::move(d);
            changed = true;
            // A device the plug-in publishes again picks up the procs its clients left started.
            bool wanted = std::any_of(procs_.begin(), procs_.end(),
                                      [&](const auto& e) { return e.second.device == id && e.second.started; });
            if (wanted) {
                Device& back = devices_[id];
                if (p->calls().StartIO(p->driver(), local, 0) == 0) {
                    back.plugInStarted = true;
                    syncDeviceIO(back);
                }
            }
        }
        for (AudioObjectID stream :
             plugInIDs(p, local, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeGlobal)) {
            globalID(p, stream, kAudioStreamClassID, id);
        }
    }
    for (AudioObjectID local : plugInIDs(p, kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects,
                                         kAudioObjectPropertyScopeGlobal)) {
        AudioClassID klass = plugInU32(p, local, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0);
        if (klass != kAudioDeviceClassID) {
            globalID(p, local, klass, 0);
        }
    }
    // Devices the plug-in no longer publishes.
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (it->second.plugIn == p && !present.contains(it->first)) {
            Device& d = it->second;
            if (d.io) {
                d.io->stop();
                d.io.reset();
            }
            if (d.plugInStarted) {
                p->calls().StopIO(p->driver(), d.local, 0);
            }
            it = devices_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        fixDefaults();
    }
    return changed;
}

const AudioServer::Impl::Object* AudioServer::Impl::object(AudioObjectID id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

AudioServer::Impl::Device* AudioServer::Impl::deviceOf(AudioObjectID objectID) {
    const Object* o = object(objectID);
    if (o == nullptr || o->device == 0) {
        return nullptr;
    }
    auto it = devices_.find(o->device);
    return it == devices_.end() ? nullptr : &it->second;
}

std::vector<AudioObjectID> AudioServer::Impl::visibleDevices() const {
    std::vector<AudioObjectID> out;
    for (const auto& [id, d] : devices_) {
        if (!d.removed) {
            out.push_back(id);
        }
    }
    return out;
}

OSStatus AudioServer::Impl::plugInGet(PlugInHost* p, AudioObjectID local, const AudioObjectPropertyAddress& a,
                                      const WireValue& q, std::uint32_t capacity, std::vector<std::uint8_t>& out,
                                      std::uint32_t& outSize) {
    JVStringRef qualifierText = nullptr;
    const void* qualifierData = nullptr;
    std::uint32_t qualifierSize = 0;
    if (q.kind == WireValue::Kind::text) {
        qualifierText = jv_string_create(q.bytes.data(), static_cast<std::uint32_t>(q.bytes.size()));
        qualifierData = &qualifierText;
        qualifierSize = sizeof qualifierText;
    } else if (q.kind == WireValue::Kind::bytes && !q.bytes.empty()) {
        qualifierData = q.bytes.data();
        qualifierSize = static_cast<std::uint32_t>(q.bytes.size());
    }
    out.assign(std::max<std::uint32_t>(capacity, 1), 0);
    outSize = 0;
    OSStatus status = p->calls().GetPropertyData(p->driver(), local, 0, &a, qualifierSize, qualifierData, capacity,
                                                 &outSize, out.data());
    jv_string_release(qualifierText);
    if (status == 0 && outSize > capacity) {
        status = kAudioHardwareBadPropertySizeError;
    }
    if (status == 0) {
        out.resize(outSize);
    }
    return status;
}

std::uint32_t AudioServer::Impl::plugInU32(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s,
                                           AudioObjectPropertyScope scope, std::uint32_t fallback) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, local, {s, scope, kAudioObjectPropertyElementMain}, {}, 4, out, size) != 0 || size != 4) {
        return fallback;
    }
    std::uint32_t v = 0;
    std::memcpy(&v, out.data(), 4);
    return v;
}

std::vector<AudioObjectID> AudioServer::Impl::plugInIDs(PlugInHost* p, AudioObjectID local,
                                                        AudioObjectPropertySelector s, AudioObjectPropertyScope scope) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    std::vector<AudioObjectID> ids;
    if (plugInGet(p, local, {s, scope, kAudioObjectPropertyElementMain}, {}, 1024, out, size) != 0) {
        return ids;
    }
    ids.resize(size / 4);
    if (!ids.empty()) {
        std::memcpy(ids.data(), out.data(), ids.size() * 4);
    }
    return ids;
}

std::optional<std::string> AudioServer::Impl::plugInText(PlugInHost* p, AudioObjectID local,
                                                         AudioObjectPropertySelector s) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, local, globalAddress(s), {}, sizeof(JVStringRef), out, size) != 0 || size != sizeof(JVStringRef)) {
        return std::nullopt;
    }
    JVStringRef text = nullptr;
    std::memcpy(&text, out.data(), sizeof text);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string result(text->utf8, text->byteCount);
    jv_string_release(text);
    return result;
}

std::optional<AudioStreamBasicDescription> AudioServer::Impl::plugInFormat(PlugInHost* p, AudioObjectID stream) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, stream, globalAddress(kAudioStreamPropertyVirtualFormat), {}, sizeof(AudioStreamBasicDescription),
                  out, size) != 0 ||
        size != sizeof(AudioStreamBasicDescription)) {
        return std::nullopt;
    }
    AudioStreamBasicDescription f{};
    std::memcpy(&f, out.data(), sizeof f);
    return f;
}

bool AudioServer::Impl::isCustomText(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s,
                                     bool qualifier) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, local, globalAddress(kAudioObjectPropertyCustomPropertyInfoList), {}, 1200, out, size) != 0) {
        return false;
    }
    for (std::uint32_t off = 0; off + sizeof(AudioServerPlugInCustomPropertyInfo) <= size;
         off += sizeof(AudioServerPlugInCustomPropertyInfo)) {
        AudioServerPlugInCustomPropertyInfo info{};
        std::memcpy(&info, out.data() + off, sizeof info);
        if (info.mSelector == s) {
            // Text and property-list values both travel as text.
            std::uint32_t type = qualifier ? info.mQualifierDataType : info.mPropertyDataType;
            return type == kAudioServerPlugInCustomPropertyDataTypeCFString ||
                   type == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList;
        }
    }
    return false;
}

WireValue::Kind AudioServer::Impl::valueKind(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    if (objectID == kAudioObjectSystemObject) {
        return isTextSelector(a.mSelector) ? WireValue::Kind::text : WireValue::Kind::bytes;
    }
    const Object* o = object(objectID);
    if (o == nullptr) {
        return WireValue::Kind::bytes;
    }
    if (isTextSelector(a.mSelector) || isCustomText(o->plugIn, o->local, a.mSelector, false)) {
        return WireValue::Kind::text;
    }
    return WireValue::Kind::bytes;
}

WireValue::Kind AudioServer::Impl::qualifierKind(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    if (a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice ||
        a.mSelector == kAudioPlugInPropertyTranslateUIDToBox) {
        return WireValue::Kind::text;
    }
    const Object* o = object(objectID);
    if (o != nullptr && isCustomText(o->plugIn, o->local, a.mSelector, true)) {
        return WireValue::Kind::text;
    }
    return WireValue::Kind::bytes;
}

// ---------------------------------------------------------------------------------------------------
// Property calls

std::string AudioServer::Impl::targetOf(AudioObjectID objectID) const {
    if (objectID == kAudioObjectSystemObject) {
        return "system";
    }
    const Object* o = object(objectID);
    if (o == nullptr || o->device == 0) {
        return {};
    }
    auto it = devices_.find(o->device);
    return it == devices_.end() ? std::string() : it->second.uid;
}

std::optional<OSStatus> AudioServer::Impl::faultFor(AudioObjectID objectID, const AudioObjectPropertyAddress& a,
                                                    Fault::Operation op) {
    const std::string target = targetOf(objectID);
    for (const Fault& f : faults_) {
        if (f.kind != Fault::Kind::propertyStatus || f.target != target) {
            continue;
        }
        if (!matches(f.selector, a.mSelector, kAudioObjectPropertySelectorWildcard) ||
            !matches(f.scope, a.mScope, kAudioObjectPropertyScopeWildcard)) {
            continue;
        }
        if (f.operation != Fault::Operation::any && f.operation != op) {
            continue;
        }
        return f.status != 0 ? f.status : kAudioHardwareUnspecifiedError;
    }
    return std::nullopt;
}

bool AudioServer::Impl::has(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    if (objectID == kAudioObjectSystemObject) {
        WireValue ignored;
        WireValue q = WireValue::ofText("");
        return systemGet(a, q, kMaxPropertyBytes, ignored) != kAudioHardwareUnknownPropertyError;
    }
    const Object* o = object(objectID);
    if (o == nullptr) {
        return false;
    }
    Device* d = deviceOf(objectID);
    if (d != nullptr && d->removed) {
        return false;
    }
    if (o->klass == kAudioDeviceClassID &&
        (a.mSelector == kAudioDevicePropertyBufferFrameSize || a.mSelector == kAudioDevicePropertyBufferFrameSizeRange ||
         (a.mSelector == kAudioDevicePropertyStreamFormat && d != nullptr &&
          (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput) &&
          streamFor(*d, a.mScope)))) {
        return true;
    }
    return o->plugIn->calls().HasProperty(o->plugIn->driver(), o->local, 0, &a) != 0;
}

std::optional<AudioObjectID> AudioServer::Impl::streamFor(Device& d, AudioObjectPropertyScope scope) {
    auto streams = plugInIDs(d.plugIn, d.local, kAudioDevicePropertyStreams, scope);
    if (streams.empty()) {
        return std::nullopt;
    }
    return streams.front();
}

OSStatus AudioServer::Impl::settable(AudioObjectID objectID, const AudioObjectPropertyAddress& a, bool& out) {
    out = false;
    if (auto f = faultFor(objectID, a, Fault::Operation::any)) {
        return *f;
    }
    if (objectID == kAudioObjectSystemObject) {
        WireValue ignored;
        OSStatus status = systemGet(a, WireValue::ofText(""), kMaxPropertyBytes, ignored);
        if (status == kAudioHardwareUnknownPropertyError) {
            return status;
        }
        out = a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
              a.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
              a.mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice;
        return 0;
    }
    const Object* o = object(objectID);
    Device* d = deviceOf(objectID);
    if (o == nullptr || (d != nullptr && d->removed)) {
        return kAudioHardwareBadObjectError;
    }
    if (o->klass == kAudioDeviceClassID && a.mSelector == kAudioDevicePropertyBufferFrameSize) {
        out = true;
        return 0;
    }
    if (o->klass == kAudioDeviceClassID && a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
        return 0;
    }
    if (o->klass == kAudioDeviceClassID && a.mSelector == kAudioDevicePropertyStreamFormat && d != nullptr &&
        (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)) {
        if (auto stream = streamFor(*d, a.mScope)) {
            std::uint8_t s = 0;
            AudioObjectPropertyAddress sa = globalAddress(kAudioStreamPropertyVirtualFormat);
            OSStatus status = o->plugIn->calls().IsPropertySettable(o->plugIn->driver(), *stream, 0, &sa, &s);
            out = s != 0;
            return status;
        }
    }
    std::uint8_t s = 0;
    OSStatus status = o->plugIn->calls().IsPropertySettable(o->plugIn->driver(), o->local, 0, &a, &s);
    out = s != 0;
    return status;
}

OSStatus AudioServer::Impl::get(AudioObjectID objectID, const AudioObjectPropertyAddress& a, const WireValue& q,
                                std::uint32_t capacity, WireValue& out) {
    if (auto f = faultFor(objectID, a, Fault::Operation::get)) {
        return *f;
    }
    if (objectID == kAudioObjectSystemObject) {
        return systemGet(a, q, capacity, out);
    }
    const Object* o = object(objectID);
    Device* d = deviceOf(objectID);
    if (o == nullptr || (d != nullptr && d->removed)) {
        return kAudioHardwareBadObjectError;
    }
    PlugInHost* p = o->plugIn;
    AudioObjectID local = o->local;
    AudioObjectPropertyAddress forwarded = a;
    if (o->klass == kAudioDeviceClassID && d != nullptr) {
        if (a.mSelector == kAudioDevicePropertyBufferFrameSize) {
            if (capacity < 4) {
                return kAudioHardwareBadPropertySizeError;
            }
            out = WireValue::of<std::uint32_t>(d->frames);
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
            if (capacity < sizeof(AudioValueRange)) {
                return kAudioHardwareBadPropertySizeError;
            }
            out = WireValue::of(AudioValueRange{kMinBufferFrames, kMaxBufferFrames});
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyStreamFormat &&
            (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)) {
            auto stream = streamFor(*d, a.mScope);
            if (!stream) {
                return kAudioHardwareUnknownPropertyError;
            }
            local = *stream;
            forwarded = globalAddress(kAudioStreamPropertyVirtualFormat);
        }
    }
    const bool text = isTextSelector(a.mSelector) || isCustomText(p, o->local, a.mSelector, false);
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    OSStatus status = plugInGet(p, local, forwarded, q, text ? std::max<std::uint32_t>(capacity, 0) : capacity, bytes,
                                size);
    if (status != 0) {
        return status;
    }
    if (text && size == sizeof(JVStringRef)) {
        JVStringRef s = nullptr;
        std::memcpy(&s, bytes.data(), sizeof s);
        out = WireValue::ofText(s != nullptr ? std::string_view(s->utf8, s->byteCount) : std::string_view());
        jv_string_release(s);
        return 0;
    }
    if (carriesObjectIDs(a.mSelector)) {
        for (std::size_t off = 0; off + 4 <= bytes.size(); off += 4) {
            AudioObjectID id = 0;
            std::memcpy(&id, bytes.data() + off, 4);
            AudioObjectID global = 0;
            if (id != 0) {
                if (auto g = localToGlobal(p, id)) {
                    global = *g;
                }
            }
            std::memcpy(bytes.data() + off, &global, 4);
        }
    }
    out = WireValue::ofBytes(bytes.data(), bytes.size());
    return 0;
}

OSStatus AudioServer::Impl::systemGet(const AudioObjectPropertyAddress& a, const WireValue& q,
                                      std::uint32_t capacity, WireValue& out) {
    auto fixed = [&](std::uint32_t v) -> OSStatus {
        if (capacity < 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        out = WireValue::of(v);
        return 0;
    };
    auto list = [&](const std::vector<AudioObjectID>& ids) -> OSStatus {
        std::size_t n = std::min<std::size_t>(ids.size(), capacity / 4);
        out = WireValue::ofBytes(ids.data(), n * 4);
        return 0;
    };
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return fixed(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return fixed(kAudioSystemObjectClassID);
    case kAudioObjectPropertyOwner:
        return fixed(0);
    case kAudioObjectPropertyName:
        out = WireValue::ofText("Jorvale Audio Server");
        return capacity < sizeof(JVStringRef) ? kAudioHardwareBadPropertySizeError : 0;
    case kAudioObjectPropertyManufacturer:
        out = WireValue::ofText("Jorvale");
        return capacity < sizeof(JVStringRef) ? kAudioHardwareBadPropertySizeError : 0;
    case kAudioObjectPropertyOwnedObjects:
    case kAudioHardwarePropertyPlugInList: {
        std::vector<AudioObjectID> ids;
        for (const auto& p : plugIns_) {
            if (auto g = localToGlobal(p.get(), kAudioObjectPlugInObject)) {
                ids.push_back(*g);
            }
        }
        return list(ids);
    }
    case kAudioHardwarePropertyDevices:
        return list(visibleDevices());
    case kAudioHardwarePropertyDefaultOutputDevice:
        return fixed(defaultOutput_);
    case kAudioHardwarePropertyDefaultInputDevice:
        return fixed(defaultInput_);
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
        return fixed(defaultSystemOutput_);
    case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (q.kind != WireValue::Kind::text) {
            return kAudioHardwareBadPropertySizeError;
        }
        AudioObjectID found = 0;
        for (const auto& [id, d] : devices_) {
            if (!d.removed && d.uid == q.bytes) {
                found = id;
                break;
            }
        }
        return fixed(found);
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus AudioServer::Impl::set(AudioObjectID objectID, const AudioObjectPropertyAddress& a, const WireValue& q,
                                const WireValue& v) {
    if (auto f = faultFor(objectID, a, Fault::Operation::set)) {
        return *f;
    }
    if (objectID == kAudioObjectSystemObject) {
        return systemSet(a, v);
    }
    const Object* o = object(objectID);
    Device* d = deviceOf(objectID);
    if (o == nullptr || (d != nullptr && d->removed)) {
        return kAudioHardwareBadObjectError;
    }
    PlugInHost* p = o->plugIn;
    AudioObjectID local = o->local;
    AudioObjectPropertyAddress forwarded = a;
    if (o->klass == kAudioDeviceClassID && d != nullptr) {
        if (a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
            return kAudioHardwareIllegalOperationError;
        }
        if (a.mSelector == kAudioDevicePropertyBufferFrameSize) {
            if (v.bytes.size() != 4 || v.kind != WireValue::Kind::bytes) {
                return kAudioHardwareBadPropertySizeError;
            }
            std::uint32_t frames = 0;
            std::memcpy(&frames, v.bytes.data(), 4);
            if (frames < kMinBufferFrames || frames > kMaxBufferFrames) {
                return kAudioHardwareIllegalOperationError;
            }
            if (frames != d->frames) {
                scheduleChange(PendingChange{0, d->id, true, frames, nullptr});
            }
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyStreamFormat &&
            (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)) {
            auto stream = streamFor(*d, a.mScope);
            if (!stream) {
                return kAudioHardwareUnknownPropertyError;
            }
            local = *stream;
            forwarded = globalAddress(kAudioStreamPropertyVirtualFormat);
        }
    }
    JVStringRef qualifierText = nullptr;
    const void* qualifierData = nullptr;
    std::uint32_t qualifierSize = 0;
    if (q.kind == WireValue::Kind::text) {
        qualifierText = jv_string_create(q.bytes.data(), static_cast<std::uint32_t>(q.bytes.size()));
        qualifierData = &qualifierText;
        qualifierSize = sizeof qualifierText;
    } else if (q.kind == WireValue::Kind::bytes && !q.bytes.empty()) {
        qualifierData = q.bytes.data();
        qualifierSize = static_cast<std::uint32_t>(q.bytes.size());
    }
    JVStringRef valueText = nullptr;
    const void* data = v.bytes.data();
    std::uint32_t size = static_cast<std::uint32_t>(v.bytes.size());
    if (v.kind == WireValue::Kind::text) {
        valueText = jv_string_create(v.bytes.data(), static_cast<std::uint32_t>(v.bytes.size()));
        data = &valueText;
        size = sizeof valueText;
    }
    OSStatus status =
        p->calls().SetPropertyData(p->driver(), local, 0, &forwarded, qualifierSize, qualifierData, size, data);
    jv_string_release(qualifierText);
    jv_string_release(valueText);
    return status;
}

bool AudioServer::Impl::canBeDefault(AudioObjectID device, AudioObjectPropertyScope scope) {
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second.removed) {
        return false;
    }
    Device& d = it->second;
    if (!streamFor(d, scope)) {
        return false;
    }
    return plugInU32(d.plugIn, d.local, kAudioDevicePropertyDeviceCanBeDefaultDevice, scope, 0) == 1;
}

OSStatus AudioServer::Impl::systemSet(const AudioObjectPropertyAddress& a, const WireValue& v) {
    switch (a.mSelector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice: {
        if (v.kind != WireValue::Kind::bytes || v.bytes.size() != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        AudioObjectID device = 0;
        std::memcpy(&device, v.bytes.data(), 4);
        return setDefault(a.mSelector, device);
    }
    default: {
        WireValue ignored;
        OSStatus status = systemGet(a, WireValue::ofText(""), kMaxPropertyBytes, ignored);
        return status == kAudioHardwareUnknownPropertyError ? status : kAudioHardwareIllegalOperationError;
    }
    }
}

OSStatus AudioServer::Impl::setDefault(AudioObjectPropertySelector selector, AudioObjectID device) {
    const bool output = selector != kAudioHardwarePropertyDefaultInputDevice;
    if (output) {
        for (const Fault& f : faults_) {
            if (f.kind == Fault::Kind::defaultOutputIgnored) {
                return 0;
            }
            if (f.kind == Fault::Kind::defaultOutputRedirected) {
                for (const auto& [id, d] : devices_) {
                    if (d.uid == f.redirectUID && !d.removed) {
                        device = id;
                    }
                }
            }
        }
    }
    if (!devices_.contains(device) || devices_[device].removed) {
        return kAudioHardwareBadObjectError;
    }
    if (!canBeDefault(device, output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput)) {
        return kAudioHardwareIllegalOperationError;
    }
    AudioObjectID& slot = selector == kAudioHardwarePropertyDefaultOutputDevice  ? defaultOutput_
                          : selector == kAudioHardwarePropertyDefaultInputDevice ? defaultInput_
                                                                                 : defaultSystemOutput_;
    if (slot != device) {
        slot = device;
        notify(kAudioObjectSystemObject, {globalAddress(selector)});
    }
    return 0;
}

void AudioServer::Impl::fixDefaults() {
    struct Slot {
        AudioObjectID* value;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
    };
    Slot slots[] = {{&defaultOutput_, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeOutput},
                    {&defaultSystemOutput_, kAudioHardwarePropertyDefaultSystemOutputDevice,
                     kAudioObjectPropertyScopeOutput},
                    {&defaultInput_, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeInput}};
    for (const Slot& s : slots) {
        if (*s.value != 0 && canBeDefault(*s.value, s.scope)) {
            continue;
        }
        AudioObjectID next = 0;
        // The built-in output is the fallback output, as on a machine whose headset was unplugged.
        for (auto& [id, d] : devices_) {
            if (d.uid == kBuiltInUID && s.scope == kAudioObjectPropertyScopeOutput && canBeDefault(id, s.scope)) {
                next = id;
            }
        }
        for (auto& [id, d] : devices_) {
            if (next == 0 && canBeDefault(id, s.scope)) {
                next = id;
            }
        }
        if (next != *s.value) {
            *s.value = next;
            if (started_) {
                notify(kAudioObjectSystemObject, {globalAddress(s.selector)});
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Notifications

void AudioServer::Impl::notify(AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses) {
    for (auto& [fd, c] : clients_) {
        std::vector<AudioObjectPropertyAddress> matched;
        for (const auto& a : addresses) {
            bool any = std::any_of(c.listens.begin(), c.listens.end(), [&](const auto& l) {
                return l.first == objectID && addressMatches(l.second, a);
            });
            if (any) {
                matched.push_back(a);
            }
        }
        if (matched.empty()) {
            continue;
        }
        MessageWriter m(MessageType::propertiesChanged, 0);
        m.u32(objectID).u32(static_cast<std::uint32_t>(matched.size()));
        for (const auto& a : matched) {
            m.address(a);
        }
        send(fd, m);
    }
}

// ---------------------------------------------------------------------------------------------------
// IO procs and device threads

OSStatus AudioServer::Impl::createProc(Client& client, AudioObjectID device, std::uint32_t& id, int& memfd) {
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second.removed) {
        return kAudioHardwareBadObjectError;
    }
    int fd = ::memfd_create("jorvale-audio-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return kAudioHardwareUnspecifiedError;
    }
    void* shared = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(kSharedIOBytes)) == 0) {
        shared = ::mmap(nullptr, kSharedIOBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (shared == MAP_FAILED ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        if (shared != MAP_FAILED) {
            ::munmap(shared, kSharedIOBytes);
        }
        ::close(fd);
        return kAudioHardwareUnspecifiedError;
    }
    SharedIOHeader* header = new (shared) SharedIOHeader{};
    header->magic = kSharedIOMagic;
    header->slotCount = 2;
    Proc p;
    p.id = nextProc_++;
    p.clientFD = client.fd;
    p.device = device;
    p.memfd = fd;
    p.shared = shared;
    procs_[p.id] = p;
    id = p.id;
    memfd = fd;
    return 0;
}

OSStatus AudioServer::Impl::startProc(Client& client, std::uint32_t id, AudioObjectID device) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.clientFD != client.fd || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    auto d = devices_.find(device);
    if (d == devices_.end() || d->second.removed) {
        return kAudioHardwareBadObjectError;
    }
    if (it->second.started) {
        return 0;
    }
    Device& dev = d->second;
    if (!dev.plugInStarted) {
        OSStatus status = dev.plugIn->calls().StartIO(dev.plugIn->driver(), dev.local, 0);
        if (status != 0) {
            return status;
        }
        dev.plugInStarted = true;
    }
    it->second.started = true;
    syncDeviceIO(dev);
    return 0;
}

OSStatus AudioServer::Impl::stopProc(Client& client, std::uint32_t id, AudioObjectID device) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.clientFD != client.fd || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    if (!it->second.started) {
        return 0;
    }
    it->second.started = false;
    if (auto d = devices_.find(device); d != devices_.end()) {
        syncDeviceIO(d->second);
    }
    return 0;
}

OSStatus AudioServer::Impl::destroyProc(Client& client, std::uint32_t id, AudioObjectID device, bool force) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.clientFD != client.fd || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    if (!force) {
        const std::string target = targetOf(device);
        for (const Fault& f : faults_) {
            if (f.kind == Fault::Kind::ioProcDestroyFails && (f.target.empty() || f.target == target)) {
                return f.status != 0 ? f.status : kAudioHardwareIllegalOperationError;
            }
        }
    }
    Proc p = it->second;
    if (p.started) {
        it->second.started = false;
        if (auto d = devices_.find(device); d != devices_.end()) {
            syncDeviceIO(d->second);
        }
    }
    procs_.erase(it);
    sharedIOHeader(p.shared)->stopping.store(1);
    ::munmap(p.shared, kSharedIOBytes);
    ::close(p.memfd);
    return 0;
}

DeviceIOThread::Config AudioServer::Impl::ioConfig(Device& d) {
    DeviceIOThread::Config c;
    c.plugIn = d.plugIn;
    c.localDevice = d.local;
    c.frames = d.frames;
    if (auto in = streamFor(d, kAudioObjectPropertyScopeInput)) {
        c.inputStream = *in;
        c.inputChannels = plugInFormat(d.plugIn, *in).value_or(AudioStreamBasicDescription{}).mChannelsPerFrame;
    }
    if (auto out = streamFor(d, kAudioObjectPropertyScopeOutput)) {
        c.outputStream = *out;
        c.outputChannels = plugInFormat(d.plugIn, *out).value_or(AudioStreamBasicDescription{}).mChannelsPerFrame;
    }
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    if (plugInGet(d.plugIn, d.local, globalAddress(kAudioDevicePropertyNominalSampleRate), {}, 8, bytes, size) == 0 &&
        size == 8) {
        std::memcpy(&c.rate, bytes.data(), 8);
    }
    if (!(c.rate >= 1000.0 && c.rate <= 768000.0)) {
        c.rate = 48000.0;
    }
    return c;
}

void AudioServer::Impl::syncDeviceIO(Device& d) {
    std::vector<void*> started;
    for (const auto& [id, p] : procs_) {
        if (p.device == d.id && p.started) {
            started.push_back(p.shared);
        }
    }
    const bool wasRunning = d.io && d.io->running();
    if (started.empty() || d.removed) {
        if (d.io) {
            d.io->stop();
            d.io.reset();
        }
        if (started.empty() && d.plugInStarted) {
            d.plugIn->calls().StopIO(d.plugIn->driver(), d.local, 0);
            d.plugInStarted = false;
        }
    } else {
        if (!d.io) {
            d.io = std::make_unique<DeviceIOThread>(ioConfig(d));
        }
        d.io->setProcs(started);
        d.io->start();
    }
    const bool running = d.io && d.io->running();
    if (running != wasRunning) {
        notify(d.id, {globalAddress(kAudioDevicePropertyDeviceIsRunning)});
    }
}

void AudioServer::Impl::rebuildIO(Device& d) {
    if (!d.io) {
        return;
    }
    d.io->stop();
    d.io.reset();
    syncDeviceIO(d);
}

void AudioServer::Impl::scheduleChange(PendingChange change) {
    const std::string target = targetOf(change.device);
    change.dueMS = monotonicMS();
    for (const Fault& f : faults_) {
        if (f.target != target) {
            continue;
        }
        if (f.kind == Fault::Kind::configurationNever) {
            serverLog().info("configuration change of " + target + " held back by an injected fault");
            return;
        }
        if (f.kind == Fault::Kind::configurationLag) {
            change.dueMS += f.lagMS;
        }
    }
    pending_.push_back(change);
}

void AudioServer::Impl::runDueChanges() {
    const std::uint64_t now = monotonicMS();
    std::vector<PendingChange> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->dueMS <= now) {
            due.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& change : due) {
        applyChange(change);
    }
}

void AudioServer::Impl::applyChange(const PendingChange& change) {
    auto it = devices_.find(change.device);
    if (it == devices_.end()) {
        return;
    }
    Device& d = it->second;
    // The IO thread is stopped around the change, as the plug-in expects.
    const bool running = d.io != nullptr;
    if (running) {
        d.io->stop();
        d.io.reset();
    }
    if (change.bufferSize) {
        d.frames = static_cast<std::uint32_t>(change.action);
        notify(d.id, {globalAddress(kAudioDevicePropertyBufferFrameSize)});
    } else {
        OSStatus status = d.plugIn->calls().PerformDeviceConfigurationChange(d.plugIn->driver(), d.local,
                                                                            change.action, change.info);
        if (status != 0) {
            serverLog().error("configuration change of " + d.uid + " failed: " + statusText(status));
        }
    }
    if (running) {
        syncDeviceIO(d);
    }
}

void AudioServer::Impl::setRemoved(Device& d, bool removed) {
    if (d.removed == removed) {
        return;
    }
    d.removed = removed;
    if (removed) {
        if (d.io) {
            d.io->stop();
            d.io.reset();
        }
    } else {
        syncDeviceIO(d);
    }
    notify(d.id, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
    fixDefaults();
}

// ---------------------------------------------------------------------------------------------------
// Faults

OSStatus AudioServer::Impl::injectFault(const Fault& f) {
    const bool needsDevice = f.kind == Fault::Kind::configurationLag || f.kind == Fault::Kind::configurationNever ||
                             f.kind == Fault::Kind::deviceRemoved;
    Device* target = nullptr;
    for (auto& [id, d] : devices_) {
        if (d.uid == f.target) {
            target = &d;
        }
    }
    if (needsDevice && target == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (f.kind == Fault::Kind::propertyStatus && f.target != "system" && target == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (f.kind == Fault::Kind::defaultOutputRedirected &&
        std::none_of(devices_.begin(), devices_.end(), [&](const auto& e) { return e.second.uid == f.redirectUID; })) {
        return kAudioHardwareBadObjectError;
    }
    faults_.push_back(f);
    serverLog().info("fault injected, kind " + std::to_string(static_cast<int>(f.kind)) + " on " + f.target);
    if (f.kind == Fault::Kind::deviceRemoved) {
        setRemoved(*target, true);
    }
    return 0;
}

void AudioServer::Impl::clearFaults() {
    faults_.clear();
    for (auto& [id, d] : devices_) {
        setRemoved(d, false);
    }
}

// ---------------------------------------------------------------------------------------------------

std::filesystem::path AudioServer::defaultPlugInDirectory() {
    if (const char* env = std::getenv("JORVALE_HAL_PLUGIN_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return exe.parent_path() / "PlugIns";
}

std::filesystem::path AudioServer::defaultStorageDirectory() {
    return Locations::applicationSupportDirectory() / "jorvale" / "AudioServer" / "PlugInStorage";
}

AudioServer::AudioServer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

AudioServer::~AudioServer() = default;

void AudioServer::start() { impl_->start(); }

void AudioServer::stop() { impl_->stop(); }

const AudioServer::Config& AudioServer::config() const noexcept { return impl_->config; }

} // namespace jorvale::platform
