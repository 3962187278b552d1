#pragma once
// Ends the run of a session whose peer was refused admission, after the decision was sent. It carries no
// user-facing text: the owner reads the advertised state at the moment of refusal.

#include "Shared/Protocol/PeerAdmission.h"

#include <exception>

namespace jorvale {

class AdmissionEnded : public std::exception {
public:
    explicit AdmissionEnded(PeerAdmission status) : status_(status) {}
    const PeerAdmission& status() const { return status_; }
    const char* what() const noexcept override { return "admission ended"; }

private:
    PeerAdmission status_;
};

} // namespace jorvale
