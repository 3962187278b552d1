/*
 * Tracks who owns the service and the availability it advertises. An accepted join leads to
 * connecting, occupy to occupied and beginRelease to releasing; from there finish frees the
 * service, or transfer gives it to another id and returns to connecting. Calls that do not fit the
 * current owner or state change nothing.
 */
#include "Shared/Protocol/ConnectionAdmission.h"

namespace jorvale {

ConnectionAdmission::ConnectionAdmission(bool available)
    : status_{UUID::random(), 0, available ? AudioPeerAvailability::available : AudioPeerAvailability::unavailable} {}

void ConnectionAdmission::transition(AudioPeerAvailability availability) {
    if (availability == status_.availability) {
        return;
    }
    status_ = PeerAdmission{status_.instance, status_.revision + 1, availability};
    // A copy, so an observer that replaces onChange from inside the call does not destroy the running callback.
    auto observer = onChange;
    if (observer) {
        observer(status_);
    }
}

AdmissionDecision ConnectionAdmission::respond(AdmissionRequest request, const std::string& candidate) {
    if (request == AdmissionRequest::join && !owner_ && status_.availability == AudioPeerAvailability::available) {
        // Set before the transition so that an observer already sees the new owner. The decision
        // is built afterwards and so carries the raised revision.
        owner_ = candidate;
        transition(AudioPeerAvailability::connecting);
        return AdmissionDecision{status_, true, std::nullopt};
    }
    return AdmissionDecision{status_, false, std::nullopt};
}

AdmissionDecision ConnectionAdmission::transfer(const std::string& from, const std::string& to) {
    if (isOwner(from) && status_.availability == AudioPeerAvailability::releasing) {
        owner_ = to;
        transition(AudioPeerAvailability::connecting);
        return AdmissionDecision{status_, true, std::nullopt};
    }
    return AdmissionDecision{status_, false, std::nullopt};
}

void ConnectionAdmission::finish(const std::string& id, bool available) {
    if (!isOwner(id)) {
        return;
    }
    // Cleared first, so that an observer told the service is available can have a join accepted
    // from inside the callback.
    owner_.reset();
    transition(available ? AudioPeerAvailability::available : AudioPeerAvailability::unavailable);
}

void ConnectionAdmission::occupy(const std::string& id) {
    if (isOwner(id) && status_.availability == AudioPeerAvailability::connecting) {
        transition(AudioPeerAvailability::occupied);
    }
}

void ConnectionAdmission::beginRelease(const std::string& id) {
    // No earlier state is required, so a connection that was never occupied can be released too.
    if (isOwner(id)) {
        transition(AudioPeerAvailability::releasing);
    }
}

void ConnectionAdmission::setIdle(bool available) {
    // While somebody owns the service its availability follows that connection, and this call is
    // ignored.
    if (!owner_) {
        transition(available ? AudioPeerAvailability::available : AudioPeerAvailability::unavailable);
    }
}

} // namespace jorvale
