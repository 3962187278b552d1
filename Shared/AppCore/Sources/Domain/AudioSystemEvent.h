/*
 * Models a system report as a tagged value: a kind and a variant payload. The constructor is
 * private, so callers build events through the named factories, each of which joins a kind to its
 * payload type. A receiver switches on kind() and then reads the accessor that fits, as
 * AudioSystemState::receive does.
 */
#pragma once
// One report of the operating system's audio session: interruptions, loss and reset of the media
// services, route changes, application activity, protected-data availability, microphone permission
// and local-network permission waits.

#include "Shared/AppCore/Sources/Domain/AudioApplicationActivity.h"
#include "Shared/AppCore/Sources/Domain/AudioHardwareRoute.h"
#include "Shared/AppCore/Sources/Domain/AudioRouteChange.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

#include <string_view>
#include <variant>

namespace jorvale {

class AudioSystemEvent {
public:
    // Kept beside the payload because the variant cannot identify the case by itself: three kinds
    // hold a Boolean and five hold nothing.
    enum class Kind {
        interruptionEnded,
        routeChanged,
        applicationActivity,
        protectedDataAvailable,
        microphonePermission,
        localNetworkWaiting,
        interruptionBegan,
        mediaServicesLost,
        mediaServicesReset,
        invalidInterruption,
    };

    // Reason and route travel together because AudioSystemState::receive needs both: the route to
    // compare with the bound one, and the reason to decide whether a new format may be adopted.
    struct RouteChange {
        AudioRouteChange reason;
        AudioHardwareRoute route;
        bool operator==(const RouteChange&) const = default;
    };

    static AudioSystemEvent interruptionEnded(bool flag) { return AudioSystemEvent(Kind::interruptionEnded, flag); }
    static AudioSystemEvent routeChanged(AudioRouteChange reason, AudioHardwareRoute route) {
        // The route arrives by value and is moved on, which spares another copy of its port lists.
        return AudioSystemEvent(Kind::routeChanged, RouteChange{reason, std::move(route)});
    }
    static AudioSystemEvent applicationActivity(AudioApplicationActivity activity) {
        return AudioSystemEvent(Kind::applicationActivity, activity);
    }
    static AudioSystemEvent protectedDataAvailable(bool available) {
        return AudioSystemEvent(Kind::protectedDataAvailable, available);
    }
    static AudioSystemEvent microphonePermission(MicrophonePermission permission) {
        return AudioSystemEvent(Kind::microphonePermission, permission);
    }
    static AudioSystemEvent localNetworkWaiting(bool waiting) { return AudioSystemEvent(Kind::localNetworkWaiting, waiting); }
    // The monostate marks an event without payload, so two such events are equal exactly when
    // their kinds are.
    static AudioSystemEvent interruptionBegan() { return AudioSystemEvent(Kind::interruptionBegan, std::monostate()); }
    static AudioSystemEvent mediaServicesLost() { return AudioSystemEvent(Kind::mediaServicesLost, std::monostate()); }
    static AudioSystemEvent mediaServicesReset() { return AudioSystemEvent(Kind::mediaServicesReset, std::monostate()); }
    static AudioSystemEvent invalidInterruption() {
        return AudioSystemEvent(Kind::invalidInterruption, std::monostate());
    }

    Kind kind() const { return kind_; }
    // The Boolean of interruptionEnded, protectedDataAvailable and localNetworkWaiting; false otherwise.
    bool flag() const;
    // Payloads of the cases that carry them; nothing for any other case.
    const RouteChange* routeChange() const { return std::get_if<RouteChange>(&payload_); }
    // Returned by value, so the result may outlive the event. The pointer from routeChange()
    // refers into the event and is valid only while that event exists and is not assigned to.
    std::optional<AudioApplicationActivity> activity() const;
    std::optional<MicrophonePermission> permission() const;

    // "interruption.began", "route.changed" …
    std::string_view traceName() const;
    StateTraceFields traceFields() const;

    // Case and payload; a route compares field by field.
    bool operator==(const AudioSystemEvent&) const = default;

private:
    using Payload = std::variant<std::monostate, bool, RouteChange, AudioApplicationActivity, MicrophonePermission>;
    // Does not check that kind and payload belong together. A new factory must keep the pairing,
    // or traceFields and AudioSystemState::receive would dereference an empty result.
    AudioSystemEvent(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

} // namespace jorvale
