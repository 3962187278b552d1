#pragma once
// What the desktop widget shows, as the application publishes it into "SessionWidget.json".
//
// File format: one compact JSON object {"peer":{"name":…,"kind":…},"state":…,"mode":…,"updatedAt":…}, the
// peer left out when there is none, `updatedAt` in seconds with fraction since 2001-01-01 00:00:00 UTC.
// Readers find keys by name and ignore unknown ones; a missing required member, a text outside its set or
// an `updatedAt` that is not a number makes the whole file unreadable. In memory times are seconds since
// 1970 (as the wall clock gives them). All values here are pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Extensions/Shared/SessionPeerKind.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/RawEnum.h"
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"

namespace jorvale {

// Seconds from 1970-01-01 to 2001-01-01, the origin of the dates in the widget and controls JSON.
inline constexpr double kSecondsFrom1970To2001 = 978'307'200.0;

struct SessionWidgetPeer {
    std::string name;
    SessionPeerKind kind = SessionPeerKind::mobile;

    // The peer of a device name: trimmed of white space and line breaks, cut to 120 characters; nothing
    // when the trimmed name is empty.
    static std::optional<SessionWidgetPeer> make(std::string_view name, SessionPeerKind kind);

    bool operator==(const SessionWidgetPeer&) const = default;
};

struct SessionWidgetSnapshot {
    class State : public RawEnum<State> {
    public:
        enum Case : std::uint8_t { disconnected, reconnecting, ready, active };
        static constexpr std::array<std::string_view, 4> kCaseNames{"disconnected", "reconnecting", "ready", "active"};
        using RawEnum::RawEnum;
    };

    // A reader treats a snapshot that is not disconnected as out of date this long after `updatedAt`.
    static constexpr double lifetimeSeconds = 300.0;

    std::optional<SessionWidgetPeer> peer;
    State state = State::disconnected;
    AudioUseMode mode = AudioUseMode::duplex;
    double updatedAt = 0; // seconds since 1970

    bool operator==(const SessionWidgetSnapshot&) const = default;

    double expiresAt() const { return updatedAt + lifetimeSeconds; }
    // Same peer, state disconnected, mode duplex, dated `at`.
    SessionWidgetSnapshot disconnected(double at) const;

    // reconnecting while reconnecting; active while ready with audio running; ready while ready otherwise;
    // disconnected in every other connection phase. Reads nothing else of the snapshot.
    static State stateFor(const RuntimeSnapshot& snapshot);

    // The file's bytes. Throws std::invalid_argument for an `updatedAt` that is not finite, and the JSON
    // library's error for a name that is not valid UTF-8.
    std::string encodedJSON() const;
    // Nothing for bytes that break any rule of the file format.
    static std::optional<SessionWidgetSnapshot> decodeJSON(std::string_view json);
};

// The one widget's kind and the address through which it opens the application.
struct SessionSurfaceRoute {
    static constexpr std::string_view kind = "com.jorvale.mac.connection-status";
    static constexpr std::string_view home = "jorvale-mac://home";
};

} // namespace jorvale
