/*
 * Reads an event's payload back and renders the event as a trace name and fields. The accessors
 * ask the variant which type it holds and do not look at the kind, while traceFields switches on
 * the kind and relies on the factories having paired it with the right payload.
 */
#include "Shared/AppCore/Sources/Domain/AudioSystemEvent.h"

namespace jorvale {

namespace {
std::string boolText(bool value) { return value ? "true" : "false"; }
} // namespace

bool AudioSystemEvent::flag() const {
    const bool* value = std::get_if<bool>(&payload_);
    // Another payload type gives a null pointer and so false. A false result alone does not tell
    // whether the event carries a Boolean; kind() does.
    return value && *value;
}

std::optional<AudioApplicationActivity> AudioSystemEvent::activity() const {
    if (const auto* value = std::get_if<AudioApplicationActivity>(&payload_)) return *value;
    return std::nullopt;
}

std::optional<MicrophonePermission> AudioSystemEvent::permission() const {
    if (const auto* value = std::get_if<MicrophonePermission>(&payload_)) return *value;
    return std::nullopt;
}

std::string_view AudioSystemEvent::traceName() const {
    switch (kind_) {
    case Kind::interruptionEnded: return "interruption.ended";
    case Kind::routeChanged: return "route.changed";
    case Kind::applicationActivity: return "application.activity";
    case Kind::protectedDataAvailable: return "application.protectedData";
    case Kind::microphonePermission: return "permission.microphone";
    case Kind::localNetworkWaiting: return "permission.localNetwork";
    case Kind::interruptionBegan: return "interruption.began";
    case Kind::mediaServicesLost: return "mediaServices.lost";
    case Kind::mediaServicesReset: return "mediaServices.reset";
    case Kind::invalidInterruption: return "interruption.invalid";
    }
    return "interruption.invalid";
}

StateTraceFields AudioSystemEvent::traceFields() const {
    switch (kind_) {
    // The pointer is dereferenced unchecked because the routeChanged factory stores a RouteChange.
    // Only the reason is given here; AudioSystemState::diagnosticFields adds the rate and channel
    // counts.
    case Kind::routeChanged: return {{"routeReason", std::string(routeChange()->reason.rawValue())}};
    case Kind::applicationActivity: return {{"activity", std::string(activity()->rawValue())}};
    case Kind::protectedDataAvailable: return {{"protectedDataAvailable", boolText(flag())}};
    case Kind::microphonePermission: return {{"permission", std::string(permission()->rawValue())}};
    case Kind::localNetworkWaiting: return {{"waiting", boolText(flag())}};
    // The flag of interruptionEnded is left out, so both of its values produce the same empty
    // fields.
    case Kind::interruptionEnded:
    case Kind::interruptionBegan:
    case Kind::mediaServicesLost:
    case Kind::mediaServicesReset:
    case Kind::invalidInterruption: return {};
    }
    return {};
}

} // namespace jorvale
