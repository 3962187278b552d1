/*
 * Carries datagrams for one UDP flow, with socket work and the send and receive queues kept on
 * strand_, while state, endpoints and incoming datagrams are guarded by mutex_. Public calls post
 * to the strand, and results go back through deliver to the queue given to start. An outgoing flow
 * opens and connects its own socket; an incoming one sends through its listener's socket and is
 * fed by enqueueIncoming. The exception is sendBatchInPlace, which may use the socket on the
 * caller's thread while holding mutex_. Code that holds this mutex must not call deliver, setState
 * or state, because they lock it again.
 */
#include "Platform/Network/UDPConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/post.hpp>

#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Network/UDPListener.h"

namespace jorvale::platform {

namespace {
// A longer batch takes several calls: 150 datagrams are offered as 64, 64 and 22 when the socket
// accepts them all.
constexpr unsigned kBatchLimit = 64;  // datagrams per sendmmsg call

NetworkError systemError(int code, const char* what) {
    return NetworkError(std::error_code(code, std::system_category()), what);
}

NetworkEndpoint endpointOf(const asio::ip::udp::endpoint& endpoint) {
    NetworkEndpoint out;
    out.kind = NetworkEndpoint::Kind::hostPort;
    out.host = NetworkHost::fromAddress(endpoint.address()).description();
    out.port = endpoint.port();
    return out;
}
} // namespace

std::shared_ptr<UDPConnection> UDPConnection::make(NetworkHost host, std::uint16_t port, UDPParameters parameters) {
    return std::shared_ptr<UDPConnection>(new UDPConnection(std::move(host), port, std::move(parameters)));
}

std::shared_ptr<UDPConnection> UDPConnection::makeIncoming(std::shared_ptr<UDPListener> listener,
                                                          asio::ip::udp::endpoint source, NetworkEndpoint local,
                                                          UDPParameters parameters) {
    // The fields below are filled in without the lock because no other thread can see the flow
    // yet. The listener is kept as a weak pointer, so a flow does not keep its listener alive.
    std::shared_ptr<UDPConnection> flow(
        new UDPConnection(NetworkHost::fromAddress(source.address()), source.port(), std::move(parameters)));
    flow->incoming_ = true;
    flow->listener_ = listener;
    flow->peer_ = source;
    flow->local_ = std::move(local);
    flow->remote_ = endpointOf(source);
    flow->path_ = "udp " + flow->local_->host + ":" + std::to_string(flow->local_->port) + " <- " +
                  flow->remote_->host + ":" + std::to_string(flow->remote_->port);
    return flow;
}

// The initialisers depend on member order: strand_ reads parameters_, and socket_ is built on
// strand_. Until a path is known, remote_ holds the host and port that were asked for.
UDPConnection::UDPConnection(NetworkHost host, std::uint16_t port, UDPParameters parameters)
    : host_(std::move(host)),
      port_(port),
      parameters_(std::move(parameters)),
      strand_(asio::make_strand(parameters_.socketQueue.value_or(NetworkRuntime::executor()))),
      socket_(strand_) {
    NetworkEndpoint remote;
    remote.host = host_.description();
    remote.port = port_;
    remote_ = remote;
}

UDPConnection::~UDPConnection() {
    std::error_code ignored;
    socket_.close(ignored);
}

void UDPConnection::start(asio::any_io_executor queue) {
    {
        std::lock_guard lock(mutex_);
        if (state_.state != State::setup) return;
        // The strand makes completions run one at a time even when the caller's executor has
        // several threads.
        queue_ = asio::make_strand(queue);
    }
    if (incoming_) {
        setState(State::ready);
        return;
    }
    setState(State::preparing);
    asio::post(strand_, [self = shared_from_this()] { self->connectOnStrand(); });
}

// Opens, binds and connects the socket, then checks its interface and publishes the path. A
// failing step closes the socket if it was opened by then, except for a non-numeric local host,
// which just sets the failed state.
void UDPConnection::connectOnStrand() {
    // A cancel may have come in between start and this posted call.
    if (state().state != State::preparing) return;
    std::optional<asio::ip::address> remote = host_.address();
    if (!remote || port_ == 0) {
        setState(State::failed, NetworkError(NetworkErrc::notConnected, "the peer is not a numeric host and port"));
        return;
    }
    std::error_code error;
    const asio::ip::udp protocol = remote->is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
    socket_.open(protocol, error);
    if (!error) {
        asio::ip::address local = remote->is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                  : asio::ip::address(asio::ip::address_v6::any());
        if (parameters_.requiredLocalHost) {
            std::optional<asio::ip::address> required = parameters_.requiredLocalHost->address();
            if (!required) {
                setState(State::failed, NetworkError(NetworkErrc::notConnected, "the local host is not numeric"));
                return;
            }
            local = *required;
        }
        // Port 0 lets the system pick a free local port.
        socket_.bind(asio::ip::udp::endpoint(local, 0), error);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so sends need no address and
    // datagrams from other sources are filtered out by the kernel.
    if (!error) socket_.connect(asio::ip::udp::endpoint(*remote, port_), error);
    if (!error) socket_.non_blocking(true, error);
    if (error) {
        std::error_code ignored;
        socket_.close(ignored);
        setState(State::failed, NetworkError(error, "cannot open the UDP flow"));
        return;
    }
    // This has to follow connect: with a wildcard bind, the system picks the local address only
    // when it knows the peer.
    NetworkPath path = parameters_.pathInspector->inspect(socket_.native_handle());
    if (path.localEndpoint && path.localEndpoint->interface) {
        const auto& types = parameters_.prohibitedInterfaceTypes;
        if (std::find(types.begin(), types.end(), path.localEndpoint->interface->type) != types.end()) {
            std::error_code ignored;
            socket_.close(ignored);
            setState(State::failed, NetworkError(NetworkErrc::notConnected, "the flow's interface type is prohibited"));
            return;
        }
    }
    {
        // Endpoints and path are stored before the state turns ready, so a thread that sees ready
        // also finds them set.
        std::lock_guard lock(mutex_);
        local_ = path.localEndpoint;
        if (path.remoteEndpoint) remote_ = path.remoteEndpoint;
        std::string description = "udp";
        if (local_) description += " " + local_->host + ":" + std::to_string(local_->port);
        if (remote_) description += " -> " + remote_->host + ":" + std::to_string(remote_->port);
        if (local_ && local_->interface) description += " via " + local_->interface->name;
        path_ = description;
    }
    setState(State::ready);
}

// The state changes under the lock before the socket is closed on the strand. From then on
// sendBatchInPlace no longer touches the socket, and setState can no longer replace cancelled. A
// second call returns early, so the cleanup is posted once.
void UDPConnection::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_.state == State::cancelled) return;
        state_ = StateValue{State::cancelled, std::nullopt};
        incoming.clear();
    }
    asio::post(strand_, [self = shared_from_this()] {
        std::error_code ignored;
        self->socket_.close(ignored);
        // Emptying pendingReceive_ here makes the aborted socket handler return without a second
        // completion.
        if (self->pendingReceive_) {
            ReceiveCompletion completion = std::move(*self->pendingReceive_);
            self->pendingReceive_.reset();
            self->deliver([completion = std::move(completion)] {
                completion({}, NetworkError(NetworkErrc::cancelled, "the flow was cancelled"));
            });
        }
        while (!self->sends_.empty()) self->finishBatch(NetworkError(NetworkErrc::cancelled, "the flow was cancelled"));
        // For an outgoing flow listener_ was never set, so lock() gives null and nothing happens.
        if (auto listener = self->listener_.lock()) listener->forget(self->peer_, self.get());
    });
}

UDPConnection::StateValue UDPConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<NetworkEndpoint> UDPConnection::remoteEndpoint() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

std::optional<NetworkEndpoint> UDPConnection::localEndpoint() const {
    std::lock_guard lock(mutex_);
    return local_;
}

std::optional<std::string> UDPConnection::pathDescription() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::uint64_t UDPConnection::droppedIncomingDatagrams() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Ignores changes after failed or cancelled, so a connect that finishes late cannot turn a
// cancelled flow ready. Only cancel, which writes state_ directly, can still move a failed flow
// on.
void UDPConnection::setState(State state, std::optional<NetworkError> error) {
    std::lock_guard lock(mutex_);
    if (state_.state == State::cancelled || state_.state == State::failed) return;
    state_ = StateValue{state, std::move(error)};
}

// Posts the work instead of running it inline, so a completion can call back into the flow without
// meeting a held lock. Before start there is no queue, and strand_ is used instead.
void UDPConnection::deliver(std::function<void()> work) {
    std::optional<asio::strand<asio::any_io_executor>> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    if (queue) {
        asio::post(*queue, std::move(work));
    } else {
        asio::post(strand_, std::move(work));
    }
}

NetworkError UDPConnection::translate(const std::error_code& code) const {
    // Closing the socket ends a pending operation with operation_aborted, and an operation on a
    // closed socket reports bad_descriptor; both are reported as cancellation.
    if (code == asio::error::operation_aborted || code == asio::error::bad_descriptor) {
        return NetworkError(NetworkErrc::cancelled, "the flow was cancelled");
    }
    return NetworkError(code, "UDP flow");
}

void UDPConnection::send(std::vector<std::uint8_t> datagram, SendCompletion completion) {
    std::vector<std::vector<std::uint8_t>> one;
    one.push_back(std::move(datagram));
    sendBatch(std::move(one), std::move(completion));
}

void UDPConnection::sendBatch(std::vector<std::vector<std::uint8_t>> datagrams, SendCompletion completion) {
    // Counted before posting, so sendBatchInPlace also notices a batch that has not reached the
    // strand yet. Each way out of the queue must lower the count exactly once, or in-place sending
    // would stay off for good.
    queuedBatches_.fetch_add(1, std::memory_order_relaxed);
    asio::post(strand_, [self = shared_from_this(), datagrams = std::move(datagrams),
                         completion = std::move(completion)]() mutable {
        StateValue current = self->state();
        if (current.state != State::ready) {
            NetworkError error = current.state == State::cancelled
                                     ? NetworkError(NetworkErrc::cancelled, "the flow was cancelled")
                                     : NetworkError(NetworkErrc::notConnected, "the flow is not ready");
            // The error is reported once per datagram, as a sent batch would do; an empty batch
            // therefore gets no completion.
            for (std::size_t i = 0; i < datagrams.size(); ++i) self->deliver([completion, error] { completion(error); });
            self->queuedBatches_.fetch_sub(1, std::memory_order_release);
            return;
        }
        if (datagrams.empty()) {
            self->queuedBatches_.fetch_sub(1, std::memory_order_release);
            return;
        }
        self->sends_.push_back(PendingBatch{std::move(datagrams), 0, std::move(completion)});
        // If sending_ is set, a wait for writability is outstanding, and its handler will reach
        // this batch in turn.
        if (!self->sending_) self->sendNext();
    });
}

// Sends what it can on the calling thread and passes the rest to sendBatch. With five datagrams of
// which the socket takes three, three completions run here, those three are erased, and the last
// two are queued.
void UDPConnection::sendBatchInPlace(std::vector<std::vector<std::uint8_t>> datagrams, SendCompletion completion) {
    std::size_t next = 0;
    std::vector<std::optional<NetworkError>> outcomes;
    // A count of 0 means no earlier batch can be overtaken. The acquire load pairs with the
    // release decrements, so the strand's finished work is visible here.
    if (!incoming_ && queuedBatches_.load(std::memory_order_acquire) == 0) {
        outcomes.reserve(datagrams.size());
        // Held while the socket is used here: the strand closes it only after the state left ready under this lock.
        std::lock_guard lock(mutex_);
        if (state_.state == State::ready) {
            // The callback just records outcomes because mutex_ is held. No peer address is
            // passed, as the socket is connected.
            next = sendAvailable(socket_.native_handle(), nullptr, 0, datagrams, 0,
                                 [&outcomes](std::optional<NetworkError> error) { outcomes.push_back(std::move(error)); });
        }
    }
    // Run after the lock is released, since a completion may call state() or another method that
    // locks mutex_.
    for (std::optional<NetworkError>& outcome : outcomes) completion(std::move(outcome));
    if (next == datagrams.size()) return;
    datagrams.erase(datagrams.begin(), datagrams.begin() + static_cast<std::ptrdiff_t>(next));
    sendBatch(std::move(datagrams), std::move(completion));
}

// Completes what is left of the front batch with the same error and removes it; sends_ must not be
// empty. Datagrams before batch.next already had their completion and are skipped.
void UDPConnection::finishBatch(std::optional<NetworkError> error) {
    PendingBatch& batch = sends_.front();
    for (; batch.next < batch.datagrams.size(); ++batch.next) {
        deliver([completion = batch.completion, error] { completion(error); });
    }
    sends_.pop_front();
    queuedBatches_.fetch_sub(1, std::memory_order_release);
}

std::size_t UDPConnection::sendAvailable(int fd, const sockaddr_storage* peer, socklen_t peerLength,
                                         std::vector<std::vector<std::uint8_t>>& datagrams, std::size_t first,
                                         const std::function<void(std::optional<NetworkError>)>& done) {
    std::size_t next = first;
    while (next < datagrams.size()) {
        const std::size_t count = std::min<std::size_t>(datagrams.size() - next, kBatchLimit);
        std::array<mmsghdr, kBatchLimit> messages{};
        std::array<iovec, kBatchLimit> vectors{};
        // The headers point into vectors and into the datagrams themselves, so neither may move
        // until sendmmsg returns.
        for (std::size_t i = 0; i < count; ++i) {
            auto& bytes = datagrams[next + i];
            vectors[i] = iovec{bytes.data(), bytes.size()};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (peerLength != 0) {
                messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(peer);
                messages[i].msg_hdr.msg_namelen = peerLength;
            }
        }
        // The result is the number of datagrams accepted, and an error appears only when the first
        // one fails. If 10 of 64 are taken, the loop offers the rest again from the eleventh, so
        // an error code belongs to datagrams[next].
        const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i, ++next) done(std::nullopt);
            continue;
        }
        // Read at once, before another call can overwrite it. It means nothing when sendmmsg
        // returns 0, so that case is reported as EIO.
        const int code = errno;
        if (sent < 0 && code == EINTR) continue;
        // The returned index is where the caller resumes; done has not been called for that
        // datagram or later ones.
        if (sent < 0 && (code == EAGAIN || code == EWOULDBLOCK)) return next;
        // This datagram is refused (a queued ICMP error, ...); go on.
        done(systemError(sent < 0 ? code : EIO, "UDP send"));
        ++next;
    }
    return next;
}

// Works through sends_ from the front until it is empty or an outgoing socket is full. In the
// latter case it returns with sending_ still set, which keeps sendBatch from starting a second
// loop.
void UDPConnection::sendNext() {
    sending_ = true;
    while (!sends_.empty()) {
        PendingBatch& batch = sends_.front();
        if (batch.next == batch.datagrams.size()) {
            sends_.pop_front();
            queuedBatches_.fetch_sub(1, std::memory_order_release);
            continue;
        }
        int fd = socket_.native_handle();
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        if (incoming_) {
            auto listener = listener_.lock();
            if (!listener) {
                finishBatch(NetworkError(NetworkErrc::cancelled, "the listener is gone"));
                continue;
            }
            fd = listener->nativeHandle();
            // The listener's socket serves many peers and is not connected for this flow, so each
            // message has to carry the address.
            peerLength = static_cast<socklen_t>(peer_.size());
            std::memcpy(&peer, peer_.data(), peer_.size());
        }
        const SendCompletion& completion = batch.completion;
        batch.next = sendAvailable(fd, &peer, peerLength, batch.datagrams, batch.next,
                                   [this, &completion](std::optional<NetworkError> error) {
                                       // The inner lambda copies the completion, because the batch
                                       // may be popped before the posted work runs.
                                       deliver([completion, error] { completion(error); });
                                   });
        if (batch.next == batch.datagrams.size()) continue;
        if (!incoming_) {
            // batch.next already marks the first unsent datagram, so the handler's sendNext
            // resumes there. Holding self keeps the flow alive during the wait.
            socket_.async_wait(asio::ip::udp::socket::wait_write,
                               [self = shared_from_this()](const std::error_code& error) {
                                   if (error) {
                                       while (!self->sends_.empty()) self->finishBatch(self->translate(error));
                                       self->sending_ = false;
                                       return;
                                   }
                                   self->sendNext();
                               });
            return;
        }
        // A full buffer on the shared socket refuses this datagram; go on.
        NetworkError error = systemError(EAGAIN, "UDP send");
        deliver([completion, error] { completion(error); });
        ++batch.next;
    }
    sending_ = false;
}

void UDPConnection::receive(ReceiveCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        StateValue current = self->state();
        // A second receive is refused while one is pending and leaves the first untouched. A
        // failed flow answers with the error that ended it.
        if (current.state == State::cancelled || current.state == State::failed || self->pendingReceive_) {
            NetworkError error = current.state == State::failed && current.error
                                     ? *current.error
                                     : NetworkError(NetworkErrc::cancelled, "the flow is not receiving");
            self->deliver([completion = std::move(completion), error] { completion({}, error); });
            return;
        }
        self->pendingReceive_ = std::move(completion);
        if (self->incoming_) {
            // A datagram may already be waiting in the queue, so it is served now and not at the
            // next arrival.
            self->serveReceive();
            return;
        }
        self->readBuffer_.resize(kUDPReceiveBufferByteCount + 1);
        self->socket_.async_receive(asio::buffer(self->readBuffer_),
                                    [self](const std::error_code& error, std::size_t length) {
                                        // Empty when cancel has already completed this receive.
                                        if (!self->pendingReceive_) return;
                                        ReceiveCompletion done = std::move(*self->pendingReceive_);
                                        self->pendingReceive_.reset();
                                        if (error) {
                                            NetworkError failure = self->translate(error);
                                            self->deliver([done = std::move(done), failure] { done({}, failure); });
                                            return;
                                        }
                                        // Copies just the bytes received, so the next receive can
                                        // reuse readBuffer_ while the completion owns its data.
                                        std::vector<std::uint8_t> bytes(self->readBuffer_.begin(),
                                                                        self->readBuffer_.begin() + length);
                                        self->deliver([done = std::move(done), bytes = std::move(bytes)]() mutable {
                                            done(std::move(bytes), std::nullopt);
                                        });
                                    });
    });
}

void UDPConnection::enqueueIncoming(std::vector<std::uint8_t> datagram) {
    {
        std::lock_guard lock(mutex_);
        if (state_.state == State::cancelled) return;
        // A full queue loses its oldest datagram: with a capacity of 3 and A, B, C waiting, D
        // leaves B, C, D and raises dropped_ by one.
        if (incoming.size() >= parameters_.incomingQueueCapacity) {
            incoming.pop_front();
            ++dropped_;
        }
        incoming.push_back(std::move(datagram));
    }
    // pendingReceive_ belongs to the strand, so matching the datagram with a receive is left to
    // it.
    asio::post(strand_, [self = shared_from_this()] { self->serveReceive(); });
}

// Pairs one waiting receive with one queued datagram. Both receive and enqueueIncoming lead here,
// so whichever comes second completes the pair; if either is missing, nothing changes.
void UDPConnection::serveReceive() {
    if (!pendingReceive_) return;
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(mutex_);
        if (incoming.empty()) return;
        bytes = std::move(incoming.front());
        incoming.pop_front();
    }
    // The slot is emptied before delivery, so a new receive issued from the completion finds it
    // free.
    ReceiveCompletion done = std::move(*pendingReceive_);
    pendingReceive_.reset();
    deliver([done = std::move(done), bytes = std::move(bytes)]() mutable { done(std::move(bytes), std::nullopt); });
}

} // namespace jorvale::platform
