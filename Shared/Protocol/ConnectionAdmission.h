#pragma once
// The arbiter that lets one peer at a time own the receiving service, and the advertised admission state that
// goes out in the DNS-SD TXT record and in admission decisions.
//
// 1. Lives on the runtime's executor (the main thread); holds no locks.
// 2. Every call returns at once and none fails.
// 3. `onChange` runs synchronously inside the call that changed the availability, so an observer sees every
//    revision in order and none twice.

#include "Shared/Protocol/AdmissionDecision.h"
#include "Shared/Protocol/AdmissionRequest.h"
#include "Shared/Protocol/PeerAdmission.h"

#include <functional>
#include <optional>
#include <string>

namespace jorvale {

class ConnectionAdmission {
public:
    // A new random instance at revision 0, available or unavailable; no owner; no callback is made.
    explicit ConnectionAdmission(bool available);

    const PeerAdmission& status() const { return status_; }
    const std::optional<std::string>& owner() const { return owner_; }

    // Called with the new status after every change of availability. Does nothing until replaced.
    std::function<void(const PeerAdmission&)> onChange = [](const PeerAdmission&) {};

    // A join from `candidate` is accepted only while nobody owns the service and it is available; a status
    // request never changes anything.
    AdmissionDecision respond(AdmissionRequest request, const std::string& candidate);
    // Hands ownership from a connection that is being released to the returning peer's new connection.
    AdmissionDecision transfer(const std::string& from, const std::string& to);
    // Ends the ownership of `id`; the service becomes available or unavailable.
    void finish(const std::string& id, bool available);
    // Marks the owner's connection as established.
    void occupy(const std::string& id);
    // Marks the owner's connection as going away.
    void beginRelease(const std::string& id);
    // Opens or closes the service while nobody owns it.
    void setIdle(bool available);

    // The step every change goes through: a new availability raises the revision by one and calls `onChange`;
    // the same availability changes nothing.
    void transition(AudioPeerAvailability availability);

private:
    bool isOwner(const std::string& id) const { return owner_ && *owner_ == id; }

    PeerAdmission status_;
    std::optional<std::string> owner_;
};

} // namespace jorvale
