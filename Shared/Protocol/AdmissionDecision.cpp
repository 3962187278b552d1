/*
 * Writes an admission decision as JSON text and reads it back from a parsed object. Both
 * directions leave the nested status to PeerAdmission, and an empty resumeAudioAllowed writes no
 * key, so absent stays distinct from false.
 */
#include "Shared/Protocol/AdmissionDecision.h"

#include "Shared/Protocol/ControlJSON.h"

namespace jorvale {

using namespace controljson;

void AdmissionDecision::writeJSON(std::string& out) const {
    // Appends to whatever `out` already holds, so the object can be nested inside a larger
    // message.
    out += "{\"status\":";
    status.writeJSON(out);
    out += accepted ? ",\"accepted\":true" : ",\"accepted\":false";
    if (resumeAudioAllowed) {
        out += *resumeAudioAllowed ? ",\"resumeAudioAllowed\":true" : ",\"resumeAudioAllowed\":false";
    }
    out.push_back('}');
}

AdmissionDecision AdmissionDecision::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) fail("admissionDecision", "must be an object");
    AdmissionDecision decision;
    decision.status = PeerAdmission::fromJSON(required(object, "status"));
    decision.accepted = boolean(required(object, "accepted"), "accepted");
    if (const auto* value = member(object, "resumeAudioAllowed")) {
        decision.resumeAudioAllowed = boolean(*value, "resumeAudioAllowed");
    }
    return decision;
}

} // namespace jorvale
