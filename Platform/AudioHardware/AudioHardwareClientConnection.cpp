// The audio hardware client's connection: connecting (and starting the server program when nothing
// listens), one call and its reply, the reader thread of a connection, and the supervisor that makes the
// connection again after it broke. Threads: call, ensureConnectedLocked, connectOnce and
// startServerProcess run on the caller's thread (or the supervisor's, in a recovery); readerLoop on the
// connection's reader thread; supervisorLoop and recover on the supervisor thread.

#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClientValues.h"

extern char** environ;

using namespace jorvale::platform::audioserver;

namespace jorvale::platform {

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
    std::vector<audioclient::ListenedProperty> registered;
    for (const auto& r : registrations_) {
        registered.emplace_back(r.object, r.address);
    }
    for (const auto& [object, address] : audioclient::distinctProperties(registered)) {
        MessageWriter m(MessageType::addListener, nextRequestID());
        m.u32(object).address(address);
        sendPacket(fd_, m.data()); // its reply finds no waiter and is dropped
    }
    reader_ = std::thread([this, fd, gen = generation_] { readerLoop(fd, gen); });
    return true;
}

AudioHardwareClient::Reply AudioHardwareClient::call(const MessageWriter& request) {
    std::unique_lock lock(mutex_);
    if (!ensureConnectedLocked(lock)) {
        return Reply{kAudioHardwareServerUnavailableError, {}, -1};
    }
    // Re-stamp the request with a fresh id.
    std::string data = request.data();
    std::uint32_t id = nextRequestID();
    audioclient::stampRequestID(data, id);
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

} // namespace jorvale::platform
