/*
 * Binds one UDP socket and sorts the datagrams it receives into flows by source endpoint. make()
 * binds before anyone sees the object, start() begins a chain of reads in which each completion
 * launches the next, and cancel() or a read error ends that chain. Socket work after the bind runs
 * on strand_, while state, flows and handlers are shared between threads under mutex_. A pending
 * read holds a shared_ptr to the listener, so a started listener outlives its caller's references
 * until the chain ends.
 */
#include "Platform/Network/UDPListener.h"

#include <asio/post.hpp>

#include "Platform/Network/NetworkRuntime.h"

namespace jorvale::platform {

std::shared_ptr<UDPListener> UDPListener::make(const UDPParameters& parameters, std::uint16_t port) {
    // The constructor is private, so make_shared cannot reach it. When bind() throws, this pointer
    // destroys the listener and its socket with it.
    std::shared_ptr<UDPListener> listener(new UDPListener(parameters));
    listener->bind(port);
    return listener;
}

// strand_ is declared before socket_ and so exists when the socket takes it as its executor. Read
// completions therefore run on the strand, serialized with the close that cancel() posts.
UDPListener::UDPListener(const UDPParameters& parameters)
    : parameters_(parameters),
      strand_(asio::make_strand(parameters.socketQueue.value_or(NetworkRuntime::executor()))),
      socket_(strand_) {}

// Posted work and pending reads each own a reference, so none is outstanding here and closing off
// the strand cannot race with one.
UDPListener::~UDPListener() {
    std::error_code ignored;
    socket_.close(ignored);
}

void UDPListener::bind(std::uint16_t port) {
    std::error_code error;
    asio::ip::address local = asio::ip::address_v4::any();
    if (parameters_.requiredLocalHost) {
        std::optional<asio::ip::address> required = parameters_.requiredLocalHost->address();
        if (!required) throw NetworkError(NetworkErrc::listenerFailed, "the local host is not numeric");
        local = *required;
    }
    // The socket's family must match the address it binds: a required IPv6 host opens a v6 socket,
    // no required host a v4 one.
    socket_.open(local.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    if (!error) socket_.bind(asio::ip::udp::endpoint(local, port), error);
    if (error) throw NetworkError(error, "cannot open the UDP listener");
    // Read back from the socket because a request for port 0 learns its real number only after the
    // bind.
    asio::ip::udp::endpoint bound = socket_.local_endpoint(error);
    if (error) throw NetworkError(error, "cannot read the UDP listener's port");
    nativeHandle_ = socket_.native_handle();
    NetworkEndpoint endpoint;
    endpoint.host = NetworkHost::fromAddress(bound.address()).description();
    endpoint.port = bound.port();
    std::lock_guard lock(mutex_);
    local_ = endpoint;
}

void UDPListener::start(asio::any_io_executor queue) {
    {
        std::lock_guard lock(mutex_);
        if (state_.state != State::setup) return;
        queue_ = asio::make_strand(queue);
    }
    // The state must be ready before readNext() runs, since it returns at once in any other state.
    report(StateValue{State::ready, std::nullopt});
    asio::post(strand_, [self = shared_from_this()] { self->readNext(); });
}

void UDPListener::cancel() {
    std::vector<std::shared_ptr<UDPConnection>> flows;
    {
        std::lock_guard lock(mutex_);
        if (state_.state == State::cancelled || state_.state == State::failed) return;
        for (auto& [source, weak] : flows_) {
            // Strong references keep the flows alive past the lock. They are cancelled after it is
            // released because forget(), which a flow may call, takes the same non-recursive
            // mutex.
            if (auto flow = weak.lock()) flows.push_back(flow);
        }
        flows_.clear();
    }
    report(StateValue{State::cancelled, std::nullopt});
    for (auto& flow : flows) flow->cancel();
    // The socket is not thread-safe, so it closes on the strand. That aborts the pending read,
    // whose completion then ends the chain without a report.
    asio::post(strand_, [self = shared_from_this()] {
        std::error_code ignored;
        self->socket_.close(ignored);
    });
}

UDPListener::StateValue UDPListener::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::uint16_t> UDPListener::port() const {
    std::lock_guard lock(mutex_);
    if (!local_) return std::nullopt;
    return local_->port;
}

std::optional<NetworkEndpoint> UDPListener::localEndpoint() const {
    std::lock_guard lock(mutex_);
    return local_;
}

std::uint64_t UDPListener::droppedDatagrams() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void UDPListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    onConnection_ = std::move(handler);
}

void UDPListener::setStateUpdateHandler(StateUpdateHandler handler) {
    std::lock_guard lock(mutex_);
    onState_ = std::move(handler);
}

// The first final state wins: a read error that arrives after cancel() changes nothing. Before
// start() there is no queue, so cancelling then records the state without calling the handler.
void UDPListener::report(StateValue value) {
    StateUpdateHandler handler;
    std::optional<asio::strand<asio::any_io_executor>> queue;
    {
        std::lock_guard lock(mutex_);
        if (state_.state == State::cancelled || state_.state == State::failed) return;
        state_ = value;
        handler = onState_;
        queue = queue_;
    }
    if (handler && queue) asio::post(*queue, [handler, value] { handler(value); });
}

// The flow identifies itself because its source may already have a successor: if flow A is
// cancelled and a new datagram creates B under the same endpoint, A's late call finds B and leaves
// it in place.
void UDPListener::forget(const asio::ip::udp::endpoint& source, const UDPConnection* flow) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(source);
    if (it == flows_.end()) return;
    auto current = it->second.lock();
    if (!current || current.get() == flow) flows_.erase(it);
}

void UDPListener::readNext() {
    if (state().state != State::ready) return;
    // One byte over the limit lets a reader tell a datagram of exactly 65,536 bytes from a longer
    // one, which arrives as 65,537.
    buffer_.resize(kUDPReceiveBufferByteCount + 1);
    socket_.async_receive_from(
        asio::buffer(buffer_), source_, [self = shared_from_this()](const std::error_code& error, std::size_t length) {
            if (error) {
                if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return;
                if (error == asio::error::connection_refused || error == asio::error::interrupted) {
                    self->readNext();  // a queued ICMP error of an earlier send; keep reading
                    return;
                }
                self->report(StateValue{State::failed, NetworkError(error, "UDP listener read")});
                return;
            }
            // Copied out because the next read reuses buffer_. source_ is reused as well, so the
            // lookups below must finish before readNext() is called.
            std::vector<std::uint8_t> datagram(self->buffer_.begin(), self->buffer_.begin() + length);
            std::shared_ptr<UDPConnection> flow;
            std::shared_ptr<UDPConnection> made;
            NewConnectionHandler handler;
            std::optional<asio::strand<asio::any_io_executor>> queue;
            {
                std::lock_guard lock(self->mutex_);
                auto it = self->flows_.find(self->source_);
                if (it != self->flows_.end()) flow = it->second.lock();
                // A cancelled flow can still be in the map if someone holds it and forget() has
                // not run; its source gets a new flow.
                if (flow && flow->state().state == UDPConnection::State::cancelled) flow.reset();
                if (!flow) {
                    std::erase_if(self->flows_, [](const auto& entry) { return entry.second.expired(); });
                    // Expired entries were swept first so that dead flows do not use up the limit.
                    // With 64 live flows a 65th source is dropped while the known ones still
                    // receive. Without a handler a new source is dropped too, as nobody could take
                    // its flow.
                    if (self->flows_.size() >= self->parameters_.maximumIncomingFlows || !self->onConnection_) {
                        ++self->dropped_;
                    } else {
                        made = UDPConnection::makeIncoming(self, self->source_, *self->local_, self->parameters_);
                        self->flows_[self->source_] = made;
                        flow = made;
                        handler = self->onConnection_;
                        queue = self->queue_;
                    }
                }
            }
            if (flow) flow->enqueueIncoming(std::move(datagram));
            // flows_ holds weak pointers, so this closure keeps the new flow alive until the
            // handler has had it.
            if (made && handler && queue) asio::post(*queue, [handler, made] { handler(made); });
            self->readNext();
        });
}

} // namespace jorvale::platform
