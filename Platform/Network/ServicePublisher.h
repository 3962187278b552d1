#pragma once
// Publishes a listener's DNS-SD service and keeps its TXT record current. Replaceable, so tests can watch what
// is advertised without a daemon.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace jorvale::platform {

struct ServiceAdvertisement {
    std::string name;                  // instance name, unchanged
    std::string type;                  // e.g. "_jorvale._tcp"
    std::optional<std::string> domain; // none: the default local domain
    std::map<std::string, std::string> txtRecord;
    bool operator==(const ServiceAdvertisement&) const = default;
};

class ServicePublisher {
public:
    virtual ~ServicePublisher() = default;
    // Advertises `service` on `port`, replacing what was advertised before: a change of the TXT record alone
    // updates the record in place. Thread-safe; never throws (failures are logged).
    virtual void advertise(const ServiceAdvertisement& service, std::uint16_t port) = 0;
    // Removes the advertisement (nothing when none). Thread-safe.
    virtual void withdraw() = 0;
};

} // namespace jorvale::platform
