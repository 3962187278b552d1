#pragma once
// What a UDP flow or listener is built with: the local host it must use, the interface types it must avoid,
// and the flags callers read back. A plain value.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "Platform/Network/NetworkHost.h"
#include "Platform/Network/NetworkParameters.h"
#include "Platform/Network/NetworkPath.h"
#include "Platform/Network/NetworkPathInspector.h"

namespace jorvale::platform {

struct UDPParameters {
    // Bound with any port; absent: the system chooses the address.
    std::optional<NetworkHost> requiredLocalHost;
    // Linux has no separate peer-to-peer link class; kept for callers that read it back.
    bool includePeerToPeer = false;
    ServiceClass serviceClass = ServiceClass::bestEffort;
    // A flow whose local address sits on an interface of one of these types fails.
    std::vector<NetworkInterfaceType> prohibitedInterfaceTypes;
    // Datagrams an incoming flow holds for its reader; older ones are dropped beyond this.
    std::size_t incomingQueueCapacity = 256;
    // Per-source flows a listener keeps at once; datagrams from further sources are dropped.
    std::size_t maximumIncomingFlows = 64;
    std::shared_ptr<const NetworkPathInspector> pathInspector = SystemNetworkPathInspector::shared();
    // Where the socket is read and written (a listener's incoming flows too); absent: the process's network
    // thread (NetworkRuntime).
    std::optional<asio::any_io_executor> socketQueue;
};

// The largest datagram a flow reads; longer ones are delivered cut to this length plus one byte so readers can
// refuse them by size.
inline constexpr std::size_t kUDPReceiveBufferByteCount = 65'536;

} // namespace jorvale::platform
