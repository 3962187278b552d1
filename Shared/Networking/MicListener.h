#pragma once
// The receiving service's discoverable TLS listener.
//
// run() opens a listener with MicTransport::parameters on a system-chosen port, advertises "_jorvale._tcp"
// with the admission's TXT record (replaced on every admission change), and hands every accepted connection
// to `handler` in a connection task of its own on the main executor (at most 8 alive; at most 8 accepted
// connections wait for the accept loop). It runs until the listener fails (its error is thrown) or the
// calling coroutine is cancelled (CancellationError); before it returns every connection task has ended,
// every connection still waiting has been closed, and the listener is withdrawn.
//
// Must be awaited on the main executor; `admission` must outlive the run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Network/NetworkFaults.h"
#include "Platform/Network/ServicePublisher.h"
#include "Platform/Network/TLSIdentity.h"
#include "Shared/Networking/IncomingConnections.h"
#include "Shared/Protocol/ConnectionAdmission.h"

namespace jorvale {

// What a listener run uses besides its arguments; tests replace the publisher and the port, and may tell the
// network layer to raise faults. The socket queue is where the accepted connections' sockets and TLS run
// (absent: the network thread), kept alive by its owner as long as a connection on it lives.
struct MicListenerEnvironment {
    std::shared_ptr<platform::ServicePublisher> publisher;  // null: Avahi
    std::uint16_t port = 0;                                 // 0: any free port
    std::shared_ptr<platform::NetworkFaults> faults;        // null: none
    std::optional<asio::any_io_executor> socketQueue;
    std::shared_ptr<void> socketQueueOwner;
};

class MicListener {
public:
    static constexpr std::string_view serviceType = "_jorvale._tcp";
    static constexpr std::size_t pendingConnectionCapacity = 8;
    static constexpr std::int64_t connectionTaskLimit = 8;

    using Handler = IncomingConnections::Handler;

    using Environment = MicListenerEnvironment;

    static asio::awaitable<void> run(std::string name, std::shared_ptr<const platform::TLSIdentity> identity,
                                     ConnectionAdmission& admission, std::function<void(std::uint16_t)> onReady,
                                     Handler handler, Environment environment = Environment());
};

} // namespace jorvale
