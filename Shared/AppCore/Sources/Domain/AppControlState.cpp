/*
 * Answers questions about the control state and renders it as text. canStart() is the gate the
 * machine consults before it begins audio, and traceState() is the text the trace compares to tell
 * whether a step changed anything.
 */
#include "Shared/AppCore/Sources/Domain/AppControlState.h"

#include <string_view>

#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"

namespace jorvale {

// Connecting and reconnecting do not count; callers that must exclude them test for them
// separately.
bool AppControlState::connected() const {
    return connection == ConnectionPhase::pairing || connection == ConnectionPhase::waitingForPeer ||
           connection == ConnectionPhase::ready;
}

bool AppControlState::canStart() const {
    if (lifecycle != AppLifecycle::active || pending || cleanupRequired || !audioSystemAvailable ||
        connection != ConnectionPhase::ready || audio.isBusy()) {
        return false;
    }
    // On the Mac only duplex can start, and neither the foreground flag nor the microphone
    // permission is consulted.
    if (platform == AudioPlatform::mac) return mode == AudioUseMode::duplex && supportsDuplex;
    if (!audioForegroundStartAllowed) return false;
    switch (mode.value()) {
    case AudioUseMode::speaker: return true;
    // Only a denial blocks the start; an unknown permission passes.
    case AudioUseMode::microphone: return permission != MicrophonePermission::denied;
    case AudioUseMode::duplex: return supportsDuplex && permission != MicrophonePermission::denied;
    }
    return false;
}

// Fields left out here, such as revision and commandID, can change without the trace showing a
// transition.
std::string AppControlState::traceState() const {
    std::string text(lifecycle.rawValue());
    text += '.';
    text += connection.rawValue();
    text += '.';
    text += audio.rawValue();
    text += '.';
    text += mode.rawValue();
    text += '.';
    text += permission.rawValue();
    text += ".waiting=";
    text += permissionWaitTraceText(permissionWait);
    text += ".listening=";
    text += listening ? "true" : "false";
    text += ".cleanup=";
    text += cleanupRequired ? "true" : "false";
    text += ".pending=";
    text += pending ? pending->command.traceName() : std::string("none");
    text += ".failure=";
    text += failure ? failure->kind.rawValue() : std::string_view("none");
    return text;
}

std::ostream& operator<<(std::ostream& out, const AppControlState& state) {
    out << state.platform << "." << state.traceState() << ".started=" << (state.started ? "true" : "false")
        << ".revision=" << state.revision;
    if (state.commandID) out << ".commandID=" << state.commandID->uuidString();
    return out;
}

} // namespace jorvale
