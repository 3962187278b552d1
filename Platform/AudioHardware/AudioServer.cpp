/*
 * Runs the audio server's Unix socket front end: one control thread waits in epoll and turns
 * client packets into replies. start() takes the lock, opens the socket, loads state and plug-ins,
 * then launches the thread; stop() undoes this in an order that lets a successor take over. A
 * packet goes from readClient() through handle() to serve(), and its answer leaves through
 * reply(), queued when the client's socket is full. While the thread runs, the client table
 * belongs to it, so work from elsewhere has to be handed over with post(), which wakes the loop
 * through an eventfd.
 */
#include "Platform/AudioHardware/AudioServerImpl.h"

namespace jorvale::platform {

using namespace audioserver;

// ---------------------------------------------------------------------------------------------------
// Start and stop

namespace {

// Whether a server answers connections on the socket path.
bool socketAccepts(const std::string& path) {
    // The address is zeroed and the path copied without its terminator, so the path must be
    // shorter than sun_path; start() checks that before it asks for the lock.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool accepts = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return accepts;
}

} // namespace

// The lock beside the socket ("<socket>.lock"), held for the server's life; -1 when another server
// serves the socket. A holder that no longer accepts connections is a server going away: wait for it
// (up to kLockTakeOverMS) rather than leave its clients without a server. The lock file is removed by
// the server that leaves, so a lock is ours only while the path still names the file we locked.
int AudioServer::Impl::takeServerLock(const std::string& socketPath) {
    const std::string lockPath = socketPath + ".lock";
    // Monotonic time, so a change of the wall clock neither cuts the wait short nor stretches it.
    const std::uint64_t deadline = monotonicMS() + kLockTakeOverMS;
    bool said = false;
    for (;;) {
        // Close-on-exec matters here: an flock belongs to the open file description, so a child
        // program that inherited the descriptor would keep the lock after this server is gone.
        // O_NOFOLLOW makes the open fail if the name is a symbolic link.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat locked {};
            struct stat named {};
            // Device and inode together identify a file. Say B opens the lock file while A holds
            // it, A unlinks it and closes, and C creates a new one: B's flock then succeeds on a
            // file without a name while C can lock the new one. Comparing the two stats makes B
            // start over instead of serving beside C.
            if (::fstat(fd, &locked) == 0 && ::stat(lockPath.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
                locked.st_ino == named.st_ino) {
                return fd;
            }
            ::close(fd); // the leaving server removed that file meanwhile: lock the one there now
            continue;
        }
        ::close(fd);
        // A holder that answers is a running server, so give up at once. One that does not is
        // tried again every 10 ms until it lets go or the deadline passes.
        if (socketAccepts(socketPath) || monotonicMS() >= deadline) {
            return -1;
        }
        if (!said) {
            said = true;
            serverLog().info("waiting for the server that is leaving " + socketPath);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Does nothing on a server already started. Failures of the checks, lock, socket and epoll setup
// below are thrown as AudioServerError. The control thread comes last, so everything it uses
// exists before it runs.
void AudioServer::Impl::start() {
    if (started_) {
        return;
    }
    if (config.socketPath.empty()) {
        throw AudioServerError("audio server: no socket path");
    }
    sockaddr_un addr{};
    const std::string path = config.socketPath.string();
    // Equal length is refused too, because the terminating zero needs a byte: with Linux's
    // 108-byte sun_path the longest path accepted is 107 bytes.
    if (path.size() >= sizeof addr.sun_path) {
        throw AudioServerError("audio server: socket path too long: " + path);
    }
    try {
        FileIO::createPrivateDirectory(config.socketPath.parent_path());
    } catch (const std::exception& e) {
        throw AudioServerError(std::string("audio server: ") + e.what());
    }
    // The lock comes before the socket file is touched. Without it, the unlink below could take
    // the path away from a server that is still answering on it.
    lockFD_ = takeServerLock(path);
    if (lockFD_ < 0) {
        throw AudioServerError("audio server: another server serves " + path);
    }
    // Holding the lock, any socket file left there belongs to a server that is gone.
    ::unlink(path.c_str());
    listenFD_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // bind() creates the socket file, but connections are refused until listen(), so the mode is
    // already 0600 when the first client can get in.
    if (listenFD_ < 0 || ::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFD_, 64) != 0) {
        // Saved first, since the closes and unlinks in stop() may overwrite errno before the
        // message is built.
        int error = errno;
        stop();
        throw AudioServerError("audio server: cannot listen on " + path + ": " + std::strerror(error));
    }
    // Non-blocking, so that drainEvents() can read the counter at zero without hanging the control
    // thread.
    eventFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFD_;
    bool ready = eventFD_ >= 0 && epollFD_ >= 0 && ::epoll_ctl(epollFD_, EPOLL_CTL_ADD, listenFD_, &ev) == 0;
    ev.data.fd = eventFD_;
    ready = ready && ::epoll_ctl(epollFD_, EPOLL_CTL_ADD, eventFD_, &ev) == 0;
    if (!ready) {
        int error = errno;
        stop();
        throw AudioServerError(std::string("audio server: cannot wait for events: ") + std::strerror(error));
    }

    // These run on the caller's thread while no control thread exists, so they need no hand-over.
    // Clients may connect already; they wait in the listen backlog until run() accepts them.
    loadState();
    loadPlugIns();
    restoreDefaults();
    started_ = true;
    // Reset before the thread starts: after an earlier stop() the flag is still true, and run()
    // would return at once.
    exit_ = false;
    thread_ = std::thread([this] { run(); });
    serverLog().info("serving " + path);
}

// Can be called again, and after a start() that failed halfway: each descriptor is tested against
// -1 and reset once closed. It must not be called on the control thread, and so not from
// config.leaving, because it joins that thread.
void AudioServer::Impl::stop() {
    // Stop accepting before we stop answering: a client that connects from here on finds no server
    // (and starts the next one, which waits for our lock) instead of a connection nobody serves. The
    // control thread owns the listening socket, so it closes it, and ends right after.
    auto stopAccepting = [this] {
        if (listenFD_ >= 0) {
            ::close(listenFD_);
            listenFD_ = -1;
            ::unlink(config.socketPath.c_str());
        }
    };
    if (thread_.joinable()) {
        // Runs on the control thread, between two client requests and not in the middle of one.
        // config.leaving is called once the socket no longer accepts and before the loop ends.
        post([this, stopAccepting] {
            stopAccepting();
            if (config.leaving) {
                config.leaving();
            }
            exit_ = true;
        });
        thread_.join();
    }
    // Finds nothing to do after an orderly end. It closes the socket when start() failed before
    // there was a thread, or when run() ended on an epoll error without reaching the posted
    // function.
    stopAccepting();
    // Nothing answers any more: every client hears so at once rather than after its call timeout.
    for (auto& [fd, c] : clients_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    // Device I/O ends before the shared memory of the procs is unmapped below, and each plug-in
    // gets its StopIO while it is still loaded. The count of sanitised samples is taken from the
    // I/O object before that is destroyed.
    for (auto& [id, d] : devices_) {
        if (d.io) {
            d.io->stop();
            d.sanitisedBefore += d.io->sanitisedSamples();
            d.io.reset();
        }
        if (d.plugInStarted) {
            d.plugIn->calls().StopIO(d.plugIn->driver(), d.local, 0);
            d.plugInStarted = false;
        }
    }
    for (auto& [id, p] : procs_) {
        // The flag lives in the shared mapping, so it has to be set before unmapping; a client
        // that still has the memory mapped can then see that the server is stopping.
        sharedIOHeader(p.io->shared)->stopping.store(1);
        unmapSharedIO(p.io->shared);
        ::close(p.memfd);
    }
    procs_.clear();
    taps_.clear();
    for (auto& [fd, c] : clients_) {
        for (auto& o : c.outgoing) {
            if (o.passFD >= 0) {
                ::close(o.passFD);
            }
        }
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
    // Unlinked while still locked, then closed. The other way round, a waiting server could lock
    // the file and find it valid just before this unlink removes it, and a third server could then
    // lock a fresh file.
    if (lockFD_ >= 0) {
        ::unlink((config.socketPath.string() + ".lock").c_str());
        ::close(lockFD_);
        lockFD_ = -1;
    }
    // Devices hold references to their plug-ins, so they go before the plug-ins do.
    devices_.clear();
    objects_.clear();
    byLocal_.clear();
    // After this no plug-in can reach the server: PlugInHost cuts its host callbacks off when destroyed.
    plugIns_.clear();
    {
        // The control thread is gone, but other threads may still be in post(), so the queue keeps
        // needing its lock.
        std::lock_guard lock(eventMutex_);
        events_.clear();
    }
    pending_.clear();
    faults_.clear();
    stopStateWriter();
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
    // The counter only refuses a wake-up when it is about to overflow, and then one is pending anyway.
    if (::write(eventFD_, &one, sizeof one) != static_cast<ssize_t>(sizeof one) && errno != EAGAIN) {
        serverLog().error(std::string("cannot wake the control thread: ") + std::strerror(errno));
    }
}

// The counter is read before the queue is emptied. A function posted after the read raises the
// counter again and wakes the loop once more; reading it last could swallow the wake-up of a
// function that nobody has run yet.
void AudioServer::Impl::drainEvents() {
    std::uint64_t count = 0;
    if (::read(eventFD_, &count, sizeof count) < 0 && errno != EAGAIN) {
        serverLog().error(std::string("cannot read the wake-up counter: ") + std::strerror(errno));
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(eventMutex_);
            if (events_.empty()) {
                return;
            }
            // Moved out and run without the mutex, so a posted function may itself call post().
            // The loop goes on until the queue is empty, which includes functions added meanwhile.
            fn = std::move(events_.front());
            events_.pop_front();
        }
        fn();
    }
}

void AudioServer::Impl::run() {
    epoll_event events[32];
    while (!exit_.load()) {
        // The earliest moment at which something must happen without a client asking: a pending
        // change falling due, or the end of a pause in accepting.
        std::uint64_t due = UINT64_MAX;
        for (const auto& change : pending_) {
            due = std::min(due, change.dueMS);
        }
        if (acceptPaused_) {
            due = std::min(due, acceptResumeMS_);
        }
        int timeout = -1;
        if (due != UINT64_MAX) {
            const std::uint64_t now = monotonicMS();
            // With nothing due the wait is endless (-1), and something overdue gives 0. A change
            // due in 250 ms gives 250; one due in five minutes gives 60000, after which the loop
            // finds nothing ready and works out the rest again. The cap also keeps the value
            // within an int.
            timeout = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, 60'000));
        }
        int n = ::epoll_wait(epollFD_, events, 32, timeout);
        if (n < 0 && errno != EINTR) {
            serverLog().error(std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFD_) {
                acceptClient();
            } else if (fd == eventFD_) {
                drainEvents();
            } else {
                // Writing comes first, since it may take a client out of its read pause. Both
                // halves look the client up again by descriptor, because an earlier event of the
                // same batch may have dropped it.
                if ((events[i].events & EPOLLOUT) != 0) {
                    if (auto it = clients_.find(fd); it != clients_.end()) {
                        flushClient(it->second);
                    }
                }
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                    readClient(fd);
                }
            }
        }
        // The listening socket left the epoll set when accepting paused, so it must be added
        // again. If that fails, the pause is extended rather than given up, or no client would
        // ever be accepted again.
        if (acceptPaused_ && monotonicMS() >= acceptResumeMS_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = listenFD_;
            if (::epoll_ctl(epollFD_, EPOLL_CTL_ADD, listenFD_, &ev) == 0) {
                acceptPaused_ = false;
            } else {
                acceptResumeMS_ = monotonicMS() + kAcceptBackoffMS;
            }
        }
        runDueChanges();
    }
}

void AudioServer::Impl::acceptClient() {
    // Takes every waiting connection until accept4() reports that none is left. A connection that
    // broke off while queued is skipped and the next one tried.
    for (;;) {
        int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection stays queued: stop watching the socket for a while instead of
                // being woken for it again at once.
                serverLog().error(std::string("cannot accept a client, retrying in 100 ms: ") + std::strerror(errno));
                if (::epoll_ctl(epollFD_, EPOLL_CTL_DEL, listenFD_, nullptr) == 0) {
                    acceptPaused_ = true;
                    acceptResumeMS_ = monotonicMS() + kAcceptBackoffMS;
                }
            }
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // A peer whose credentials cannot be read is turned away just like one with a different
        // user id.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            serverLog().error("refused a client of another user");
            ::close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epollFD_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            serverLog().error(std::string("cannot watch a client: ") + std::strerror(errno));
            ::close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        c.pid = cred.pid;
        clients_[fd] = std::move(c);
    }
}

void AudioServer::Impl::readClient(int fd) {
    // One buffer serves all clients, and the reader only views it. This works because handle()
    // finishes a request before the next packet is received.
    std::string& buffer = receiveBuffer_;
    buffer.resize(kMaxMessageBytes);
    for (;;) {
        // Looked up anew for each packet: handling the previous one may have removed the client,
        // or queued so many replies that reading is paused.
        auto it = clients_.find(fd);
        if (it == clients_.end() || it->second.readPaused) {
            return;
        }
        int passed = -1;
        ssize_t n = receivePacket(fd, buffer.data(), buffer.size(), &passed, MSG_DONTWAIT);
        if (passed >= 0) {
            ::close(passed); // clients have no descriptors to hand the server
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && errno == EBADMSG) {
            continue;
        }
        // Zero is the end of the connection, and errors not dealt with above are treated the same
        // way.
        if (n <= 0) {
            dropClient(fd);
            return;
        }
        MessageReader reader(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        // A packet whose header does not read ends the connection, whereas a bad field inside a
        // readable request only earns an error reply from serve().
        if (!reader.ok()) {
            dropClient(fd);
            return;
        }
        handle(it->second, reader);
    }
}

void AudioServer::Impl::dropClient(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) {
        return;
    }
    // Collected first, so that procs_ is not being walked while destroyProc() works on it. The
    // client's own entry is erased last, because destroyProc() is given a reference to it.
    std::vector<std::pair<std::uint32_t, AudioObjectID>> owned;
    for (auto& [id, p] : procs_) {
        if (p.clientFD == fd) {
            owned.emplace_back(id, p.device);
        }
    }
    for (auto [id, device] : owned) {
        destroyProc(it->second, id, device, true);
    }
    dropOwnedObjects(fd);
    for (auto& o : it->second.outgoing) {
        if (o.passFD >= 0) {
            ::close(o.passFD);
        }
    }
    if (::epoll_ctl(epollFD_, EPOLL_CTL_DEL, fd, nullptr) != 0) {
        serverLog().error(std::string("cannot stop watching a client: ") + std::strerror(errno));
    }
    ::close(fd);
    clients_.erase(it);
}

// ---------------------------------------------------------------------------------------------------
// Messaging

bool AudioServer::Impl::sendNow(int fd, const std::string& data, int passFD) {
    return sendPacket(fd, data, passFD, MSG_DONTWAIT);
}

// Must follow each change of readPaused or of whether anything is queued. EPOLLOUT is asked for
// only while something waits, since a socket with room is reported writable on every wait and
// would keep the loop spinning.
void AudioServer::Impl::updateInterest(Client& client) {
    const bool wantWrite = !client.outgoing.empty() || !client.coalesced.empty();
    epoll_event ev{};
    ev.events = (client.readPaused ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
                (wantWrite ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    ev.data.fd = client.fd;
    if (::epoll_ctl(epollFD_, EPOLL_CTL_MOD, client.fd, &ev) != 0) {
        serverLog().error(std::string("cannot change what is watched of a client: ") + std::strerror(errno));
    }
    client.writeArmed = wantWrite;
}

void AudioServer::Impl::reply(Client& client, const MessageWriter& message, int passFD) {
    // Sent directly only when no earlier packet is queued, so replies keep the order of their
    // requests.
    if (client.outgoing.empty() && sendNow(client.fd, message.data(), passFD)) {
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && client.outgoing.empty()) {
        return; // the connection is going; its end is read next
    }
    Outgoing o;
    o.data = message.data();
    // The queue holds a duplicate that it closes itself, so the caller's descriptor may be closed
    // before the packet leaves.
    o.passFD = passFD >= 0 ? ::fcntl(passFD, F_DUPFD_CLOEXEC, 0) : -1;
    client.outgoing.push_back(std::move(o));
    // A client that sends requests without reading the answers is no longer read from, which
    // bounds the queue. flushClient() lifts the pause.
    if (client.outgoing.size() >= kMaxQueuedReplies) {
        client.readPaused = true;
    }
    updateInterest(client);
}

void AudioServer::Impl::replyStatus(Client& client, std::uint32_t requestID, OSStatus status) {
    MessageWriter m(MessageType::reply, requestID);
    m.i32(status);
    reply(client, m);
}

namespace {
MessageWriter notificationMessage(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) {
    // Request number 0, as this message answers no request.
    MessageWriter m(MessageType::propertiesChanged, 0);
    m.u32(object).u32(static_cast<std::uint32_t>(changed.size()));
    for (const auto& a : changed) {
        m.address(a);
    }
    return m;
}
} // namespace

void AudioServer::Impl::pushNotification(Client& client, AudioObjectID object,
                                         const std::vector<AudioObjectPropertyAddress>& changed) {
    // Anything already waiting goes first, so a notification cannot overtake a queued reply. If
    // the send fails, the change is held below; fifty changes of one property then leave as a
    // single message.
    if (client.outgoing.empty() && client.coalesced.empty() &&
        sendNow(client.fd, notificationMessage(object, changed).data(), -1)) {
        return;
    }
    // Held back: one entry per object and property, however often it changes meanwhile.
    auto& held = client.coalesced[object];
    for (const auto& a : changed) {
        bool known = std::any_of(held.begin(), held.end(), [&](const auto& h) {
            return h.mSelector == a.mSelector && h.mScope == a.mScope && h.mElement == a.mElement;
        });
        if (!known) {
            held.push_back(a);
        }
    }
    if (!client.writeArmed) {
        updateInterest(client);
    }
}

// Queued replies go out before held notifications, each until the socket is full again. A send
// that fails for another reason counts as done and its packet is discarded, as it would fail
// again; the broken connection is noticed when it is read.
void AudioServer::Impl::flushClient(Client& client) {
    while (!client.outgoing.empty()) {
        Outgoing& o = client.outgoing.front();
        if (!sendNow(client.fd, o.data, o.passFD) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (o.passFD >= 0) {
            ::close(o.passFD);
        }
        client.outgoing.pop_front();
    }
    while (client.outgoing.empty() && !client.coalesced.empty()) {
        auto it = client.coalesced.begin();
        if (!sendNow(client.fd, notificationMessage(it->first, it->second).data(), -1) &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        client.coalesced.erase(it);
    }
    // Resumes below half the limit rather than just under it, so reading does not switch off and
    // on with each packet. Were the limit 8, it would stop at 8 queued replies and resume at 3.
    if (client.readPaused && client.outgoing.size() < kMaxQueuedReplies / 2) {
        client.readPaused = false;
    }
    updateInterest(client);
}

// ---------------------------------------------------------------------------------------------------
// Requests

namespace {
bool readTarget(MessageReader& r, AudioObjectID& object, AudioObjectPropertyAddress& address) {
    object = r.u32();
    address = r.address();
    return r.ok();
}
} // namespace

void AudioServer::Impl::handle(Client& client, MessageReader& r) {
    const std::uint32_t id = r.requestID();
    MessageWriter out(MessageType::reply, id);
    // The status leads the reply and is written as success in advance. When serve() returns an
    // error, this message is thrown away with whatever fields it had and a bare status is sent
    // instead.
    out.i32(0);
    int passFD = -1;
    // Names the requesting client only while serve() runs; outside a request it is -1.
    currentClientFD_ = client.fd;
    OSStatus status = serve(client, r, out, passFD);
    currentClientFD_ = -1;
    if (!clients_.contains(client.fd)) {
        return;
    }
    if (status != 0) {
        replyStatus(client, id, status);
    } else {
        reply(client, out, passFD);
    }
}

// Reads the request's fields, checks them, acts and writes the reply's fields after the status. A
// request whose fields do not read answers kAudioHardwareIllegalOperationError and changes nothing.
OSStatus AudioServer::Impl::serve(Client& client, MessageReader& r, MessageWriter& out, int& passFD) {
    constexpr OSStatus bad = kAudioHardwareIllegalOperationError;
    AudioObjectID object = 0;
    AudioObjectPropertyAddress a{};
    switch (r.type()) {
    case MessageType::hello: {
        (void)r.u32(); // the client's protocol version: every version so far speaks this one's requests
        client.pid = r.i32();
        out.u32(kProtocolVersion);
        return 0;
    }
    case MessageType::propertyInfo: {
        if (!readTarget(r, object, a)) {
            return bad;
        }
        // Stays false for a property the object does not have, so the reply still carries all four
        // fields.
        bool s = false;
        const bool h = has(object, a);
        if (h) {
            (void)settable(object, a, s);
        }
        out.u8(h ? 1 : 0).u8(s ? 1 : 0);
        out.u8(static_cast<std::uint8_t>(valueKind(object, a)));
        out.u8(static_cast<std::uint8_t>(qualifierKind(object, a)));
        return 0;
    }
    case MessageType::hasProperty:
        if (!readTarget(r, object, a)) {
            return bad;
        }
        out.u8(has(object, a) ? 1 : 0);
        return 0;
    case MessageType::isSettable: {
        if (!readTarget(r, object, a)) {
            return bad;
        }
        bool s = false;
        OSStatus status = settable(object, a, s);
        out.u8(s ? 1 : 0);
        return status;
    }
    case MessageType::getSize:
    case MessageType::getData: {
        const bool sizeOnly = r.type() == MessageType::getSize;
        // The result is not needed here: ok() is asked once, after the last field has been read.
        readTarget(r, object, a);
        WireValue q = r.value();
        const std::uint32_t capacity = sizeOnly ? kMaxPropertyBytes : r.u32();
        if (!r.ok()) {
            return bad;
        }
        WireValue value;
        // The client's capacity is capped, so a request cannot ask for more than
        // kMaxPropertyBytes. A size request uses that cap itself, as it carries no capacity.
        OSStatus status = get(object, a, q, std::min(capacity, kMaxPropertyBytes), value);
        if (status != 0) {
            return status;
        }
        if (sizeOnly) {
            // Text is handed to the caller as a string reference, so its size is that of the
            // reference, however long the text is.
            out.u32(value.kind == WireValue::Kind::text ? static_cast<std::uint32_t>(sizeof(JVStringRef))
                                                        : static_cast<std::uint32_t>(value.bytes.size()));
        } else {
            out.value(value);
        }
        return 0;
    }
    case MessageType::setData: {
        readTarget(r, object, a);
        WireValue q = r.value();
        WireValue v = r.value();
        return r.ok() ? set(object, a, q, v) : bad;
    }
    case MessageType::addListener:
    case MessageType::removeListener: {
        if (!readTarget(r, object, a)) {
            return bad;
        }
        // The system object is always a valid target, although it need not be in objects_.
        if (object != kAudioObjectSystemObject && !objects_.contains(object)) {
            return kAudioHardwareBadObjectError;
        }
        auto& l = client.listens;
        if (r.type() == MessageType::addListener) {
            if (l.size() >= kMaxListenersPerClient) {
                return kAudioHardwareIllegalOperationError;
            }
            // Duplicates are kept and a removal erases one entry, so a listener added twice must
            // be removed twice. Removing one that was never added still answers success.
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
        return 0;
    }
    case MessageType::createIOProc: {
        AudioObjectID device = r.u32();
        if (!r.ok()) {
            return bad;
        }
        std::uint32_t procID = 0;
        // createProc() may fill passFD, which handle() then sends along with the reply.
        OSStatus status = createProc(client, device, procID, passFD);
        out.u32(procID);
        return status;
    }
    case MessageType::startIOProc:
    case MessageType::stopIOProc:
    case MessageType::destroyIOProc: {
        AudioObjectID device = r.u32();
        std::uint32_t procID = r.u32();
        if (!r.ok()) {
            return bad;
        }
        if (r.type() == MessageType::startIOProc) {
            return startProc(client, procID, device);
        }
        return r.type() == MessageType::stopIOProc ? stopProc(client, procID, device)
                                                   : destroyProc(client, procID, device, false);
    }
    case MessageType::createTap: {
        TapDescription t = r.tap();
        if (!r.ok()) {
            return bad;
        }
        AudioObjectID tap = 0;
        OSStatus status = createTap(client, t, tap);
        out.u32(tap);
        return status;
    }
    case MessageType::createAggregate: {
        AggregateDescription d = r.aggregate();
        if (!r.ok()) {
            return bad;
        }
        AudioObjectID device = 0;
        OSStatus status = createAggregate(client, d, device);
        out.u32(device);
        return status;
    }
    case MessageType::destroyTap:
    case MessageType::destroyAggregate:
        object = r.u32();
        if (!r.ok()) {
            return bad;
        }
        return r.type() == MessageType::destroyTap ? destroyTap(client, object) : destroyAggregate(client, object);
    case MessageType::injectFault: {
        Fault f = r.fault();
        return r.ok() ? injectFault(f) : bad;
    }
    case MessageType::clearFaults:
        clearFaults();
        return 0;
    default:
        return bad;
    }
}

// ---------------------------------------------------------------------------------------------------

std::filesystem::path AudioServer::defaultPlugInDirectory() {
    // An empty variable counts as unset. Otherwise the directory sits beside the running
    // executable, and the path is empty if that cannot be found out.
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

// Defaulted here because destroying the implementation needs its complete type.
AudioServer::~AudioServer() = default;

void AudioServer::start() { impl_->start(); }

void AudioServer::stop() { impl_->stop(); }

// The reference points into the implementation and lasts no longer than the server object.
const AudioServer::Config& AudioServer::config() const noexcept { return impl_->config; }


} // namespace jorvale::platform
