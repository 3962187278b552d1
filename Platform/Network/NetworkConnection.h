#pragma once
// One accepted TLS-over-TCP connection.
//
// 1. Made by the listener in state setup; start(queue) begins the TLS handshake (preparing), which ends in
//    ready or failed. cancel() ends it in cancelled from any state. Failed and cancelled are final.
// 2. state(), currentPath(), remoteEndpoint(), exportedKeyingMaterial() may be read from any thread.
// 3. send(): the bytes of one message, written whole, in call order; each completion is called once, in
//    call order, on the queue given to start (serialised: never two at once). A send before ready or after
//    the end completes with NetworkError(notConnected / cancelled).
// 4. receive(): at most one outstanding; delivers 1 … maximumLength bytes. The peer's end of stream is a
//    completion with no bytes and no error and `isComplete` set; a failure is a NetworkError and also moves
//    the connection to failed. May be called from any thread. Once a read has completed for a receive, the
//    connection reads ahead once (one buffer, never more) while the ready connection waits for the next
//    receive, which then takes that read's result or waits for it without a hop to the connection's strand.
//    A connection cancelled with bytes read ahead delivers cancelled, not the bytes.
// 5. The keying material named in the TLS options is exported once, when the handshake completes, so a
//    caller on another thread never touches the TLS session while I/O runs.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>

#include "Platform/Network/NetworkError.h"
#include "Platform/Network/NetworkParameters.h"
#include "Platform/Network/NetworkPath.h"
#include "Platform/Network/TLSServerContext.h"

namespace jorvale::platform {

class NetworkConnection : public std::enable_shared_from_this<NetworkConnection> {
public:
    enum class State { setup, waiting, preparing, ready, failed, cancelled };
    struct StateValue {
        State state = State::setup;
        std::optional<NetworkError> error;  // set for failed (and waiting)
    };

    using SendCompletion = std::function<void(std::optional<NetworkError>)>;
    using ReceiveCompletion =
        std::function<void(std::vector<std::uint8_t> bytes, std::optional<NetworkError> error, bool isComplete)>;

    // `socket` is connected; it lives on the parameters' socket queue (or NetworkRuntime's executor), where
    // the connection's strand then runs its reads, writes and TLS.
    static std::shared_ptr<NetworkConnection> makeAccepted(asio::ip::tcp::socket socket,
                                                           std::shared_ptr<TLSServerContext> tls,
                                                           const NetworkParameters& parameters);
    ~NetworkConnection();

    void start(asio::any_io_executor queue);
    void cancel();

    StateValue state() const;
    // Known from acceptance on; status unsatisfied once the connection failed or was cancelled.
    std::optional<NetworkPath> currentPath() const;
    std::optional<NetworkEndpoint> remoteEndpoint() const;
    // Exported at the end of the handshake; none before ready, or when the label was not asked for or the
    // export failed.
    std::optional<std::vector<std::uint8_t>> exportedKeyingMaterial(const std::string& label) const;
    // Negotiated at the handshake ("" before).
    std::string applicationProtocol() const;

    void send(std::vector<std::uint8_t> bytes, SendCompletion completion);
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength, ReceiveCompletion completion);

    // Whether the TLS session (and so any keying material) exists; false for a connection that never
    // finished its handshake.
    bool hasTLSMetadata() const;

private:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
    struct PendingSend {
        std::vector<std::uint8_t> bytes;
        SendCompletion completion;
    };

    NetworkConnection(asio::ip::tcp::socket socket, std::shared_ptr<TLSServerContext> tls, NetworkPath path,
                      std::shared_ptr<void> home);

    // One read's result, as a receive delivers it.
    struct Received {
        std::vector<std::uint8_t> bytes;
        std::optional<NetworkError> error;
        bool isComplete = false;
        bool final() const;  // an end or a failure: no read follows it
    };

    void setState(State state, std::optional<NetworkError> error = std::nullopt);
    // Under readMutex_: answers a receive from the result read ahead or parks it on the read under way;
    // false when the strand must decide. Unlocks `lock` before it delivers.
    bool answerLocked(State current, std::size_t maximumLength, ReceiveCompletion& completion,
                      std::unique_lock<std::mutex>& lock);
    // Under readMutex_: up to maximumLength bytes of the result read ahead.
    Received takeAhead(std::size_t maximumLength);
    // Posts the result to the queue; `now` (only from the strand's own read completion, whose receive returned
    // long before) enters the queue at once where it is free, without a round through the scheduler.
    void deliverReceived(ReceiveCompletion completion, Received result, bool now = false);
    // Strand-only.
    void startRead();
    void readDone(const std::error_code& error, std::size_t count);
    void fail(NetworkError error);
    void writeNext();
    // Posts `work` to the queue given to start, without wrapping it in a std::function; nothing before start.
    template <typename Work>
    void deliver(Work&& work) {
        if (queue_) asio::post(*queue_, std::forward<Work>(work));
    }
    void failPendingSends(const NetworkError& error);
    NetworkError translate(const std::error_code& code) const;

    // First, so it goes last: the socket queue's owner outlives the socket and the strands over it.
    std::shared_ptr<void> home_;
    std::shared_ptr<TLSServerContext> tls_;
    asio::strand<asio::any_io_executor> strand_;
    Stream stream_;
    std::optional<asio::strand<asio::any_io_executor>> queue_;

    mutable std::mutex mutex_;
    StateValue state_;
    NetworkPath path_;
    std::map<std::string, std::vector<std::uint8_t>> keyingMaterial_;
    std::string applicationProtocol_;
    bool tlsEstablished_ = false;

    // Strand-only.
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::vector<std::uint8_t> readBuffer_;  // the read under way reads into it

    // The receive side, from any thread.
    mutable std::mutex readMutex_;
    bool started_ = false;                // queue_ is set
    bool reading_ = false;                // a read is under way on the strand
    std::size_t readMaximum_ = 0;         // the size of that read
    ReceiveCompletion waiting_;           // the outstanding receive
    std::size_t waitingMaximum_ = 0;
    std::optional<Received> ahead_;       // a result no receive has taken yet
};

std::string_view stateName(NetworkConnection::State state);

} // namespace jorvale::platform
