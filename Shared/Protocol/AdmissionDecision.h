#pragma once
// The arbiter's answer to an admission request, as sent back to the peer in an admissionResult message.

#include "Shared/Protocol/PeerAdmission.h"

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jorvale {

struct AdmissionDecision {
    // The arbiter's state after the decision.
    PeerAdmission status;
    bool accepted = false;
    // Whether a resumed logical session may restart its audio; the arbiter leaves it absent, the runtime sets it.
    std::optional<bool> resumeAudioAllowed;

    // {"status":{...},"accepted":..,"resumeAudioAllowed":..}; the last key only when present.
    void writeJSON(std::string& out) const;
    // `status` and `accepted` required; a missing or null `resumeAudioAllowed` is absent.
    // Throws ControlMessageDecodingError.
    static AdmissionDecision fromJSON(const nlohmann::json& object);

    bool operator==(const AdmissionDecision&) const = default;
};

} // namespace jorvale
