#pragma once
// How far the pairing of one session has come: waiting for the peer's identity, waiting for both users to
// confirm the code, testing the link with probes, ready, or closed. A pure value held by the session and traced
// on machine "connection.pairing".
//
// awaitingIdentity → confirming → (probing →) ready is the only forward path; "close" and "reset" are the only
// ways out of ready.

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Protocol/TraceOptions.h"

#include <optional>
#include <ostream>
#include <string>

namespace jorvale {

struct PairingStateMachine {
    struct Confirmation {
        bool local = false;          // the receiver's user approved
        bool remote = false;         // the peer approved
        bool requiresProbe = false;  // the link must pass probes before ready; fixed on entry
        bool operator==(const Confirmation&) const = default;
    };

    class Phase {
    public:
        enum class Case { confirming, awaitingIdentity, probing, ready, closed };

        static Phase confirming(Confirmation confirmation) { return Phase(Case::confirming, confirmation); }
        static Phase awaitingIdentity() { return Phase(Case::awaitingIdentity, {}); }
        static Phase probing() { return Phase(Case::probing, {}); }
        static Phase ready() { return Phase(Case::ready, {}); }
        static Phase closed() { return Phase(Case::closed, {}); }

        Case value() const { return case_; }
        // The flags while confirming; absent in every other phase.
        std::optional<Confirmation> confirmation() const {
            return case_ == Case::confirming ? std::optional(confirmation_) : std::nullopt;
        }
        // "confirming.local=<b>.remote=<b>.probe=<b>" or the case name.
        std::string description() const;

        bool operator==(const Phase& other) const {
            return case_ == other.case_ && (case_ != Case::confirming || confirmation_ == other.confirmation_);
        }

    private:
        Phase(Case value, Confirmation confirmation) : case_(value), confirmation_(confirmation) {}
        Case case_;
        Confirmation confirmation_;
    };

    Phase phase = Phase::awaitingIdentity();

    std::string traceState() const { return phase.description(); }
    std::string traceSnapshot() const { return traceState(); }

    // Probing and ready both count as a confirmed peer identity: audio and link probes are accepted then.
    bool isIdentityConfirmed() const {
        return phase.value() == Phase::Case::probing || phase.value() == Phase::Case::ready;
    }

    // The transitions; each returns whether the step completed ("identity.verified" entered confirming, an
    // approval completed the confirmation, probes reached ready).
    bool identityVerified(bool requiresProbe);
    bool approveLocal();
    bool approveRemote();
    bool probesSucceeded();
    void close();
    void reset();

    enum class Event { identityVerified, approveLocal, approveRemote, probesSucceeded, close, reset };
    static std::string_view eventName(Event event);

    struct Applied {
        // The transition's result; absent for "close" and "reset", which have none.
        std::optional<bool> result;
        std::optional<StateTraceRecord> record;
    };
    // Applies one transition (`requiresProbe` is used by identityVerified only) and builds its trace record: none
    // while tracing is off, none outside verbose mode when the text did not change; outcome transition when it
    // changed, else accepted when the result is true or absent, else ignored with reason "guardOrDuplicate".
    Applied apply(Event event, const TraceOptions& options, bool requiresProbe = false);

    bool operator==(const PairingStateMachine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PairingStateMachine::Phase& phase);

} // namespace jorvale
