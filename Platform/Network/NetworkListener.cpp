/*
 * Binds a port, then runs a loop of one accept at a time: acceptNext waits, accepted sorts the
 * outcome and either starts the next accept, backs off or fails for good. After construction the
 * acceptor, the retry timer, the back-off and the handler queue are touched on the strand, while
 * the mutex guards the state, service, publisher and handlers that callers reach from other
 * threads. User handlers are copied under the mutex and called without it on the caller's queue.
 * Accepts and timers in flight hold a shared pointer, so cancel is what ends a started listener.
 */
#include "Platform/Network/NetworkListener.h"

#include <algorithm>
#include <cerrno>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "Platform/Network/AvahiServicePublisher.h"
#include "Platform/Network/NetworkRuntime.h"

namespace jorvale::platform {

std::shared_ptr<NetworkListener> NetworkListener::make(const NetworkParameters& parameters, std::uint16_t port,
                                                       std::shared_ptr<ServicePublisher> publisher) {
    // The listener must be owned by a shared pointer before start or cancel, which call
    // shared_from_this. If bind throws, this pointer destroys the half-made listener.
    std::shared_ptr<NetworkListener> listener(new NetworkListener(parameters, std::move(publisher)));
    listener->bind(port);
    return listener;
}

NetworkListener::NetworkListener(const NetworkParameters& parameters, std::shared_ptr<ServicePublisher> publisher)
    : parameters_(parameters),
      tls_(std::make_shared<TLSServerContext>(parameters.tls)),
      strand_(asio::make_strand(NetworkRuntime::executor())),
      acceptor_(strand_),
      retry_(strand_),
      publisher_(std::move(publisher)) {}

NetworkListener::~NetworkListener() {
    std::error_code ignored;
    acceptor_.close(ignored);
    if (publisher_) publisher_->withdraw();
}

void NetworkListener::bind(std::uint16_t port) {
    std::error_code error;
    // Dual stack where IPv6 exists; IPv4 alone otherwise.
    acceptor_.open(asio::ip::tcp::v6(), error);
    if (!error) {
        acceptor_.set_option(asio::ip::v6_only(false), error);
        if (!error) {
            acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), error);
        }
        if (error) {
            std::error_code ignored;
            // The IPv4 attempt below opens the same acceptor, and opening one that is still open
            // fails.
            acceptor_.close(ignored);
        }
    }
    if (error) {
        error.clear();
        acceptor_.open(asio::ip::tcp::v4(), error);
        if (!error) acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), error);
    }
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw NetworkError(error, "cannot open the listener");
    std::lock_guard lock(mutex_);
    // Read back rather than copied from the argument: for port 0 this is the port the system
    // picked, and the one that gets advertised.
    port_ = acceptor_.local_endpoint().port();
}

NetworkListener::StateValue NetworkListener::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::uint16_t> NetworkListener::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::optional<ServiceAdvertisement> NetworkListener::service() const {
    std::lock_guard lock(mutex_);
    return service_;
}

void NetworkListener::setService(std::optional<ServiceAdvertisement> service) {
    std::lock_guard lock(mutex_);
    // Kept in any state. Before ready nothing is published, and report publishes the stored
    // service when the listener turns ready.
    service_ = std::move(service);
    publishLocked();
}

// The caller holds mutex_, which is not recursive, so nothing here may call a public method that
// locks it.
void NetworkListener::publishLocked() {
    // cancel sets withdrawn_ before the strand gets to change the state. Without that check a
    // setService in between would advertise the service again.
    if (state_.state != State::ready || withdrawn_) return;
    if (!service_) {
        if (publisher_) publisher_->withdraw();
        return;
    }
    if (!publisher_) publisher_ = std::make_shared<AvahiServicePublisher>();
    publisher_->advertise(*service_, port_.value_or(0));
}

void NetworkListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    onConnection_ = std::move(handler);
}

void NetworkListener::setStateUpdateHandler(StateUpdateHandler handler) {
    std::lock_guard lock(mutex_);
    onState_ = std::move(handler);
}

void NetworkListener::report(StateValue value) {
    {
        std::lock_guard lock(mutex_);
        // The first final state wins: when an accept failure is followed by cancel, the state
        // stays failed and the handler never hears cancelled.
        if (state_.state == State::failed || state_.state == State::cancelled) return;
        state_ = value;
        if (value.state == State::ready) {
            publishLocked();
        } else if (value.state == State::failed || value.state == State::cancelled) {
            if (publisher_) publisher_->withdraw();
        }
    }
    // The queue is absent until start has run, so cancelling an unstarted listener changes the
    // state but calls no handler.
    if (!queue_) return;
    // The handler is read when the task runs, so one set in the meantime gets the call. It runs
    // without the lock and may call back into the listener. state() can already be ahead of the
    // value passed here.
    asio::post(*queue_, [self = shared_from_this(), value] {
        StateUpdateHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->onState_;
        }
        if (handler) handler(value);
    });
}

void NetworkListener::start(asio::any_io_executor queue) {
    asio::dispatch(strand_, [self = shared_from_this(), queue = std::move(queue)]() mutable {
        // A second start, or a start after cancel, does nothing.
        if (self->queue_ || self->state().state != State::setup) return;
        // The strand keeps handlers one at a time and in order even when the given executor runs
        // on several threads.
        self->queue_.emplace(asio::make_strand(queue));
        if (self->parameters_.faults) {
            // A fault raised while the accept waits for a connection is met at once.
            std::weak_ptr<NetworkListener> weak = self;
            self->parameters_.faults->setWake([weak] {
                if (std::shared_ptr<NetworkListener> listener = weak.lock()) {
                    asio::post(listener->strand_, [listener] {
                        std::error_code ignored;
                        listener->acceptor_.cancel(ignored);
                    });
                }
            });
        }
        // Reported before the first accept, so the ready call is queued ahead of any connection.
        self->report(StateValue{State::ready, std::nullopt});
        self->acceptNext();
    });
}

void NetworkListener::cancel() {
    {
        // The advertisement goes at once, so nobody is sent to a listener that is going away.
        std::lock_guard lock(mutex_);
        withdrawn_ = true;
        if (publisher_) publisher_->withdraw();
    }
    asio::dispatch(strand_, [self = shared_from_this()] {
        std::error_code ignored;
        // Closing ends a waiting accept with operation_aborted. Its completion runs on this strand
        // after the report below, finds the state final and stops.
        self->acceptor_.close(ignored);
        self->retry_.cancel();
        self->report(StateValue{State::cancelled, std::nullopt});
    });
}

void NetworkListener::acceptNext() {
    if (parameters_.faults) {
        if (std::optional<std::error_code> fault = parameters_.faults->takeAcceptFault()) {
            // Posted rather than called, so a run of faults does not nest accepted and acceptNext
            // ever deeper. The socket is an unopened placeholder, as after a real failure.
            asio::post(strand_, [self = shared_from_this(), error = *fault] {
                self->accepted(error, asio::ip::tcp::socket(self->strand_));
            });
            return;
        }
    }
    // The accepted socket lives on the socket queue from the start; the acceptor stays on the network thread.
    const asio::any_io_executor home =
        parameters_.socketQueue ? *parameters_.socketQueue : asio::any_io_executor(NetworkRuntime::executor());
    // The first executor is for the new socket; the bound one brings the completion back to the
    // strand, which accepted relies on.
    acceptor_.async_accept(home, asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error,
                                                                                        asio::ip::tcp::socket socket) {
                               self->accepted(error, std::move(socket));
                           }));
}

void NetworkListener::retryAcceptLater() {
    // Successive failures wait 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, as 1280 is cut to
    // the limit.
    backoff_ = backoff_.count() == 0 ? kAcceptBackoffFirst : std::min(backoff_ * 2, kAcceptBackoffLimit);
    retry_.expires_after(backoff_);
    retry_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
        if (error) return;
        // A timer that had already expired when cancel ran arrives here without an error, so the
        // state is checked as well.
        State current = self->state().state;
        if (current == State::cancelled || current == State::failed) return;
        self->acceptNext();
    }));
}

void NetworkListener::accepted(const std::error_code& error, asio::ip::tcp::socket socket) {
    std::shared_ptr<NetworkListener> self = shared_from_this();
    State current = self->state().state;
    // An accept may have succeeded just before the cancel; returning destroys the socket and so
    // closes it.
    if (current == State::cancelled || current == State::failed) return;
    if (error) {
        if (error == asio::error::operation_aborted) {
            // Woken for a fault a test raised: the next attempt meets it.
            if (parameters_.faults && parameters_.faults->pendingAcceptFaults() > 0) acceptNext();
            return;
        }
        if (error == asio::error::connection_aborted) {
            self->acceptNext();
            return;
        }
        // Running out of descriptors, buffers or memory is passing, but the waiting connection keeps the
        // socket readable: wait before trying again instead of spinning.
        if (error == asio::error::no_descriptors || error == asio::error_code(ENFILE, asio::error::get_system_category()) ||
            error == asio::error::no_buffer_space || error == asio::error::no_memory) {
            self->retryAcceptLater();
            return;
        }
        std::error_code ignored;
        self->acceptor_.close(ignored);
        self->report(StateValue{State::failed, NetworkError(error, "listener failed")});
        return;
    }
    self->backoff_ = std::chrono::milliseconds(0);
    std::shared_ptr<NetworkConnection> connection =
        NetworkConnection::makeAccepted(std::move(socket), self->tls_, self->parameters_);
    std::optional<NetworkPath> path = connection->currentPath();
    const auto& prohibited = self->parameters_.prohibitedInterfaceTypes;
    // One prohibited interface in the path is enough to refuse. A connection whose path is unknown
    // is let through.
    bool refused = path && std::any_of(path->availableInterfaces.begin(), path->availableInterfaces.end(),
                                       [&](const NetworkInterface& i) {
                                           return std::find(prohibited.begin(), prohibited.end(), i.type) !=
                                                  prohibited.end();
                                       });
    if (refused) {
        connection->cancel();
    } else {
        // A connection queued here before cancel is still handed over afterwards, since the task
        // does not look at the state.
        asio::post(*self->queue_, [self, connection] {
            NewConnectionHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->onConnection_;
            }
            if (handler) {
                handler(connection);
            } else {
                // With no handler set nobody would take the connection, so it is ended.
                connection->cancel();
            }
        });
    }
    // Does not wait for the handler, so a slow one delays deliveries but not accepting.
    self->acceptNext();
}

} // namespace jorvale::platform
