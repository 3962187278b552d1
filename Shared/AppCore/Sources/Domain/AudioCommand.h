#pragma once
// What the runtime is told to do. `connect` carries a peer id and `selectMode` a use mode; the other
// cases carry nothing. Equal when the case and its payload are equal.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"

namespace jorvale {

class AudioCommand {
public:
    enum class Kind : std::uint8_t {
        connect,
        selectMode,
        prepare,
        discover,
        confirmPairing,
        startAudio,
        stopAudio,
        disconnect,
        pauseService,
        requestMicrophonePermission,
        openSystemSettings,
        shutdown,
        openAudioPermissionSettings,
    };

    static AudioCommand connect(std::string peerID) { return AudioCommand(Kind::connect, std::move(peerID)); }
    static AudioCommand selectMode(AudioUseMode mode) { return AudioCommand(Kind::selectMode, mode); }
    static AudioCommand prepare() { return AudioCommand(Kind::prepare); }
    static AudioCommand discover() { return AudioCommand(Kind::discover); }
    static AudioCommand confirmPairing() { return AudioCommand(Kind::confirmPairing); }
    static AudioCommand startAudio() { return AudioCommand(Kind::startAudio); }
    static AudioCommand stopAudio() { return AudioCommand(Kind::stopAudio); }
    static AudioCommand disconnect() { return AudioCommand(Kind::disconnect); }
    static AudioCommand pauseService() { return AudioCommand(Kind::pauseService); }
    static AudioCommand requestMicrophonePermission() { return AudioCommand(Kind::requestMicrophonePermission); }
    static AudioCommand openSystemSettings() { return AudioCommand(Kind::openSystemSettings); }
    static AudioCommand shutdown() { return AudioCommand(Kind::shutdown); }
    static AudioCommand openAudioPermissionSettings() { return AudioCommand(Kind::openAudioPermissionSettings); }

    Kind kind() const { return kind_; }
    // The peer of `connect`; nothing for any other case.
    std::optional<std::string> peerID() const;
    // The mode of `selectMode`; nothing for any other case.
    std::optional<AudioUseMode> mode() const;

    // `disconnect`, `pauseService` or `shutdown`.
    bool isClosing() const;

    // Name in traces: the case name ("connect" without the peer id), "selectMode." + mode for selectMode.
    std::string traceName() const;

    bool operator==(const AudioCommand&) const = default;

private:
    explicit AudioCommand(Kind kind) : kind_(kind) {}
    AudioCommand(Kind kind, std::string peerID) : kind_(kind), peerID_(std::move(peerID)) {}
    AudioCommand(Kind kind, AudioUseMode mode) : kind_(kind), mode_(mode) {}

    Kind kind_;
    // Payloads stay at their neutral values for the cases that do not carry them, so that the defaulted
    // equality compares exactly the case and its payload.
    std::string peerID_;
    AudioUseMode mode_ = AudioUseMode::microphone;
};

inline std::ostream& operator<<(std::ostream& out, const AudioCommand& command) {
    out << command.traceName();
    if (auto peer = command.peerID()) out << "(" << *peer << ")";
    return out;
}

} // namespace jorvale
