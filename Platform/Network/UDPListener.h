#pragma once
// A UDP listener on the required local host and a port of the caller's choice (0: the system picks one).
// Linux gives one socket per listener: the listener reads every datagram itself and hands it to the
// per-source flow (a UDPConnection) of its source address and port, making a new flow for a new source.
//
// 1. make() binds at once and throws NetworkError when it cannot; port() is known from then on.
// 2. start(queue): the listener turns ready and reads. Each new flow is handed, not started, to the
//    new-connection handler on the queue; the datagram that made it is already queued in it. The caller
//    starts or cancels it. A cancelled flow is forgotten, so a later datagram from the same source makes a
//    new flow. At most maximumIncomingFlows flows live at once; datagrams from further sources are dropped
//    and counted.
// 3. cancel(): stops reading, cancels every flow and reports cancelled; a read failure other than
//    cancellation reports failed with that error. Both are final.
// 4. Handlers run on the queue given to start, one at a time; setting handlers and cancelling are
//    thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "Platform/Network/NetworkError.h"
#include "Platform/Network/UDPConnection.h"
#include "Platform/Network/UDPParameters.h"

namespace jorvale::platform {

class UDPListener : public std::enable_shared_from_this<UDPListener> {
public:
    enum class State { setup, ready, failed, cancelled };
    struct StateValue {
        State state = State::setup;
        std::optional<NetworkError> error;
    };
    using NewConnectionHandler = std::function<void(std::shared_ptr<UDPConnection>)>;
    using StateUpdateHandler = std::function<void(const StateValue&)>;

    static std::shared_ptr<UDPListener> make(const UDPParameters& parameters, std::uint16_t port = 0);
    ~UDPListener();

    void start(asio::any_io_executor queue);
    void cancel();

    StateValue state() const;
    std::optional<std::uint16_t> port() const;
    std::optional<NetworkEndpoint> localEndpoint() const;
    std::uint64_t droppedDatagrams() const;

    void setNewConnectionHandler(NewConnectionHandler handler);
    void setStateUpdateHandler(StateUpdateHandler handler);

private:
    friend class UDPConnection;
    explicit UDPListener(const UDPParameters& parameters);
    void bind(std::uint16_t port);
    void readNext();
    void report(StateValue value);
    void forget(const asio::ip::udp::endpoint& source, const UDPConnection* flow);
    int nativeHandle() const { return nativeHandle_; }

    UDPParameters parameters_;
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    int nativeHandle_ = -1;

    mutable std::mutex mutex_;
    StateValue state_;
    std::optional<asio::strand<asio::any_io_executor>> queue_;
    std::optional<NetworkEndpoint> local_;
    std::map<asio::ip::udp::endpoint, std::weak_ptr<UDPConnection>> flows_;
    std::uint64_t dropped_ = 0;
    NewConnectionHandler onConnection_;
    StateUpdateHandler onState_;

    // Strand-only.
    std::vector<std::uint8_t> buffer_;
    asio::ip::udp::endpoint source_;
};

} // namespace jorvale::platform
