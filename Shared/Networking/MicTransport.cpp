/*
 * Builds the network options for a TLS link, waits for a started transport to become usable, and
 * sorts its current route into unavailable, nearby or lan. The functions share no state and do not
 * call one another. The wait and the route check only read snapshots through a const reference, so
 * starting and cancelling the transport stay with the caller.
 */
#include "Shared/Networking/MicTransport.h"

#include <string>

#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Domain/DialReadinessBudget.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

platform::NetworkParameters MicTransport::parameters(std::shared_ptr<const platform::TLSIdentity> identity) {
    platform::NetworkParameters parameters;
    parameters.tls.minimumVersion = platform::TLSProtocolVersion::tls13;
    parameters.tls.applicationProtocols = {std::string(applicationProtocol)};
    parameters.tls.localIdentity = std::move(identity);
    parameters.tls.peerAuthenticationRequired = false;
    // NetworkSessionTransport::pairingExporter asks for this same label and rejects a result of
    // another length, so both sides must keep using the shared constants.
    parameters.tls.keyingMaterialExports = {
        platform::KeyingMaterialExport{std::string(SessionTransport::pairingExporterLabel),
                                       SessionTransport::pairingExporterLength}};
    parameters.tcp.noDelay = true;
    parameters.tcp.disableAckStretching = true;
    parameters.tcp.enableKeepalive = true;
    parameters.tcp.keepaliveIdle = std::chrono::seconds(10);
    parameters.tcp.keepaliveInterval = std::chrono::seconds(5);
    parameters.tcp.keepaliveCount = 3;
    parameters.includePeerToPeer = true;
    parameters.serviceClass = platform::ServiceClass::bestEffort;
    parameters.prohibitedInterfaceTypes = {platform::NetworkInterfaceType::cellular};
    return parameters;
}

asio::awaitable<void> MicTransport::waitUntilReady(const SessionTransport& connection, Duration timeout,
                                                   platform::Clock& clock) {
    const DialReadinessBudget budget(timeout, clock.now());
    for (;;) {
        // One snapshot serves the whole pass, so the state, its error and the name in the timeout
        // message belong together.
        SessionTransport::StateValue current = connection.state();
        switch (current.state) {
        case SessionTransport::State::failed:
            if (current.error) throw *current.error;
            throw platform::NetworkError(platform::NetworkErrc::notConnected);
        case SessionTransport::State::cancelled: throw platform::CancellationError();
        case SessionTransport::State::ready:
            // A cancelled caller gets the cancellation error even if the connection became ready
            // in the meantime.
            co_await platform::checkCancellation();
            co_return;
        case SessionTransport::State::setup:
        case SessionTransport::State::preparing:
        case SessionTransport::State::waiting:
            // The deadline is tested only in unfinished states, so a connection found ready after
            // it still succeeds. The sleep is not shortened to fit: a 25 ms timeout is noticed at
            // the poll near 30 ms. Without a deadline, polling goes on.
            if (budget.deadline() && clock.now() >= *budget.deadline()) {
                if (current.state == SessionTransport::State::waiting) {
                    if (current.error) throw *current.error;
                    throw platform::NetworkError(platform::NetworkErrc::notConnected);
                }
                throw MicError(std::string("建立 TLS/TCP 连接超时（") +
                               std::string(platform::stateName(current.state)) + "）");
            }
            break;
        }
        co_await clock.sleepUntil(clock.now() + Duration::milliseconds(10));
    }
}

ConnectionAttemptMachine::Path MicTransport::connectionPath(const SessionTransport& connection) {
    std::optional<platform::NetworkPath> path = connection.currentPath();
    if (!path || path->status != platform::NetworkPath::Status::satisfied) return ConnectionAttemptMachine::Path::unavailable;
    auto isPeerToPeer = [](const std::optional<platform::NetworkEndpoint>& endpoint) {
        return endpoint && endpoint->interface && endpoint->interface->name == peerToPeerInterfaceName;
    };
    // Order matters: the path's remote endpoint is tried first, then the connection's own
    // endpoint, then the interface list.
    if (isPeerToPeer(path->remoteEndpoint)) return ConnectionAttemptMachine::Path::nearby;
    if (isPeerToPeer(connection.endpoint())) return ConnectionAttemptMachine::Path::nearby;
    // Must precede front(), which is undefined on an empty vector. Only the first interface
    // counts: en0 followed by awdl0 gives lan, the reverse gives nearby.
    if (path->availableInterfaces.empty()) return ConnectionAttemptMachine::Path::lan;
    if (path->availableInterfaces.front().name == peerToPeerInterfaceName) return ConnectionAttemptMachine::Path::nearby;
    return ConnectionAttemptMachine::Path::lan;
}

} // namespace jorvale
