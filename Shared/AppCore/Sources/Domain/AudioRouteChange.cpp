/*
 * Converts route change reasons to and from text, with the switch in rawValue as the one table
 * that fromRawValue searches, so both directions agree.
 */
#include "Shared/AppCore/Sources/Domain/AudioRouteChange.h"

namespace jorvale {

std::optional<AudioRouteChange> AudioRouteChange::fromRawValue(std::string_view text) {
    for (AudioRouteChange change : allCases()) {
        // The match is exact and case-sensitive: "Other" yields nothing and is not mapped to
        // other.
        if (change.rawValue() == text) return change;
    }
    return std::nullopt;
}

std::string_view AudioRouteChange::rawValue() const {
    switch (value_) {
    case deviceConnected: return "deviceConnected";
    case deviceDisconnected: return "deviceDisconnected";
    case configuration: return "configuration";
    case other: return "other";
    case reconciled: return "reconciled";
    }
    return "other";
}

} // namespace jorvale
