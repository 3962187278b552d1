#pragma once
// One UDP flow: either an outgoing flow to a peer's host and port on a socket of its own, or an incoming flow
// that a UDPListener made for one source address and that shares the listener's socket.
//
// 1. Made in state setup. start(queue): an outgoing flow binds to the required local host (any port),
//    connects and turns ready, or failed with the error (also when its local interface type is prohibited);
//    an incoming flow is ready at once. cancel() ends it in cancelled from any state; failed and cancelled
//    are final.
// 2. Every completion runs on the queue given to start, one at a time; state(), endpoints and the path
//    description may be read from any thread.
// 3. send(): one datagram, whole. sendBatch(): the datagrams of one call go out back to back in list order
//    (sendmmsg), before any later send; each datagram's completion is called once, in order. A send before
//    ready or after the end completes with NetworkError notConnected / cancelled; a refused send completes
//    with the system's error in a NetworkError.
// 4. receive(): at most one outstanding; delivers one datagram. A failure is a NetworkError; cancel()
//    completes a pending receive with NetworkErrc::cancelled.
// 5. Lifetime: the flow keeps itself alive while operations are pending; dropping the last handle closes
//    an outgoing flow's socket.
// 6. sendBatchInPlace(): an outgoing flow's batch as sendBatch() sends it, but on the calling thread when no
//    send of the flow is queued or under way: the datagrams go out at once (without waiting) and the
//    completion of each one sent or refused there runs on the calling thread before the call returns. What
//    the socket cannot take without waiting, and every datagram of a batch that finds an earlier send queued,
//    the flow not ready or an incoming flow, goes the way of sendBatch() with the same completion. Its callers
//    take turns (one at a time); each send and each state change stays ordered as in 3.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <sys/socket.h>

#include "Platform/Network/NetworkError.h"
#include "Platform/Network/NetworkHost.h"
#include "Platform/Network/NetworkPath.h"
#include "Platform/Network/UDPParameters.h"

namespace jorvale::platform {

class UDPListener;

class UDPConnection : public std::enable_shared_from_this<UDPConnection> {
public:
    enum class State { setup, preparing, ready, failed, cancelled };
    struct StateValue {
        State state = State::setup;
        std::optional<NetworkError> error;
    };
    using SendCompletion = std::function<void(std::optional<NetworkError>)>;
    using ReceiveCompletion = std::function<void(std::vector<std::uint8_t> datagram, std::optional<NetworkError>)>;

    static std::shared_ptr<UDPConnection> make(NetworkHost host, std::uint16_t port, UDPParameters parameters);
    ~UDPConnection();

    void start(asio::any_io_executor queue);
    void cancel();

    StateValue state() const;
    std::optional<NetworkEndpoint> remoteEndpoint() const;
    std::optional<NetworkEndpoint> localEndpoint() const;
    // "udp <local> -> <remote> via <interface>", or nothing before the flow has a path.
    std::optional<std::string> pathDescription() const;

    void send(std::vector<std::uint8_t> datagram, SendCompletion completion);
    void sendBatch(std::vector<std::vector<std::uint8_t>> datagrams, SendCompletion completion);
    void sendBatchInPlace(std::vector<std::vector<std::uint8_t>> datagrams, SendCompletion completion);
    void receive(ReceiveCompletion completion);

    // Incoming flows: datagrams dropped because the reader fell behind.
    std::uint64_t droppedIncomingDatagrams() const;

private:
    friend class UDPListener;
    struct PendingBatch {
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::size_t next = 0;
        SendCompletion completion;
    };

    UDPConnection(NetworkHost host, std::uint16_t port, UDPParameters parameters);
    static std::shared_ptr<UDPConnection> makeIncoming(std::shared_ptr<UDPListener> listener,
                                                      asio::ip::udp::endpoint source, NetworkEndpoint local,
                                                      UDPParameters parameters);

    void connectOnStrand();
    void setState(State state, std::optional<NetworkError> error = std::nullopt);
    void deliver(std::function<void()> work);
    void sendNext();
    void finishBatch(std::optional<NetworkError> error);
    // Sends datagrams[first...] with sendmmsg on `fd` until the socket would block; calls `done` for each datagram
    // sent or refused and returns the index of the first one left.
    static std::size_t sendAvailable(int fd, const sockaddr_storage* peer, socklen_t peerLength,
                                     std::vector<std::vector<std::uint8_t>>& datagrams, std::size_t first,
                                     const std::function<void(std::optional<NetworkError>)>& done);
    // Incoming flows: a datagram from the listener (any thread).
    void enqueueIncoming(std::vector<std::uint8_t> datagram);
    void serveReceive();
    NetworkError translate(const std::error_code& code) const;

    const NetworkHost host_;
    const std::uint16_t port_;
    const UDPParameters parameters_;
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    std::weak_ptr<UDPListener> listener_;  // incoming flows only
    asio::ip::udp::endpoint peer_;
    bool incoming_ = false;

    mutable std::mutex mutex_;
    StateValue state_;
    std::optional<asio::strand<asio::any_io_executor>> queue_;
    std::optional<NetworkEndpoint> local_;
    std::optional<NetworkEndpoint> remote_;
    std::optional<std::string> path_;
    std::deque<std::vector<std::uint8_t>> incoming;  // incoming flows
    std::uint64_t dropped_ = 0;

    // Batches handed to the strand and not yet finished there (any thread; sendBatchInPlace sends only at 0).
    std::atomic<std::size_t> queuedBatches_{0};

    // Strand-only.
    std::deque<PendingBatch> sends_;
    bool sending_ = false;
    std::optional<ReceiveCompletion> pendingReceive_;
    std::vector<std::uint8_t> readBuffer_;
};

} // namespace jorvale::platform
