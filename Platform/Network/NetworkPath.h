#pragma once
// What a connection runs over: its endpoints and the interfaces the path may use. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jorvale::platform {

enum class NetworkInterfaceType { other, wifi, wiredEthernet, cellular, loopback };

struct NetworkInterface {
    std::string name;  // e.g. "eth0", "lo"
    NetworkInterfaceType type = NetworkInterfaceType::other;
    std::uint32_t index = 0;
    bool operator==(const NetworkInterface&) const = default;
};

struct NetworkEndpoint {
    // Only host-and-port endpoints carry a host and port; service endpoints carry a name.
    enum class Kind { hostPort, service };
    Kind kind = Kind::hostPort;
    std::string host;  // numeric address text ("127.0.0.1", "fe80::1%eth0"), or the service name
    std::uint16_t port = 0;
    std::optional<NetworkInterface> interface;
    bool operator==(const NetworkEndpoint&) const = default;
};

struct NetworkPath {
    enum class Status { satisfied, unsatisfied };
    Status status = Status::satisfied;
    std::optional<NetworkEndpoint> localEndpoint;
    std::optional<NetworkEndpoint> remoteEndpoint;
    // The interfaces the path may use, the one carrying the connection first.
    std::vector<NetworkInterface> availableInterfaces;
    bool operator==(const NetworkPath&) const = default;
};

} // namespace jorvale::platform
