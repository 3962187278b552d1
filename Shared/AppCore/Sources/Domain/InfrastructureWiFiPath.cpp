/*
 * Filters a path's Wi-Fi interface names into a set, so order and repeats in the input do not
 * affect equality.
 */
#include "Shared/AppCore/Sources/Domain/InfrastructureWiFiPath.h"

namespace jorvale {

namespace {
constexpr const char* kPeerToPeerInterface = "awdl0";
}

InfrastructureWiFiPath::InfrastructureWiFiPath(bool isSatisfied, const std::vector<std::string>& wifiInterfaces) {
    if (!isSatisfied) return;
    for (const auto& name : wifiInterfaces) {
        if (name != kPeerToPeerInterface) interfaces_.insert(name);
    }
}

} // namespace jorvale
