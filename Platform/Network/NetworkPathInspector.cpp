/*
 * Turns a socket descriptor into a path by reading both of its addresses and then searching the
 * system's interface list for the local one. Mapped IPv4 addresses are rewritten first, because
 * both the endpoint text and the interface search depend on the address family. A step that fails
 * leaves its part of the path empty instead of raising an error.
 */
#include "Platform/Network/NetworkPathInspector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace jorvale::platform {

namespace {

bool sameAddress(const sockaddr* a, const sockaddr_storage& b) {
    if (a == nullptr || a->sa_family != b.ss_family) return false;
    if (a->sa_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(&b)->sin_addr, sizeof(in_addr)) == 0;
    }
    if (a->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// An IPv4 peer reached through a dual-stack socket shows as ::ffff:a.b.c.d; report it as plain IPv4.
void unmapV4(sockaddr_storage& storage) {
    if (storage.ss_family != AF_INET6) return;
    auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
    if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return;
    // Built in a separate variable because both address forms share the same storage. The port is
    // copied as it is, since both keep it in network byte order.
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six->sin6_port;
    std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], 4);
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, &four, sizeof four);
}

std::optional<NetworkEndpoint> endpointOf(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    NetworkEndpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto* four = reinterpret_cast<const sockaddr_in*>(&storage);
        if (inet_ntop(AF_INET, &four->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        endpoint.port = ntohs(four->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
        endpoint.port = ntohs(six->sin6_port);
    } else {
        // Other families, such as local sockets, have no host and port to report.
        return std::nullopt;
    }
    endpoint.host = text;
    return endpoint;
}

} // namespace

std::shared_ptr<const NetworkPathInspector> SystemNetworkPathInspector::shared() {
    static const auto inspector = std::make_shared<const SystemNetworkPathInspector>();
    return inspector;
}

NetworkInterfaceType SystemNetworkPathInspector::classify(std::string_view name) {
    // substr clamps to the length of the name, so one shorter than the prefix simply differs.
    auto starts = [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
    // Matched whole, unlike the prefixes below: "wlan0" is wifi and "enp3s0" wired, but "lo0" is
    // other.
    if (name == "lo") return NetworkInterfaceType::loopback;
    if (starts("wwan") || starts("rmnet") || starts("ppp")) return NetworkInterfaceType::cellular;
    if (starts("wl")) return NetworkInterfaceType::wifi;
    if (starts("eth") || starts("en")) return NetworkInterfaceType::wiredEthernet;
    return NetworkInterfaceType::other;
}

NetworkPath SystemNetworkPathInspector::inspect(int fd) const {
    NetworkPath path;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t length = sizeof local;
    bool hasLocal = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    // getsockname overwrote the length with the size it used, so it is set back to the full
    // buffer.
    length = sizeof peer;
    bool hasPeer = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    if (hasLocal) unmapV4(local);
    if (hasPeer) unmapV4(peer);
    if (hasLocal) path.localEndpoint = endpointOf(local);
    if (hasPeer) path.remoteEndpoint = endpointOf(peer);
    // getpeername fails on a socket that is not connected; the local endpoint is still reported.
    if (!hasPeer) path.status = NetworkPath::Status::unsatisfied;

    ifaddrs* list = nullptr;
    if (hasLocal && getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // The list has an entry for each address of an interface, so the search goes by
            // address and takes the name from the match.
            if (!sameAddress(entry->ifa_addr, local) || entry->ifa_name == nullptr) continue;
            NetworkInterface interface{entry->ifa_name, classify(entry->ifa_name), if_nametoindex(entry->ifa_name)};
            path.availableInterfaces.push_back(interface);
            if (path.localEndpoint) path.localEndpoint->interface = interface;
            // The peer is reached over the interface that carries our address.
            if (path.remoteEndpoint) path.remoteEndpoint->interface = interface;
            break;
        }
        // The name was copied into the path, so nothing there points into the freed list.
        freeifaddrs(list);
    }
    return path;
}

} // namespace jorvale::platform
