#pragma once
// The Wi-Fi interfaces over which a network path reaches the infrastructure network.
//
// The peer-to-peer interface "awdl0" is never counted: it carries nearby links, not the LAN.

#include <set>
#include <string>
#include <vector>

namespace jorvale {

class InfrastructureWiFiPath {
public:
    InfrastructureWiFiPath() = default;
    // Empty when the path is not satisfied.
    InfrastructureWiFiPath(bool isSatisfied, const std::vector<std::string>& wifiInterfaces);

    const std::set<std::string>& interfaces() const { return interfaces_; }

    bool operator==(const InfrastructureWiFiPath&) const = default;

private:
    std::set<std::string> interfaces_;
};

} // namespace jorvale
