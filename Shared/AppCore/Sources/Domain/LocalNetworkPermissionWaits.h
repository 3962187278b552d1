#pragma once
// Which owners (each named by a UUID) are alive and which of them are held up by the local-network
// permission; every change reports whether the answer to "is anyone waiting?" flipped.

#include "Platform/Foundation/UUID.h"

#include <ostream>
#include <string>
#include <unordered_set>

namespace jorvale {

class LocalNetworkPermissionWaits {
public:
    class Update {
    public:
        enum class Kind { changed, stale, unchanged };

        // Whether anyone waits flipped; `waiting` is the new answer.
        static Update changed(bool waiting) { return Update(Kind::changed, waiting); }
        // The report came from an owner that is not alive; nothing changed.
        static Update stale() { return Update(Kind::stale, false); }
        static Update unchanged() { return Update(Kind::unchanged, false); }

        Kind kind() const { return kind_; }
        // The new answer of a `changed` update; false otherwise.
        bool waiting() const { return waiting_; }
        // "changed(true)", "stale", "unchanged".
        std::string description() const;

        bool operator==(const Update&) const = default;

    private:
        Update(Kind kind, bool waiting) : kind_(kind), waiting_(waiting) {}
        Kind kind_;
        bool waiting_;
    };

    LocalNetworkPermissionWaits() = default;

    bool isWaiting() const { return !waiting_.empty(); }
    bool isWaiting(const UUID& owner) const { return waiting_.count(owner) > 0; }

    void begin(const UUID& owner) { active_.insert(owner); }
    // The new owner takes the old one's place; with `preservingWait` it also takes over its wait.
    Update replace(const UUID& oldOwner, const UUID& newOwner, bool preservingWait);
    // Reports whether `owner` waits now; `stale` for an owner that is not alive.
    Update observe(bool waiting, const UUID& owner);
    Update retire(const UUID& owner);
    Update cancel();

    bool operator==(const LocalNetworkPermissionWaits&) const = default;

private:
    Update report(bool wasWaiting) const;

    std::unordered_set<UUID> active_;
    std::unordered_set<UUID> waiting_;
};

std::ostream& operator<<(std::ostream& out, const LocalNetworkPermissionWaits::Update& update);

} // namespace jorvale
