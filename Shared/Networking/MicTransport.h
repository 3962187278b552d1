#pragma once
// The receiving service's link parameters, the wait until an accepted connection is ready, and the
// classification of a connection's path. No state; every operation may run on any thread.

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Network/NetworkParameters.h"
#include "Platform/Network/TLSIdentity.h"
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"
#include "Shared/Networking/SessionTransport.h"

namespace jorvale {

class MicTransport {
public:
    static constexpr std::string_view applicationProtocol = "jorvale-tcp-v1";
    // The peer-to-peer Wi-Fi interface.
    static constexpr std::string_view peerToPeerInterfaceName = "awdl0";

    // TLS 1.3 minimum, the one ALPN name, the server identity, no client certificate, the channel-binding
    // export; TCP no delay, quick acks, keep-alive after 10 s idle with 3 probes 5 s apart; cellular
    // interfaces prohibited. Fresh options on every call.
    static platform::NetworkParameters parameters(std::shared_ptr<const platform::TLSIdentity> identity);

    // Polls the started connection every 10 ms until it is ready. Throws the connection's failure error,
    // CancellationError when it was cancelled or the calling coroutine is, the waiting state's error at the
    // deadline, or MicError "建立 TLS/TCP 连接超时（setup）" / "…（preparing）". Never changes the connection.
    static asio::awaitable<void> waitUntilReady(const SessionTransport& connection, Duration timeout,
                                                platform::Clock& clock = platform::SystemContinuousClock::shared());

    static ConnectionAttemptMachine::Path connectionPath(const SessionTransport& connection);
};

} // namespace jorvale
