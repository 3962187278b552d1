#pragma once
// The time within which a new outgoing transport must become ready.
//
// While the system's local-network permission prompt is up the budget is paused; once the prompt is
// gone a full budget starts again, so a user who is slow to answer does not make the dial fail.
// Plain value: the caller passes every instant in.

#include "Platform/Foundation/Duration.h"

#include <optional>

namespace jorvale {

class DialReadinessBudget {
public:
    DialReadinessBudget(Duration timeout, Instant now) : timeout_(timeout), deadline_(now + timeout) {}

    // Reports whether a permission prompt is up at `now`; true when the deadline changed.
    bool observe(bool waitingForPermission, Instant now);

    Duration timeout() const { return timeout_; }
    // The instant after which the wait has failed; none while paused (no limit is running).
    std::optional<Instant> deadline() const { return deadline_; }

    bool operator==(const DialReadinessBudget&) const = default;

private:
    Duration timeout_;
    std::optional<Instant> deadline_;
};

} // namespace jorvale
