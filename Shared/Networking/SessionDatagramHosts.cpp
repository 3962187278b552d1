/*
 * Narrows the path's interfaces to a single index in two stages. The path as a whole must pass
 * first, and one unfit interface discards it even beside a good one; the rest are then filtered by
 * type, name and host index, and the survivors counted.
 */
#include "Shared/Networking/SessionDatagramHosts.h"

#include <algorithm>
#include <string_view>

namespace jorvale {

namespace {

bool hasDeviceName(std::string_view name) {
    auto starts = [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
    return starts("en") || starts("eth") || starts("wl");
}

// A host that names no interface matches any index, so it narrows nothing.
bool matches(const platform::NetworkHost& host, std::uint32_t index) {
    return !host.interfaceIndex || *host.interfaceIndex == index;
}

} // namespace

std::optional<std::uint32_t> boundedReceiveInterface(const std::optional<platform::NetworkPath>& path,
                                                     const platform::NetworkHost& local,
                                                     const platform::NetworkHost& peer) {
    using Type = platform::NetworkInterfaceType;
    if (!path || path->status != platform::NetworkPath::Status::satisfied) return std::nullopt;
    const auto& interfaces = path->availableInterfaces;
    const bool unusable = std::any_of(interfaces.begin(), interfaces.end(), [](const platform::NetworkInterface& i) {
        return i.type == Type::cellular || i.type == Type::other;
    });
    if (unusable) return std::nullopt;
    std::optional<std::uint32_t> found;
    int candidates = 0;
    for (const platform::NetworkInterface& interface : interfaces) {
        if (interface.type != Type::wifi && interface.type != Type::wiredEthernet) continue;
        if (!hasDeviceName(interface.name)) continue;
        if (!matches(local, interface.index) || !matches(peer, interface.index)) continue;
        ++candidates;
        found = interface.index;
    }
    // Ambiguity counts as failure: en0 and en1 both surviving gives 2 and no result, but a local
    // host carrying en1's index leaves only en1.
    if (candidates != 1) return std::nullopt;
    return found;
}

} // namespace jorvale
