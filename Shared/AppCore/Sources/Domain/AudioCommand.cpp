/*
 * Gives the machine and its traces a command's payload, name and closing property, all derived
 * from its kind.
 */
#include "Shared/AppCore/Sources/Domain/AudioCommand.h"

namespace jorvale {

std::optional<std::string> AudioCommand::peerID() const {
    if (kind_ != Kind::connect) return std::nullopt;
    return peerID_;
}

std::optional<AudioUseMode> AudioCommand::mode() const {
    // Callers must handle nullopt for other kinds; the machine falls back to its current mode.
    if (kind_ != Kind::selectMode) return std::nullopt;
    return mode_;
}

// While one of these is pending, the machine refuses further stops and disconnects and holds its
// predicted connection phase. A new command that closes the connection must be added here.
bool AudioCommand::isClosing() const {
    return kind_ == Kind::disconnect || kind_ == Kind::pauseService || kind_ == Kind::shutdown;
}

std::string AudioCommand::traceName() const {
    switch (kind_) {
    case Kind::connect: return "connect";
    case Kind::selectMode: return "selectMode." + std::string(mode_.rawValue());
    case Kind::prepare: return "prepare";
    case Kind::discover: return "discover";
    case Kind::confirmPairing: return "confirmPairing";
    case Kind::startAudio: return "startAudio";
    case Kind::stopAudio: return "stopAudio";
    case Kind::disconnect: return "disconnect";
    case Kind::pauseService: return "pauseService";
    case Kind::requestMicrophonePermission: return "requestMicrophonePermission";
    case Kind::openSystemSettings: return "openSystemSettings";
    case Kind::shutdown: return "shutdown";
    case Kind::openAudioPermissionSettings: return "openAudioPermissionSettings";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

} // namespace jorvale
