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

#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/Locations.h"

extern char** environ;

using namespace jorvale::platform::audioserver;

// The client's record of one IO proc. Lives from create until a destroy the server accepted.
struct JVIOProcRecord {
    AudioObjectID device = 0;
    std::uint32_t serverID = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    void* shared = nullptr;
    std::thread thread;
    std::atomic<bool> exit{false};
    std::atomic<bool> stopped{true};
    std::atomic<bool> inCallback{false};
    std::thread::id threadID;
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

bool sendPacket(int fd, const std::string& data) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(data.size());
}

void raiseThreadPriority() {
    sched_param param{};
    param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 10);
    // Without the right to real-time scheduling the thread keeps its normal priority.
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void runCycle(JVIOProcRecord* record, std::uint32_t seq) {
    SharedIOHeader* header = sharedIOHeader(record->shared);
    const std::uint32_t slotIndex = seq % kSlotCount;
    const SharedIOSlot& slot = header->slots[slotIndex];
    if (slot.seq != seq) {
        return; // a cycle that was never posted to this proc (it started later)
    }
    const std::uint32_t frames = std::min(slot.frames, kMaxFrames);
    const std::uint32_t inCh = std::min(slot.inputChannels, kMaxChannels);
    const std::uint32_t outCh = std::min(slot.outputChannels, kMaxChannels);
    AudioBufferList input{};
    AudioBufferList output{};
    AudioBufferList empty{};
    input.mNumberBuffers = inCh > 0 ? 1 : 0;
    input.mBuffers[0] = AudioBuffer{inCh, frames * inCh * 4, sharedIOInput(record->shared, slotIndex)};
    output.mNumberBuffers = outCh > 0 ? 1 : 0;
    output.mBuffers[0] = AudioBuffer{outCh, frames * outCh * 4, sharedIOOutput(record->shared, slotIndex)};
    AudioTimeStamp now = slot.now;
    AudioTimeStamp inTime = slot.inputTime;
    AudioTimeStamp outTime = slot.outputTime;
    record->inCallback.store(true, std::memory_order_seq_cst);
    if (!record->stopped.load(std::memory_order_seq_cst)) {
        record->proc(record->device, &now, inCh > 0 ? &input : &empty, &inTime, &output, &outTime,
                     record->clientData);
    }
    record->inCallback.store(false, std::memory_order_seq_cst);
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
}

AudioHardwareClient::~AudioHardwareClient() {
    std::vector<AudioDeviceIOProcID> procs;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        procs.assign(procs_.begin(), procs_.end());
    }
    for (AudioDeviceIOProcID id : procs) {
        if (destroyIOProcID(id->device, id) != 0) {
            std::lock_guard lock(mutex_);
            procs_.erase(id);
            id->exit = true;
            futexWakeAll(&sharedIOHeader(id->shared)->cycleSeq);
            id->thread.join();
            munmap(id->shared, kSharedIOBytes);
            delete id;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        dropProcsLocked();
    }
    if (reader_.joinable()) {
        reader_.join();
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
    pid_t pid = 0;
    if (posix_spawn(&pid, options_.serverExecutable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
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
        if (fd_ >= 0) { // another thread connected meanwhile
            if (fd >= 0) {
                ::close(fd);
            }
            return true;
        }
    }
    if (fd < 0) {
        return false;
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
    replies_.wait(lock, [&] { return pending->done || generation_ != generation || fd_ < 0; });
    pending_.erase(id);
    if (!pending->done) {
        return Reply{kAudioHardwareServerUnavailableError, {}, -1};
    }
    return std::move(pending->reply);
}

void AudioHardwareClient::readerLoop(int fd, std::uint64_t generation) {
    std::string buffer(kMaxMessageBytes, '\0');
    for (;;) {
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        int passed = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
            }
        }
        MessageReader reader(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!reader.ok()) {
            if (passed >= 0) {
                ::close(passed);
            }
            continue;
        }
        if (reader.type() == MessageType::propertiesChanged) {
            handleNotification(reader);
            if (passed >= 0) {
                ::close(passed);
            }
            continue;
        }
        if (reader.type() != MessageType::reply) {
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
        if (it != pending_.end() && generation == generation_) {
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
    }
    replies_.notify_all();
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
        auto task = [listener = r.listener, alive = r.alive, object, matched = std::move(matched)] {
            if (alive->load(std::memory_order_acquire)) {
                (*listener)(object, static_cast<std::uint32_t>(matched.size()), matched.data());
            }
        };
        if (r.queue) {
            asio::post(*r.queue, std::move(task));
        } else {
            {
                std::lock_guard nlock(notifyMutex_);
                notifyQueue_.push_back(std::move(task));
            }
            notifyWake_.notify_one();
        }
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

WireValue::Kind AudioHardwareClient::qualifierKind(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice ||
        address.mSelector == kAudioPlugInPropertyTranslateUIDToBox) {
        return WireValue::Kind::text;
    }
    MessageWriter m(MessageType::propertyInfo, 0);
    m.u32(object).address(address);
    Reply reply = call(m);
    if (reply.status != 0) {
        return WireValue::Kind::bytes;
    }
    std::string framed(8, '\0');
    framed += reply.body;
    MessageReader r(framed);
    r.u8();
    r.u8();
    r.u8();
    auto q = static_cast<WireValue::Kind>(r.u8());
    return r.ok() && q == WireValue::Kind::text ? WireValue::Kind::text : WireValue::Kind::bytes;
}

std::optional<WireValue::Kind> AudioHardwareClient::valueKind(AudioObjectID object,
                                                              const AudioObjectPropertyAddress& address) {
    MessageWriter m(MessageType::propertyInfo, 0);
    m.u32(object).address(address);
    Reply reply = call(m);
    if (reply.status != 0) {
        return std::nullopt;
    }
    std::string framed(8, '\0');
    framed += reply.body;
    MessageReader r(framed);
    r.u8(); // has
    r.u8(); // settable
    auto v = static_cast<WireValue::Kind>(r.u8());
    if (!r.ok()) {
        return std::nullopt;
    }
    return v;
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
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, *address) : WireValue::Kind::bytes,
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
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, *address) : WireValue::Kind::bytes,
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
    if (value.kind == WireValue::Kind::text) {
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
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, *address) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    WireValue value = WireValue::ofBytes(data, dataSize);
    if (dataSize == sizeof(JVStringRef)) {
        auto kind = valueKind(object, *address);
        if (kind && *kind == WireValue::Kind::text) {
            JVStringRef s = nullptr;
            std::memcpy(&s, data, sizeof s);
            if (s == nullptr) {
                return kAudioHardwareIllegalOperationError;
            }
            value = WireValue::ofText(std::string_view(s->utf8, s->byteCount));
        }
    }
    MessageWriter m(MessageType::setData, 0);
    m.u32(object).address(*address).value(*q).value(value);
    return call(m).status;
}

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

OSStatus AudioHardwareClient::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                             AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) {
        return kAudioHardwareIllegalOperationError;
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
    if (!r.ok() || reply.fd < 0) {
        if (reply.fd >= 0) {
            ::close(reply.fd);
        }
        return kAudioHardwareUnspecifiedError;
    }
    // Map only memory whose size can no longer change under us.
    int seals = ::fcntl(reply.fd, F_GET_SEALS);
    const int required = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    void* shared = MAP_FAILED;
    if (seals >= 0 && (seals & required) == required) {
        shared = ::mmap(nullptr, kSharedIOBytes, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fd, 0);
    }
    ::close(reply.fd);
    if (shared == MAP_FAILED || sharedIOHeader(shared)->magic != kSharedIOMagic) {
        if (shared != MAP_FAILED) {
            ::munmap(shared, kSharedIOBytes);
        }
        MessageWriter d(MessageType::destroyIOProc, 0);
        d.u32(device).u32(serverID);
        (void)call(d);
        return kAudioHardwareUnspecifiedError;
    }
    auto* record = new JVIOProcRecord;
    record->device = device;
    record->serverID = serverID;
    record->proc = proc;
    record->clientData = clientData;
    record->shared = shared;
    record->thread = std::thread(ioThreadMain, record);
    record->threadID = record->thread.get_id();
    {
        std::lock_guard lock(mutex_);
        procs_.insert(record);
    }
    *outProcID = record;
    return 0;
}

OSStatus AudioHardwareClient::startIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID) || procID->device != device) {
            return kAudioHardwareBadObjectError;
        }
    }
    procID->stopped.store(false, std::memory_order_seq_cst);
    MessageWriter m(MessageType::startIOProc, 0);
    m.u32(device).u32(procID->serverID);
    OSStatus status = call(m).status;
    if (status != 0) {
        procID->stopped.store(true, std::memory_order_seq_cst);
    }
    return status;
}

OSStatus AudioHardwareClient::stopIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID) || procID->device != device) {
            return kAudioHardwareBadObjectError;
        }
    }
    MessageWriter m(MessageType::stopIOProc, 0);
    m.u32(device).u32(procID->serverID);
    OSStatus status = call(m).status;
    procID->stopped.store(true, std::memory_order_seq_cst);
    if (std::this_thread::get_id() != procID->threadID) {
        while (procID->inCallback.load(std::memory_order_seq_cst)) {
            std::this_thread::yield();
        }
    }
    return status == kAudioHardwareServerUnavailableError ? 0 : status;
}

OSStatus AudioHardwareClient::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID) || procID->device != device) {
            return kAudioHardwareBadObjectError;
        }
    }
    if (std::this_thread::get_id() == procID->threadID) {
        return kAudioHardwareIllegalOperationError;
    }
    MessageWriter m(MessageType::destroyIOProc, 0);
    m.u32(device).u32(procID->serverID);
    OSStatus status = call(m).status;
    if (status != 0 && status != kAudioHardwareServerUnavailableError) {
        return status;
    }
    {
        std::lock_guard lock(mutex_);
        procs_.erase(procID);
    }
    procID->stopped.store(true, std::memory_order_seq_cst);
    procID->exit.store(true, std::memory_order_release);
    futexWakeAll(&sharedIOHeader(procID->shared)->cycleSeq);
    procID->thread.join();
    ::munmap(procID->shared, kSharedIOBytes);
    delete procID;
    return 0;
}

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
    if (address == nullptr) {
        return false;
    }
    auto kind = valueKind(object, *address);
    return kind && *kind == WireValue::Kind::text;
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
