#pragma once
// Reads a connected socket's path: local and peer address (getsockname/getpeername) and the interface that
// carries the local address (getifaddrs). Replaceable so tests can present any path.

#include <memory>
#include <string_view>

#include "Platform/Network/NetworkPath.h"

namespace jorvale::platform {

class NetworkPathInspector {
public:
    virtual ~NetworkPathInspector() = default;
    // The path of the connected socket `fd`; status satisfied. Thread-safe.
    virtual NetworkPath inspect(int fd) const = 0;
};

class SystemNetworkPathInspector final : public NetworkPathInspector {
public:
    static std::shared_ptr<const NetworkPathInspector> shared();
    NetworkPath inspect(int fd) const override;

    // How an interface name is classified: "lo" loopback, "wl…" Wi-Fi, "wwan…", "rmnet…", "ppp…" cellular,
    // "eth…", "en…" wired, anything else other.
    static NetworkInterfaceType classify(std::string_view name);
};

} // namespace jorvale::platform
