#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/post.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/AudioHardware/RealTimePriority.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UUID.h"

extern char** environ;

using namespace jorvale::platform::audioserver;

// The client's record of one IO proc. Lives from create until a destroy the server accepted.
struct JVIOProcRecord {
    AudioObjectID device = 0;
    std::string deviceUID;       // to find the device again after a server restart
    std::uint64_t generation = 0; // the connection the server id belongs to
    bool wantStarted = false;    // started by the caller (restarted after a recovery)
    bool gone = false;           // the device did not come back after a restart
    std::uint32_t serverID = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    void* shared = nullptr;
    std::thread thread;
    std::atomic<bool> exit{false};
    std::atomic<bool> stopped{true};
    std::atomic<bool> inCallback{false};
    std::thread::id threadID;
    std::uint32_t missedBefore = 0; // cycles missed on earlier server connections
};

namespace jorvale::platform {

namespace {

bool addressMatches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& changed) {
    auto part = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return part(registered.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           part(registered.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           part(registered.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

const Log& clientLog() {
    static const Log log("com.jorvale.audio", "HardwareClient");
    return log;
}

void raiseThreadPriority() {
    // Without the right to real-time scheduling the thread keeps its normal priority; say so once.
    const int status = requestRealTimePriority(sched_get_priority_min(SCHED_FIFO) + 10);
    static std::atomic<bool> logged{false};
    if (status != 0 && !logged.exchange(true)) {
        clientLog().info(std::string("IO procs run without real-time priority: ") + std::strerror(status));
    }
}

void runCycle(JVIOProcRecord* record, std::uint32_t seq) {
    SharedIOHeader* header = sharedIOHeader(record->shared);
    ClientCycleView cycle;
    if (!clientCycleView(record->shared, seq, cycle)) {
        return; // a cycle that was never posted to this proc (it started later)
    }
    AudioBufferList input{};
    AudioBufferList output{};
    AudioBufferList empty{};
    input.mNumberBuffers = cycle.inputChannels > 0 ? 1 : 0;
    input.mBuffers[0] = AudioBuffer{cycle.inputChannels, cycle.frames * cycle.inputChannels * 4, cycle.input};
    output.mNumberBuffers = cycle.outputChannels > 0 ? 1 : 0;
    output.mBuffers[0] = AudioBuffer{cycle.outputChannels, cycle.frames * cycle.outputChannels * 4, cycle.output};
    record->inCallback.store(true, std::memory_order_seq_cst);
    if (!record->stopped.load(std::memory_order_seq_cst)) {
        record->proc(record->device, &cycle.now, cycle.inputChannels > 0 ? &input : &empty, &cycle.inputTime, &output,
                     &cycle.outputTime, record->clientData);
    }
    record->inCallback.store(false, std::memory_order_seq_cst);
    header->slotDone[seq % kSlotCount].store(seq, std::memory_order_release);
    header->doneSeq.store(seq, std::memory_order_release);
}

void ioThreadMain(JVIOProcRecord* record) {
    raiseThreadPriority();
    auto* header = sharedIOHeader(record->shared);
    std::uint32_t last = header->cycleSeq.load(std::memory_order_acquire);
    while (!record->exit.load(std::memory_order_acquire)) {
        const std::uint32_t seq = header->cycleSeq.load(std::memory_order_acquire);
        if (seq == last) {
            futexWait(&header->cycleSeq, seq, 50'000'000);
            continue;
        }
        // Catch up in order while the cycles' output can still reach the mix; older ones are gone.
        std::uint32_t next = last + 1;
        if (!sequenceReached(next + kClientSlackCycles, seq)) {
            next = seq - kClientSlackCycles;
        }
        for (; sequenceReached(seq, next); ++next) {
            runCycle(record, next);
        }
        last = seq;
    }
}

} // namespace

std::string AudioHardwareClient::defaultSocketPath() {
    if (const char* env = std::getenv("JORVALE_AUDIO_SERVER_SOCKET"); env != nullptr && *env != '\0') {
        return env;
    }
    return (Locations::temporaryDirectory() / "audio-server.sock").string();
}

std::string AudioHardwareClient::defaultServerExecutable() {
    if (const char* env = std::getenv("JORVALE_AUDIO_SERVER_PATH"); env != nullptr && *env != '\0') {
        return env;
    }
#ifdef JORVALE_AUDIO_SERVER_EXECUTABLE
    return JORVALE_AUDIO_SERVER_EXECUTABLE;
#else
    return {};
#endif
}

AudioHardwareClient& AudioHardwareClient::shared() {
    static AudioHardwareClient* client = new AudioHardwareClient(); // lives until exit; IO threads may outlive main
    return *client;
}

AudioHardwareClient::AudioHardwareClient() : AudioHardwareClient(Options{}) {}

AudioHardwareClient::AudioHardwareClient(Options options) : options_(std::move(options)) {
    if (options_.socketPath.empty()) {
        options_.socketPath = defaultSocketPath();
    }
    if (options_.serverExecutable.empty()) {
        options_.serverExecutable = defaultServerExecutable();
    }
    notifier_ = std::thread([this] { notificationLoop(); });
    supervisor_ = std::thread([this] { supervisorLoop(); });
}

AudioHardwareClient::~AudioHardwareClient() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    supervise_.notify_all();
    supervisor_.join(); // no recovery runs from here on

    std::vector<AudioDeviceIOProcID> procs;
    {
        std::lock_guard lock(mutex_);
        procs.assign(procs_.begin(), procs_.end());
    }
    for (AudioDeviceIOProcID id : procs) {
        if (destroyIOProcID(id->device, id) != 0) {
            std::lock_guard plock(procMutex_);
            {
                std::lock_guard lock(mutex_);
                procs_.erase(id);
            }
            freeProc(id);
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        dropProcsLocked();
    }
    std::thread reader;
    {
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
    }
    if (reader.joinable()) {
        reader.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    {
        std::lock_guard lock(notifyMutex_);
        notifyExit_ = true;
    }
    notifyWake_.notify_all();
    notifier_.join();
}

std::uint32_t AudioHardwareClient::nextRequestID() {
    ++requestCounter_;
    if (requestCounter_ == 0) {
        ++requestCounter_;
    }
    return requestCounter_;
}

int AudioHardwareClient::connectOnce() {
    sockaddr_un addr{};
    if (options_.socketPath.size() >= sizeof addr.sun_path) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, options_.socketPath.data(), options_.socketPath.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Only a server running as our own user may serve us.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool AudioHardwareClient::startServerProcess() {
    if (options_.serverExecutable.empty() || options_.serverExecutable.front() != '/') {
        return false;
    }
    std::string socketArg = options_.socketPath;
    std::vector<char*> argv{const_cast<char*>(options_.serverExecutable.c_str()), const_cast<char*>("--socket"),
                            socketArg.data(), const_cast<char*>("--detach"), nullptr};
    // The server never holds the caller's standard streams: a parent reading them would wait for it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, options_.serverExecutable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    // With --detach the program forks the real server and exits at once, so this reaps promptly.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

bool AudioHardwareClient::ensureConnectedLocked(std::unique_lock<std::mutex>& lock) {
    if (fd_ >= 0) {
        return true;
    }
    if (closing_) {
        return false;
    }
    if (reader_.joinable()) {
        std::thread old = std::move(reader_);
        lock.unlock();
        old.join();
        lock.lock();
        if (fd_ >= 0) {
            return true;
        }
    }
    int fd = connectOnce();
    if (fd < 0 && options_.startServer) {
        lock.unlock();
        bool started = startServerProcess();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started && fd < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fd = connectOnce();
        }
        lock.lock();
        if (fd_ >= 0 || closing_) { // another thread connected meanwhile, or the client is going
            if (fd >= 0) {
                ::close(fd);
            }
            return fd_ >= 0;
        }
    }
    if (fd < 0) {
        return false;
    }
    // While the lock was given up (starting the server, joining), another thread may have connected
    // and already lost that connection: its reader is still to be joined before this one replaces it.
    while (fd_ < 0 && reader_.joinable()) {
        std::thread old = std::move(reader_);
        lock.unlock();
        old.join();
        lock.lock();
    }
    if (fd_ >= 0 || closing_) {
        ::close(fd);
        return fd_ >= 0;
    }
    MessageWriter hello(MessageType::hello, 0);
    hello.u32(kProtocolVersion).i32(static_cast<std::int32_t>(::getpid()));
    if (!sendPacket(fd, hello.data())) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    ++generation_;
    // Registrations survive a reconnection: tell the new server connection about them again.
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> keys;
    for (const auto& r : registrations_) {
        bool seen = std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
            return k.first == r.object && sameAddress(k.second, r.address);
        });
        if (!seen) {
            keys.emplace_back(r.object, r.address);
        }
    }
    for (const auto& [object, address] : keys) {
        MessageWriter m(MessageType::addListener, nextRequestID());
        m.u32(object).address(address);
        sendPacket(fd_, m.data()); // its reply finds no waiter and is dropped
    }
    reader_ = std::thread([this, fd, gen = generation_] { readerLoop(fd, gen); });
    return true;
}

void AudioHardwareClient::dropProcsLocked() {
    // Procs belong to one server connection; without it they can never run again.
    for (AudioDeviceIOProcID id : procs_) {
        id->stopped = true;
    }
}

AudioHardwareClient::Reply AudioHardwareClient::call(const MessageWriter& request) {
    std::unique_lock lock(mutex_);
    if (!ensureConnectedLocked(lock)) {
        return Reply{kAudioHardwareServerUnavailableError, {}, -1};
    }
    // Re-stamp the request with a fresh id.
    std::string data = request.data();
    std::uint32_t id = nextRequestID();
    for (int i = 0; i < 4; ++i) {
        data[4 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
    auto pending = std::make_shared<Pending>();
    pending_[id] = pending;
    std::uint64_t generation = generation_;
    if (!sendPacket(fd_, data)) {
        pending_.erase(id);
        return Reply{kAudioHardwareServerUnavailableError, {}, -1};
    }
    replies_.wait_for(lock, options_.callTimeout,
                      [&] { return pending->done || generation_ != generation || fd_ < 0 || closing_; });
    pending_.erase(id);
    if (!pending->done) {
        return Reply{kAudioHardwareServerUnavailableError, {}, -1};
    }
    return std::move(pending->reply);
}

void AudioHardwareClient::readerLoop(int fd, std::uint64_t generation) {
    std::string buffer(kMaxMessageBytes, '\0');
    for (;;) {
        int passed = -1;
        ssize_t n = receivePacket(fd, buffer.data(), buffer.size(), &passed);
        if (n < 0 && errno == EBADMSG) {
            continue; // a packet with more than one descriptor: none of ours
        }
        if (n <= 0) {
            break;
        }
        MessageReader reader(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!reader.ok() || reader.type() != MessageType::reply) {
            if (reader.ok() && reader.type() == MessageType::propertiesChanged) {
                handleNotification(reader);
            }
            if (passed >= 0) {
                ::close(passed);
            }
            continue;
        }
        Reply reply;
        reply.status = reader.i32();
        if (!reader.ok()) {
            // A reply cut short of its status says nothing about success.
            reply.status = kAudioHardwareUnspecifiedError;
        }
        reply.body.assign(buffer.data() + 12, static_cast<std::size_t>(n) - std::min<std::size_t>(12, n));
        reply.fd = passed;
        std::lock_guard lock(mutex_);
        auto it = pending_.find(reader.requestID());
        if (it != pending_.end() && !it->second->done && generation == generation_) {
            it->second->reply = std::move(reply);
            it->second->done = true;
            replies_.notify_all();
        } else if (passed >= 0) {
            ::close(passed);
        }
    }
    std::lock_guard lock(mutex_);
    if (generation == generation_ && fd_ == fd) {
        ::close(fd_);
        fd_ = -1;
        dropProcsLocked();
        if (!closing_) {
            lost_ = true;
            supervise_.notify_all();
        }
    }
    replies_.notify_all();
}

void AudioHardwareClient::enqueueNotification(std::function<void()> task,
                                              const std::optional<asio::any_io_executor>& queue) {
    if (queue) {
        asio::post(*queue, std::move(task));
        return;
    }
    {
        std::lock_guard nlock(notifyMutex_);
        notifyQueue_.push_back(std::move(task));
    }
    notifyWake_.notify_one();
}

void AudioHardwareClient::handleNotification(MessageReader& reader) {
    AudioObjectID object = reader.u32();
    std::uint32_t count = reader.u32();
    if (!reader.ok() || count > 4096) {
        return;
    }
    std::vector<AudioObjectPropertyAddress> changed;
    for (std::uint32_t i = 0; i < count; ++i) {
        changed.push_back(reader.address());
    }
    if (!reader.ok()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
        if (r.object != object) {
            continue;
        }
        std::vector<AudioObjectPropertyAddress> matched;
        for (const auto& a : changed) {
            if (addressMatches(r.address, a)) {
                matched.push_back(a);
            }
        }
        if (matched.empty()) {
            continue;
        }
        enqueueNotification(
            [listener = r.listener, alive = r.alive, object, matched = std::move(matched)] {
                if (alive->load(std::memory_order_acquire)) {
                    (*listener)(object, static_cast<std::uint32_t>(matched.size()), matched.data());
                }
            },
            r.queue);
    }
}

void AudioHardwareClient::notificationLoop() {
    std::unique_lock lock(notifyMutex_);
    for (;;) {
        notifyWake_.wait(lock, [&] { return notifyExit_ || !notifyQueue_.empty(); });
        if (notifyQueue_.empty()) {
            return;
        }
        auto task = std::move(notifyQueue_.front());
        notifyQueue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------------------
// Recovery

void AudioHardwareClient::supervisorLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        supervise_.wait(lock, [&] { return closing_ || lost_; });
        if (closing_) {
            return;
        }
        // The reader of the broken connection has ended or is about to: join it now.
        if (fd_ < 0 && reader_.joinable()) {
            std::thread old = std::move(reader_);
            lock.unlock();
            old.join();
            lock.lock();
        }
        lost_ = false;
        if (!options_.recoverAutomatically || (registrations_.empty() && procs_.empty())) {
            continue;
        }
        lock.unlock();
        recover();
        lock.lock();
    }
}

void AudioHardwareClient::recover() {
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        std::unique_lock lock(mutex_);
        if (closing_) {
            return;
        }
        if (ensureConnectedLocked(lock)) {
            break;
        }
        supervise_.wait_for(lock, pause, [&] { return closing_; });
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
    }
    recoveries_.fetch_add(1);
    {
        std::lock_guard plock(procMutex_);
        std::vector<AudioDeviceIOProcID> procs;
        {
            std::lock_guard lock(mutex_);
            procs.assign(procs_.begin(), procs_.end());
        }
        for (AudioDeviceIOProcID proc : procs) {
            (void)procCurrent(proc);
        }
    }
    // Whatever changed while no server answered is unknown: every listener hears of its properties.
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
        AudioObjectPropertyAddress address = r.address;
        enqueueNotification(
            [listener = r.listener, alive = r.alive, object = r.object, address] {
                if (alive->load(std::memory_order_acquire)) {
                    (*listener)(object, 1, &address);
                }
            },
            r.queue);
    }
}

bool AudioHardwareClient::procCurrent(AudioDeviceIOProcID proc) {
    if (proc->gone) {
        return false;
    }
    std::uint64_t generation = 0;
    bool connected = false;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        connected = fd_ >= 0;
    }
    if (proc->generation == generation && connected) {
        return true;
    }
    recreateProc(proc);
    return !proc->gone && proc->generation != 0 && connected;
}

void AudioHardwareClient::stopProcThread(AudioDeviceIOProcID proc) {
    proc->stopped.store(true, std::memory_order_seq_cst);
    proc->exit.store(true, std::memory_order_release);
    futexWakeAll(&sharedIOHeader(proc->shared)->cycleSeq);
    if (proc->thread.joinable()) {
        proc->thread.join();
    }
}

void AudioHardwareClient::startProcThread(AudioDeviceIOProcID proc) {
    proc->exit.store(false, std::memory_order_release);
    proc->thread = std::thread(ioThreadMain, proc);
    proc->threadID = proc->thread.get_id();
}

void AudioHardwareClient::freeProc(AudioDeviceIOProcID proc) {
    stopProcThread(proc);
    unmapSharedIO(proc->shared);
    delete proc;
}

void AudioHardwareClient::recreateProc(AudioDeviceIOProcID proc) {
    JVStringRef uid = jv_string_create(proc->deviceUID.data(), static_cast<std::uint32_t>(proc->deviceUID.size()));
    AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    const OSStatus found = getPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size, &device);
    jv_string_release(uid);
    if (found == kAudioHardwareServerUnavailableError) {
        return; // stays stale until the server answers
    }
    if (found != 0 || device != proc->device) {
        proc->gone = true; // its device did not come back under the same id
        stopProcThread(proc);
        return;
    }
    MessageWriter m(MessageType::createIOProc, 0);
    m.u32(device);
    Reply reply = call(m);
    if (reply.status != 0) {
        if (reply.fd >= 0) {
            ::close(reply.fd);
        }
        if (reply.status != kAudioHardwareServerUnavailableError) {
            proc->gone = true;
            stopProcThread(proc);
        }
        return;
    }
    std::string framed(8, '\0');
    framed += reply.body;
    MessageReader r(framed);
    const std::uint32_t serverID = r.u32();
    void* shared = r.ok() ? mapSharedIO(reply.fd) : nullptr;
    if (reply.fd >= 0) {
        ::close(reply.fd);
    }
    if (shared == nullptr) {
        return;
    }
    stopProcThread(proc);
    proc->missedBefore += sharedIOHeader(proc->shared)->missedCycles.load(std::memory_order_relaxed);
    unmapSharedIO(proc->shared);
    proc->shared = shared;
    proc->serverID = serverID;
    {
        std::lock_guard lock(mutex_);
        proc->generation = generation_;
    }
    startProcThread(proc);
    if (proc->wantStarted) {
        proc->stopped.store(false, std::memory_order_seq_cst);
        MessageWriter start(MessageType::startIOProc, 0);
        start.u32(device).u32(serverID);
        if (call(start).status != 0) {
            proc->stopped.store(true, std::memory_order_seq_cst);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Property kinds

WireValue::Kind AudioHardwareClient::customKind(AudioObjectID object, AudioObjectPropertySelector selector,
                                                bool qualifier) {
    AudioObjectPropertyAddress address{kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    std::vector<AudioServerPlugInCustomPropertyInfo> infos(64);
    std::uint32_t size = static_cast<std::uint32_t>(infos.size() * sizeof(AudioServerPlugInCustomPropertyInfo));
    if (getPropertyData(object, &address, 0, nullptr, &size, infos.data()) != 0) {
        return WireValue::Kind::bytes;
    }
    infos.resize(size / sizeof(AudioServerPlugInCustomPropertyInfo));
    for (const auto& info : infos) {
        if (info.mSelector == selector) {
            const std::uint32_t type = qualifier ? info.mQualifierDataType : info.mPropertyDataType;
            return type == kAudioServerPlugInCustomPropertyDataTypeCFString ||
                           type == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList
                       ? WireValue::Kind::text
                       : WireValue::Kind::bytes;
        }
    }
    return WireValue::Kind::bytes;
}

WireValue::Kind AudioHardwareClient::valueKind(AudioObjectID object, AudioObjectPropertySelector selector) {
    if (isStandardSelector(selector) || selector == kAudioObjectPropertySelectorWildcard) {
        return standardValueKind(selector);
    }
    return customKind(object, selector, false);
}

WireValue::Kind AudioHardwareClient::qualifierKind(AudioObjectID object, AudioObjectPropertySelector selector) {
    if (isStandardSelector(selector) || selector == kAudioObjectPropertySelectorWildcard) {
        return standardQualifierKind(selector);
    }
    return customKind(object, selector, true);
}

namespace {

// A qualifier as it crosses the socket. A text qualifier is a JVStringRef in the caller's memory.
std::optional<WireValue> marshalQualifier(WireValue::Kind kind, std::uint32_t size, const void* data) {
    if (data == nullptr || size == 0) {
        return WireValue{};
    }
    if (kind == WireValue::Kind::text) {
        if (size != sizeof(JVStringRef)) {
            return std::nullopt;
        }
        JVStringRef s = nullptr;
        std::memcpy(&s, data, sizeof s);
        if (s == nullptr) {
            return std::nullopt;
        }
        return WireValue::ofText(std::string_view(s->utf8, s->byteCount));
    }
    return WireValue::ofBytes(data, size);
}

// Everything after the status in a reply, framed so that a MessageReader can read it.
MessageReader bodyReader(std::string& framed, const std::string& body) {
    framed.assign(8, '\0');
    framed += body;
    return MessageReader(framed);
}

// The id of the object a create call made; a reply without one is the server's fault.
OSStatus createdObject(OSStatus status, const std::string& body, AudioObjectID* outID) {
    if (status != 0) {
        return status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, body);
    const AudioObjectID id = r.u32();
    if (!r.ok() || id == 0) {
        return kAudioHardwareUnspecifiedError;
    }
    *outID = id;
    return 0;
}

} // namespace

bool AudioHardwareClient::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (address == nullptr) {
        return false;
    }
    MessageWriter m(MessageType::hasProperty, 0);
    m.u32(object).address(*address);
    Reply reply = call(m);
    if (reply.status != 0) {
        return false;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    return r.u8() != 0 && r.ok();
}

OSStatus AudioHardwareClient::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                 std::uint8_t* outIsSettable) {
    if (address == nullptr || outIsSettable == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    MessageWriter m(MessageType::isSettable, 0);
    m.u32(object).address(*address);
    Reply reply = call(m);
    if (reply.status != 0) {
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    std::uint8_t v = r.u8();
    if (!r.ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    *outIsSettable = v;
    return 0;
}

OSStatus AudioHardwareClient::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  std::uint32_t qualifierSize, const void* qualifier,
                                                  std::uint32_t* outSize) {
    if (address == nullptr || outSize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, address->mSelector) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    MessageWriter m(MessageType::getSize, 0);
    m.u32(object).address(*address).value(*q);
    Reply reply = call(m);
    if (reply.status != 0) {
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    std::uint32_t size = r.u32();
    if (!r.ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    *outSize = size;
    return 0;
}

OSStatus AudioHardwareClient::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t* ioDataSize, void* outData) {
    if (address == nullptr || ioDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, address->mSelector) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    MessageWriter m(MessageType::getData, 0);
    m.u32(object).address(*address).value(*q).u32(*ioDataSize);
    Reply reply = call(m);
    if (reply.status != 0) {
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    WireValue value = r.value();
    if (!r.ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    // The reply must be of the kind the property has; the buffer is the caller's, typed by our table.
    const bool standardText = standardValueKind(address->mSelector) == WireValue::Kind::text;
    const bool text = standardText || (value.kind == WireValue::Kind::text && !isStandardSelector(address->mSelector) &&
                                       customKind(object, address->mSelector, false) == WireValue::Kind::text);
    if (value.kind != (text ? WireValue::Kind::text : WireValue::Kind::bytes)) {
        return kAudioHardwareUnspecifiedError;
    }
    if (text) {
        if (*ioDataSize < sizeof(JVStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        JVStringRef s = jv_string_create(value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()));
        std::memcpy(outData, &s, sizeof s);
        *ioDataSize = sizeof s;
        return 0;
    }
    if (value.bytes.size() > *ioDataSize) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(outData, value.bytes.data(), value.bytes.size());
    *ioDataSize = static_cast<std::uint32_t>(value.bytes.size());
    return 0;
}

OSStatus AudioHardwareClient::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t dataSize, const void* data) {
    if (address == nullptr || (data == nullptr && dataSize > 0)) {
        return kAudioHardwareIllegalOperationError;
    }
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, address->mSelector) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    WireValue value = WireValue::ofBytes(data, dataSize);
    if (valueKind(object, address->mSelector) == WireValue::Kind::text) {
        if (dataSize != sizeof(JVStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        JVStringRef s = nullptr;
        std::memcpy(&s, data, sizeof s);
        if (s == nullptr) {
            return kAudioHardwareIllegalOperationError;
        }
        value = WireValue::ofText(std::string_view(s->utf8, s->byteCount));
    }
    MessageWriter m(MessageType::setData, 0);
    m.u32(object).address(*address).value(*q).value(value);
    return call(m).status;
}

// ---------------------------------------------------------------------------------------------------
// Listeners

OSStatus AudioHardwareClient::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  std::optional<asio::any_io_executor> queue,
                                                  AudioObjectPropertyListenerRef listener) {
    if (address == nullptr || listener == nullptr || !*listener) {
        return kAudioHardwareIllegalOperationError;
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = std::none_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.object == object && sameAddress(r.address, *address);
        });
    }
    if (first) {
        MessageWriter m(MessageType::addListener, 0);
        m.u32(object).address(*address);
        OSStatus status = call(m).status;
        if (status != 0) {
            return status;
        }
    }
    std::lock_guard lock(mutex_);
    registrations_.push_back(Registration{object, *address, std::move(queue), std::move(listener),
                                          std::make_shared<std::atomic<bool>>(true)});
    return 0;
}

OSStatus AudioHardwareClient::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                     const AudioObjectPropertyListenerRef& listener) {
    if (address == nullptr || listener == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.object == object && sameAddress(r.address, *address) && r.listener == listener;
        });
        if (it == registrations_.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        it->alive->store(false, std::memory_order_release);
        registrations_.erase(it);
        last = std::none_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.object == object && sameAddress(r.address, *address);
        });
    }
    if (last) {
        MessageWriter m(MessageType::removeListener, 0);
        m.u32(object).address(*address);
        (void)call(m); // the local registration is gone either way
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// IO procs

OSStatus AudioHardwareClient::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                             AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard plock(procMutex_);
    // The UID finds the device again after a restart of the server.
    std::string uid;
    {
        AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        JVStringRef text = nullptr;
        std::uint32_t size = sizeof text;
        OSStatus status = getPropertyData(device, &a, 0, nullptr, &size, &text);
        if (status != 0) {
            return status;
        }
        if (text != nullptr) {
            uid.assign(text->utf8, text->byteCount);
            jv_string_release(text);
        }
    }
    MessageWriter m(MessageType::createIOProc, 0);
    m.u32(device);
    Reply reply = call(m);
    if (reply.status != 0) {
        if (reply.fd >= 0) {
            ::close(reply.fd);
        }
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    std::uint32_t serverID = r.u32();
    // Map only a sealed memfd of exactly the layout's size that the server initialised.
    void* shared = r.ok() ? mapSharedIO(reply.fd) : nullptr;
    if (reply.fd >= 0) {
        ::close(reply.fd);
    }
    if (shared == nullptr) {
        if (r.ok()) {
            MessageWriter d(MessageType::destroyIOProc, 0);
            d.u32(device).u32(serverID);
            (void)call(d);
        }
        return kAudioHardwareUnspecifiedError;
    }
    auto* record = new JVIOProcRecord;
    record->device = device;
    record->deviceUID = uid;
    record->serverID = serverID;
    record->proc = proc;
    record->clientData = clientData;
    record->shared = shared;
    {
        std::lock_guard lock(mutex_);
        record->generation = generation_;
    }
    startProcThread(record);
    {
        std::lock_guard lock(mutex_);
        procs_.insert(record);
    }
    *outProcID = record;
    return 0;
}

OSStatus AudioHardwareClient::startIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID) || procID->device != device) {
            return kAudioHardwareBadObjectError;
        }
    }
    if (procID->gone) {
        return kAudioHardwareBadObjectError;
    }
    if (!procCurrent(procID)) {
        return procID->gone ? kAudioHardwareBadObjectError : kAudioHardwareServerUnavailableError;
    }
    procID->stopped.store(false, std::memory_order_seq_cst);
    MessageWriter m(MessageType::startIOProc, 0);
    m.u32(device).u32(procID->serverID);
    OSStatus status = call(m).status;
    if (status != 0) {
        procID->stopped.store(true, std::memory_order_seq_cst);
    } else {
        procID->wantStarted = true;
    }
    return status;
}

OSStatus AudioHardwareClient::stopIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID) || procID->device != device) {
            return kAudioHardwareBadObjectError;
        }
    }
    procID->wantStarted = false;
    OSStatus status = 0;
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = !procID->gone && procID->generation == generation_ && fd_ >= 0;
    }
    if (current) {
        MessageWriter m(MessageType::stopIOProc, 0);
        m.u32(device).u32(procID->serverID);
        status = call(m).status;
    }
    procID->stopped.store(true, std::memory_order_seq_cst);
    if (std::this_thread::get_id() != procID->threadID) {
        while (procID->inCallback.load(std::memory_order_seq_cst)) {
            std::this_thread::yield();
        }
    }
    return status == kAudioHardwareServerUnavailableError ? 0 : status;
}

OSStatus AudioHardwareClient::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID) || procID->device != device) {
            return kAudioHardwareBadObjectError;
        }
    }
    if (std::this_thread::get_id() == procID->threadID) {
        return kAudioHardwareIllegalOperationError;
    }
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = !procID->gone && procID->generation == generation_ && fd_ >= 0;
    }
    // A proc of an earlier server connection exists nowhere but here: it goes without asking.
    if (current) {
        MessageWriter m(MessageType::destroyIOProc, 0);
        m.u32(device).u32(procID->serverID);
        OSStatus status = call(m).status;
        if (status != 0 && status != kAudioHardwareServerUnavailableError && status != kAudioHardwareBadObjectError) {
            return status;
        }
    }
    {
        std::lock_guard lock(mutex_);
        procs_.erase(procID);
    }
    freeProc(procID);
    return 0;
}

std::uint32_t AudioHardwareClient::missedCycles(AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID)) {
            return 0;
        }
    }
    return procID->missedBefore + sharedIOHeader(procID->shared)->missedCycles.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------
// Taps and aggregates

AudioTapDescription tapOfAllProcesses(const std::string& deviceUID, std::uint32_t stream) {
    AudioTapDescription t;
    t.uuid = UUID::random().uuidString();
    t.deviceUID = deviceUID;
    t.stream = stream;
    t.exclusive = true;
    t.isPrivate = true;
    t.mute = AudioTapDescription::MuteBehavior::unmuted;
    return t;
}

OSStatus AudioHardwareClient::createProcessTap(const AudioTapDescription& description, AudioObjectID* outTapID) {
    if (outTapID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    AudioTapDescription sent = description;
    if (sent.uuid.empty()) {
        sent.uuid = UUID::random().uuidString();
    }
    MessageWriter m(MessageType::createTap, 0);
    m.tap(sent);
    Reply reply = call(m);
    return createdObject(reply.status, reply.body, outTapID);
}

OSStatus AudioHardwareClient::destroyProcessTap(AudioObjectID tap) {
    MessageWriter m(MessageType::destroyTap, 0);
    m.u32(tap);
    return call(m).status;
}

OSStatus AudioHardwareClient::createAggregateDevice(const AudioAggregateDeviceDescription& description,
                                                    AudioObjectID* outDeviceID) {
    if (outDeviceID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    MessageWriter m(MessageType::createAggregate, 0);
    m.aggregate(description);
    Reply reply = call(m);
    return createdObject(reply.status, reply.body, outDeviceID);
}

OSStatus AudioHardwareClient::destroyAggregateDevice(AudioObjectID device) {
    // Procs on the aggregate end with it; their records stay until the caller destroys them.
    MessageWriter m(MessageType::destroyAggregate, 0);
    m.u32(device);
    return call(m).status;
}

// ---------------------------------------------------------------------------------------------------

OSStatus AudioHardwareClient::injectFault(const Fault& fault) {
    MessageWriter m(MessageType::injectFault, 0);
    m.fault(fault);
    return call(m).status;
}

OSStatus AudioHardwareClient::clearFaults() {
    MessageWriter m(MessageType::clearFaults, 0);
    return call(m).status;
}

bool AudioHardwareClient::isTextProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    return address != nullptr && valueKind(object, address->mSelector) == WireValue::Kind::text;
}

AudioObjectID AudioHardwareClient::deviceForUID(const std::string& uid) {
    JVStringRef s = jv_string_create(uid.data(), static_cast<std::uint32_t>(uid.size()));
    AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    OSStatus status = getPropertyData(kAudioObjectSystemObject, &address, sizeof s, &s, &size, &device);
    jv_string_release(s);
    return status == 0 ? device : 0;
}

} // namespace jorvale::platform
