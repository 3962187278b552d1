#pragma once
// SessionWidgetProvider: the connection widget's timelines, built afresh from the snapshot file on every
// request; it keeps no state between calls.
//
// 1. timeline(read, now) is the pure rule: a snapshot that is not disconnected and dated within
//    [now − 300 s, now] is shown as it is from now on and as disconnected from its expiry, when a reload is
//    due; anything else (no snapshot, disconnected, out of date, dated after now) is one disconnected
//    entry with the last peer, waiting for the application.
// 2. timeline(executor, now) reads the file through a new store of the shared container and never fails.
// 3. placeholder and the gallery preview read no file.

#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Extensions/Shared/SessionWidgetSnapshot.h"

namespace jorvale {

struct SessionWidgetEntry {
    double date = 0; // seconds since 1970
    SessionWidgetSnapshot snapshot;

    bool operator==(const SessionWidgetEntry&) const = default;
};

struct SessionWidgetTimeline {
    std::vector<SessionWidgetEntry> entries;
    // Ask again at or after this date; nothing: only when the application asks for a reload.
    std::optional<double> reloadAfter;

    bool operator==(const SessionWidgetTimeline&) const = default;
};

struct SessionWidgetProvider {
    static SessionWidgetSnapshot fallback(double now) {
        return SessionWidgetSnapshot{std::nullopt, SessionWidgetSnapshot::State::disconnected, AudioUseMode::duplex, now};
    }
    static SessionWidgetSnapshot gallery(double now);

    static SessionWidgetEntry placeholder(double now) { return SessionWidgetEntry{now, fallback(now)}; }
    static SessionWidgetTimeline timeline(const std::optional<SessionWidgetSnapshot>& read, double now);
    static asio::awaitable<SessionWidgetTimeline> timeline(asio::any_io_executor executor, double now);
};

} // namespace jorvale
