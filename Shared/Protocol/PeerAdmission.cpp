/*
 * Writes the admission state as TXT record strings and as a JSON object, and rebuilds it from the
 * JSON form. The three functions share the same key names, so a renamed key must change in all of
 * them.
 */
#include "Shared/Protocol/PeerAdmission.h"

#include "Shared/Protocol/ControlJSON.h"

namespace jorvale {

using namespace controljson;

PeerAdmission::TXTRecord PeerAdmission::txtRecord() const {
    return TXTRecord{
        {"instance", instance.uuidString()},
        {"revision", std::to_string(revision)},
        {"availability", std::string(availability.rawValue())},
    };
}

void PeerAdmission::writeJSON(std::string& out) const {
    out += "{\"instance\":";
    writeString(instance.uuidString(), out);
    out += ",\"revision\":";
    // Written as a bare JSON number, unlike the quoted text in the TXT record.
    out += std::to_string(revision);
    out += ",\"availability\":";
    writeString(availability.rawValue(), out);
    out.push_back('}');
}

PeerAdmission PeerAdmission::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) fail("status", "must be an object");
    PeerAdmission admission;
    admission.instance = identifier(required(object, "instance"), "instance");
    admission.revision = unsignedInteger(required(object, "revision"), "revision", UINT64_MAX);
    // An unknown name is an error and does not fall back to the member's default.
    auto availability = AudioPeerAvailability::fromRawValue(string(required(object, "availability"), "availability"));
    if (!availability) fail("availability", "must name an availability");
    admission.availability = *availability;
    return admission;
}

} // namespace jorvale
