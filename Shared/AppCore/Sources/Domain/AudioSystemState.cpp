/*
 * Decides from system events whether audio has to stop, and for what cause. The receive method
 * records what each event says about availability, activity, protected data and permission, and
 * returns a cause or nothing. Routes are judged against boundRoute_, which receive may replace and
 * both routeBindingStopCause and diagnosticFields read. To log the route that was bound before an
 * event, call diagnosticFields before receive.
 */
#include "Shared/AppCore/Sources/Domain/AudioSystemState.h"

#include <charconv>
#include <cmath>
#include <string>

namespace jorvale {

namespace {

using Kind = AudioSystemEvent::Kind;

// Requires channels in both directions, so an input-only or output-only route fails. The finite
// test is needed beside the sign test because positive infinity is greater than zero.
bool isUsable(const AudioHardwareRoute& route) {
    return route.inputChannels() > 0 && route.outputChannels() > 0 && std::isfinite(route.sampleRate()) &&
           route.sampleRate() > 0;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

// The shortest decimal text that reads back to the same double, always with a fractional part
// ("48000.0"); very large or small magnitudes use an exponent ("1e+16").
std::string rateText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Ample for the shortest form in the ranges chosen below, which is why the conversion's error
    // code is not examined. No terminator is written, so the text ends at result.ptr.
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Zero needs its own test because it lies below the lower bound. For example, 0.0001 stays
    // fixed, while 0.00001 becomes "1e-05".
    const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (fixed && text.find('.') == std::string::npos) text += ".0";
    return text;
}

} // namespace

// The phase and mode decide whether an event stops audio, but availability, activity, protected
// data and permission are recorded in any phase. Availability and permission are consulted again
// by routeBindingStopCause.
std::optional<AudioSystemStopCause> AudioSystemState::receive(const AudioSystemEvent& event, AudioUseMode mode,
                                                              AudioPhase phase) {
    const bool audioActive = phase == AudioPhase::preparing || phase == AudioPhase::running;
    switch (event.kind()) {
    case Kind::interruptionBegan: return AudioSystemStopCause::interruption;
    case Kind::interruptionEnded:
    case Kind::invalidInterruption:
    case Kind::localNetworkWaiting: return std::nullopt;
    case Kind::mediaServicesLost:
        // A repeated loss is reported once; the next one counts only after a reset has restored
        // availability.
        if (!isAvailable_) return std::nullopt;
        isAvailable_ = false;
        return AudioSystemStopCause::mediaServicesLost;
    case Kind::mediaServicesReset:
        // A reset yields a stop cause even when no loss was reported before it.
        isAvailable_ = true;
        return AudioSystemStopCause::mediaServicesReset;
    case Kind::applicationActivity: {
        const AudioApplicationActivity activity = *event.activity();
        activity_ = activity;
        // Moving to the background ends only a start in progress; audio already running continues.
        if (phase == AudioPhase::preparing && activity == AudioApplicationActivity::background) {
            return AudioSystemStopCause::foregroundRequired;
        }
        return std::nullopt;
    }
    case Kind::protectedDataAvailable:
        protectedDataAvailable_ = event.flag();
        if (phase == AudioPhase::preparing && !event.flag()) return AudioSystemStopCause::foregroundRequired;
        return std::nullopt;
    case Kind::microphonePermission: {
        // Read before the member is overwritten, since the check for a granted permission turning
        // unknown needs the old value. Going from unknown to unknown does not stop audio.
        const MicrophonePermission previous = microphonePermission_;
        const MicrophonePermission permission = *event.permission();
        microphonePermission_ = permission;
        // Only audio that captures the microphone depends on the permission.
        if (mode == AudioUseMode::speaker || !audioActive) return std::nullopt;
        if (permission == MicrophonePermission::denied) return AudioSystemStopCause::microphonePermissionRevoked;
        if (permission == MicrophonePermission::unknown && previous == MicrophonePermission::granted) {
            return AudioSystemStopCause::microphonePermissionRevoked;
        }
        return std::nullopt;
    }
    case Kind::routeChanged: {
        if (!audioActive || !boundRoute_) return std::nullopt;
        const auto& change = *event.routeChange();
        // Ports are compared first, so a port change stops audio even where the new format alone
        // would have been adopted.
        if (change.route.portsDiffer(*boundRoute_, mode)) return AudioSystemStopCause::routeChanged;
        if (!change.route.formatDiffers(*boundRoute_, mode)) return std::nullopt;
        // A duplex start may still settle its format; a usable new format becomes the bound one.
        if (phase == AudioPhase::preparing && mode == AudioUseMode::duplex &&
            change.reason == AudioRouteChange::configuration && isUsable(change.route)) {
            // Later events are measured against this route. If a duplex start bound at 48000 Hz
            // settles at 24000 Hz, another report of 24000 Hz changes nothing, whereas the same
            // switch while running returns routeChanged.
            boundRoute_ = change.route;
            return std::nullopt;
        }
        return AudioSystemStopCause::routeChanged;
    }
    }
    return std::nullopt;
}

std::optional<AudioSystemStopCause> AudioSystemState::routeBindingStopCause(const AudioHardwareRoute& route,
                                                                            bool reusingDuplexIO) const {
    // Without reuse, only the conditions for a foreground start matter; the given route is not
    // examined.
    if (!reusingDuplexIO) {
        if (allowsForegroundStart()) return std::nullopt;
        return AudioSystemStopCause::foregroundRequired;
    }
    // The order of the checks picks the cause when several apply: lost services come before a
    // missing permission, and that before a route mismatch.
    if (!isAvailable_) return AudioSystemStopCause::mediaServicesLost;
    if (microphonePermission_ != MicrophonePermission::granted) {
        return AudioSystemStopCause::microphonePermissionRevoked;
    }
    // The bound route is tested before the comparisons below dereference it. Having none counts as
    // a changed route, because there is nothing to reuse.
    if (!boundRoute_ || !isUsable(route)) return AudioSystemStopCause::routeChanged;
    if (route.portsDiffer(*boundRoute_, AudioUseMode::duplex)) return AudioSystemStopCause::routeChanged;
    if (route.formatDiffers(*boundRoute_, AudioUseMode::duplex)) return AudioSystemStopCause::routeChanged;
    return std::nullopt;
}

StateTraceFields AudioSystemState::diagnosticFields(const AudioSystemEvent& event, AudioUseMode mode,
                                                    AudioPhase phase) const {
    StateTraceFields fields = event.traceFields();
    const auto* change = event.routeChange();
    // Events other than route changes keep just their own fields.
    if (!change) return fields;
    const AudioHardwareRoute& route = change->route;
    fields["phase"] = std::string(phase.rawValue());
    fields["sampleRate"] = rateText(route.sampleRate());
    fields["inputChannels"] = std::to_string(route.inputChannels());
    fields["outputChannels"] = std::to_string(route.outputChannels());
    if (boundRoute_) {
        // Depends on the mode: in speaker mode a change of input ports alone is logged as "false".
        // Without a bound route, this field and the previous values are absent.
        fields["portsChanged"] = boolText(route.portsDiffer(*boundRoute_, mode));
        fields["previousSampleRate"] = rateText(boundRoute_->sampleRate());
        fields["previousInputChannels"] = std::to_string(boundRoute_->inputChannels());
        fields["previousOutputChannels"] = std::to_string(boundRoute_->outputChannels());
    }
    return fields;
}

} // namespace jorvale
