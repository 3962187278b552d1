/*
 * Keeps a set of live owners and a set of waiting ones, and derives an Update by comparing whether
 * anyone waited before and after an edit. The editing methods therefore read isWaiting first,
 * change the sets and end in report. Owners become live through begin or replace, and observe
 * refuses others, so the waiting set stays within the live one.
 */
#include "Shared/AppCore/Sources/Domain/LocalNetworkPermissionWaits.h"

namespace jorvale {

std::string LocalNetworkPermissionWaits::Update::description() const {
    switch (kind_) {
    case Kind::changed: return waiting_ ? "changed(true)" : "changed(false)";
    case Kind::stale: return "stale";
    case Kind::unchanged: return "unchanged";
    }
    return "unchanged";
}

std::ostream& operator<<(std::ostream& out, const LocalNetworkPermissionWaits::Update& update) {
    return out << update.description();
}

// With two owners waiting, retiring one gives unchanged and retiring the other gives
// changed(false).
LocalNetworkPermissionWaits::Update LocalNetworkPermissionWaits::report(bool wasWaiting) const {
    const bool waiting = isWaiting();
    return waiting == wasWaiting ? Update::unchanged() : Update::changed(waiting);
}

LocalNetworkPermissionWaits::Update LocalNetworkPermissionWaits::replace(const UUID& oldOwner, const UUID& newOwner,
                                                                         bool preservingWait) {
    const bool wasWaiting = isWaiting();
    // Must be read before the erase below, which would lose the wait that may pass to the new
    // owner.
    const bool oldWaited = waiting_.count(oldOwner) > 0;
    active_.erase(oldOwner);
    waiting_.erase(oldOwner);
    active_.insert(newOwner);
    if (preservingWait && oldWaited) waiting_.insert(newOwner);
    return report(wasWaiting);
}

LocalNetworkPermissionWaits::Update LocalNetworkPermissionWaits::observe(bool waiting, const UUID& owner) {
    // A late report from a retired owner must not put it back among the waiting.
    if (active_.count(owner) == 0) return Update::stale();
    const bool wasWaiting = isWaiting();
    if (waiting) {
        waiting_.insert(owner);
    } else {
        waiting_.erase(owner);
    }
    return report(wasWaiting);
}

LocalNetworkPermissionWaits::Update LocalNetworkPermissionWaits::retire(const UUID& owner) {
    const bool wasWaiting = isWaiting();
    active_.erase(owner);
    waiting_.erase(owner);
    return report(wasWaiting);
}

LocalNetworkPermissionWaits::Update LocalNetworkPermissionWaits::cancel() {
    const bool wasWaiting = isWaiting();
    active_.clear();
    waiting_.clear();
    return report(wasWaiting);
}

} // namespace jorvale
