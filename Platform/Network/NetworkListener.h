#pragma once
// A TLS-over-TCP listener on a port of the caller's choice (0: the system picks one) with an optional DNS-SD
// service.
//
// 1. Made in state setup; the constructor binds and listens, and throws NetworkError when it cannot.
// 2. start(queue): the listener turns ready (the state handler is called with ready) and accepts. Every
//    accepted connection gets the parameters' TCP options, lives on their socket queue (the network thread when
//    none is given; the listener itself always accepts there) and is handed, not started, to the new-connection
//    handler. A connection that arrives over a prohibited interface type is closed before any handler sees it.
// 3. cancel(): withdraws the service at once, stops accepting, and reports cancelled; an accept failure other than
//    cancellation reports failed with that error. Both are final. An accept that fails for lack of descriptors,
//    buffers or memory is passing: the listener stays ready and tries again after a back-off (10 ms, doubling up
//    to 1 s, back to 10 ms after a connection), since the waiting connection keeps the socket readable and an
//    immediate retry would only spin. A connection aborted before it was accepted is tried again at once.
// 4. Handlers are called on the queue given to start, one at a time. Setting a handler, the service, or
//    cancelling is thread-safe.
// 5. The service is published once the listener is ready and re-published whenever it is set again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "Platform/Network/NetworkConnection.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/Network/NetworkParameters.h"
#include "Platform/Network/ServicePublisher.h"
#include "Platform/Network/TLSServerContext.h"

namespace jorvale::platform {

class NetworkListener : public std::enable_shared_from_this<NetworkListener> {
public:
    enum class State { setup, waiting, ready, failed, cancelled };
    struct StateValue {
        State state = State::setup;
        std::optional<NetworkError> error;
    };
    using NewConnectionHandler = std::function<void(std::shared_ptr<NetworkConnection>)>;
    using StateUpdateHandler = std::function<void(const StateValue&)>;

    static constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
    static constexpr std::chrono::milliseconds kAcceptBackoffLimit{1000};

    // `publisher` null: an Avahi publisher is made when a service is first set.
    static std::shared_ptr<NetworkListener> make(const NetworkParameters& parameters, std::uint16_t port = 0,
                                                 std::shared_ptr<ServicePublisher> publisher = nullptr);
    ~NetworkListener();

    void start(asio::any_io_executor queue);
    void cancel();

    StateValue state() const;
    std::optional<std::uint16_t> port() const;

    std::optional<ServiceAdvertisement> service() const;
    void setService(std::optional<ServiceAdvertisement> service);

    void setNewConnectionHandler(NewConnectionHandler handler);
    void setStateUpdateHandler(StateUpdateHandler handler);

private:
    NetworkListener(const NetworkParameters& parameters, std::shared_ptr<ServicePublisher> publisher);
    void bind(std::uint16_t port);
    void acceptNext();
    void accepted(const std::error_code& error, asio::ip::tcp::socket socket);
    void retryAcceptLater();
    void report(StateValue value);
    void publishLocked();

    NetworkParameters parameters_;
    std::shared_ptr<TLSServerContext> tls_;
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;                 // strand only
    std::chrono::milliseconds backoff_{0};     // strand only; 0 after a successful accept
    std::optional<asio::strand<asio::any_io_executor>> queue_;

    mutable std::mutex mutex_;
    StateValue state_;
    std::optional<std::uint16_t> port_;
    std::optional<ServiceAdvertisement> service_;
    std::shared_ptr<ServicePublisher> publisher_;
    bool withdrawn_ = false;  // cancel() was called: never publish again
    NewConnectionHandler onConnection_;
    StateUpdateHandler onState_;
};

} // namespace jorvale::platform
