#pragma once
// Tells whether a newly observed network-path signature counts as a change of path.
//
// For Wi-Fi path signatures, a session that is ready on the LAN does not count interfaces that merely
// appear as a change: only losing one of the interfaces it had does.

#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"
#include "Shared/AppCore/Sources/Domain/InfrastructureWiFiPath.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>

namespace jorvale {

template <std::equality_comparable Signature>
class ConnectionPathObservation {
public:
    ConnectionPathObservation() = default;

    // Stores the signature; true when it differs from a previous one (the first observation is no change).
    bool observe(const Signature& signature) {
        const bool changed = signature_.has_value() && !(*signature_ == signature);
        if (changed) revision_ += 1;
        signature_ = signature;
        return changed;
    }

    // While ready on the LAN, a path that keeps every interface of a non-empty previous path is no change,
    // and it is not stored, so the comparison stays against the interfaces the session started with.
    bool observe(const InfrastructureWiFiPath& path, const ConnectionAttemptMachine& machine)
        requires std::same_as<Signature, InfrastructureWiFiPath>
    {
        if (machine.phase() == ConnectionAttemptMachine::Phase::ready() &&
            machine.path() == ConnectionAttemptMachine::Path::lan && signature_ && !signature_->interfaces().empty()) {
            const auto& now = path.interfaces();
            const bool kept = std::all_of(signature_->interfaces().begin(), signature_->interfaces().end(),
                                          [&](const std::string& name) { return now.count(name) > 0; });
            if (kept) return false;
        }
        return observe(path);
    }

    std::int64_t revision() const { return revision_; }
    const std::optional<Signature>& signature() const { return signature_; }

    bool operator==(const ConnectionPathObservation&) const = default;

private:
    std::int64_t revision_ = 0;
    std::optional<Signature> signature_;
};

} // namespace jorvale
