#pragma once
// The one network interface to which the receiving side of the speaker stream may bind its bounded media
// receiver, judged from the session connection's current path. A pure function; callable from any thread.

#include <cstdint>
#include <optional>

#include "Platform/Network/NetworkHost.h"
#include "Platform/Network/NetworkPath.h"

namespace jorvale {

// Absent unless the path is satisfied, uses no cellular interface and no interface of type other, and exactly
// one of its interfaces is Wi-Fi or wired Ethernet with a Linux name of such a device ("en…", "eth…", "wl…")
// whose index equals the interface index of each host that names one.
std::optional<std::uint32_t> boundedReceiveInterface(const std::optional<platform::NetworkPath>& path,
                                                     const platform::NetworkHost& local,
                                                     const platform::NetworkHost& peer);

} // namespace jorvale
