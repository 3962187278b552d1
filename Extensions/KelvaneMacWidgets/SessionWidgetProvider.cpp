/*
 * Turns the snapshot last read into dated entries for the widget. The coroutine overload does the
 * reading and passes its result, or nothing, to the plain overload, which chooses between a live
 * pair of entries and a single disconnected one.
 */
#include "Extensions/KelvaneMacWidgets/SessionWidgetProvider.h"

#include "Extensions/Shared/SessionWidgetStore.h"

namespace jorvale {

SessionWidgetSnapshot SessionWidgetProvider::gallery(double now) {
    return SessionWidgetSnapshot{SessionWidgetPeer::make("iPad Pro", SessionPeerKind::iPad),
                                 SessionWidgetSnapshot::State::active, AudioUseMode::duplex, now};
}

SessionWidgetTimeline SessionWidgetProvider::timeline(const std::optional<SessionWidgetSnapshot>& read, double now) {
    SessionWidgetSnapshot snapshot = read ? *read : fallback(now);
    // Both ends count as fresh: a snapshot dated 1000 passes from 1000 to 1300, giving entries at
    // now and at 1300, and fails at 1301.
    bool fresh = snapshot.state != SessionWidgetSnapshot::State::disconnected && snapshot.updatedAt <= now &&
                 now <= snapshot.expiresAt();
    if (fresh) {
        double expiry = snapshot.expiresAt();
        return SessionWidgetTimeline{{SessionWidgetEntry{now, snapshot}, SessionWidgetEntry{expiry, snapshot.disconnected(expiry)}},
                                     expiry};
    }
    return SessionWidgetTimeline{{SessionWidgetEntry{now, snapshot.disconnected(now)}}, std::nullopt};
}

asio::awaitable<SessionWidgetTimeline> SessionWidgetProvider::timeline(asio::any_io_executor executor, double now) {
    std::optional<SessionWidgetSnapshot> read;
    // A null store leaves read empty, so the fallback is shown.
    if (std::shared_ptr<SessionWidgetStore> store = SessionWidgetStore::appGroup(executor)) read = co_await store->read();
    co_return timeline(read, now);
}

} // namespace jorvale
