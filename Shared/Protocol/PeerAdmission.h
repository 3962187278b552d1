#pragma once
// The advertised admission state of the receiving service: which service instance, how many availability
// changes it has seen, and whether a peer may join now. Carried in the DNS-SD TXT record and inside admission
// decisions.

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerAvailability.h"

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jorvale {

struct PeerAdmission {
    UUID instance;
    std::uint64_t revision = 0;
    AudioPeerAvailability availability = AudioPeerAvailability::available;

    // The TXT record entries: "instance" (upper-case UUID), "revision" (decimal), "availability" (case name).
    using TXTRecord = std::map<std::string, std::string>;
    TXTRecord txtRecord() const;

    // {"instance","revision","availability"}, all required.
    void writeJSON(std::string& out) const;
    // Throws ControlMessageDecodingError naming the key at fault.
    static PeerAdmission fromJSON(const nlohmann::json& object);

    bool operator==(const PeerAdmission&) const = default;
};

} // namespace jorvale
