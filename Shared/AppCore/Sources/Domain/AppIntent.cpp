/*
 * Reads an intent's payload and names it for traces; each payload getter checks the kind first, so
 * a field the kind does not use is never handed out.
 */
#include "Shared/AppCore/Sources/Domain/AppIntent.h"

namespace jorvale {

std::optional<std::string> AppIntent::peerID() const {
    if (kind_ != Kind::connect) return std::nullopt;
    return peerID_;
}

std::optional<AudioUseMode> AppIntent::mode() const {
    // Without this check a `discover` intent would report microphone, the default value of mode_.
    if (kind_ != Kind::selectMode) return std::nullopt;
    return mode_;
}

std::string AppIntent::traceName() const {
    switch (kind_) {
    case Kind::connect: return "connect";
    case Kind::selectMode: return "selectMode." + std::string(mode_.rawValue());
    case Kind::appeared: return "appeared";
    case Kind::discover: return "discover";
    case Kind::confirmPairing: return "confirmPairing";
    case Kind::dismissPairing: return "dismissPairing";
    case Kind::disconnect: return "disconnect";
    case Kind::toggleService: return "toggleService";
    case Kind::toggleAudio: return "toggleAudio";
    case Kind::stopAudio: return "stopAudio";
    case Kind::requestPermission: return "requestPermission";
    case Kind::openSettings: return "openSettings";
    case Kind::shutdown: return "shutdown";
    case Kind::openAudioPermissionSettings: return "openAudioPermissionSettings";
    }
    // Reached only if kind_ holds a value outside the enumeration; the listed cases all return
    // above.
    return "";
}

} // namespace jorvale
