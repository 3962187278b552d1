/*
 * Takes both hosts from one snapshot of the path, since a second currentPath() call could return a
 * different path and pair hosts that never belonged together.
 */
#include "Shared/Networking/SessionTransport.h"

namespace jorvale {

static_assert(SessionTransport::pairingExporterLabel.size() == 31);

std::optional<SessionRouteHosts> SessionTransport::routeHosts() const {
    std::optional<platform::NetworkPath> path = currentPath();
    if (!path) return std::nullopt;
    const auto& local = path->localEndpoint;
    // A present endpoint may still lack a usable host, hence the kind check.
    if (!local || local->kind != platform::NetworkEndpoint::Kind::hostPort) return std::nullopt;
    const auto& remote = path->remoteEndpoint;
    if (!remote || remote->kind != platform::NetworkEndpoint::Kind::hostPort) return std::nullopt;
    return SessionRouteHosts{local->host, remote->host};
}

} // namespace jorvale
