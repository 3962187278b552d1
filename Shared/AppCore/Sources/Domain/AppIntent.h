/*
 * Builds intents through one named factory per case and keeps the constructors private, so a kind
 * cannot be paired with the wrong payload. An intent offers no setters; the machine switches on
 * kind() and reads the payload through optional getters.
 */
#pragma once
// A user action or a life event of the application, as the control machine receives it.
// `connect` carries a peer id and `selectMode` a use mode; the other cases carry nothing.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"

namespace jorvale {

class AppIntent {
public:
    // A new case also needs a factory, a branch in traceName() and one in the machine's intent();
    // without those branches it would trace as an empty name and have no effect.
    enum class Kind : std::uint8_t {
        connect,
        selectMode,
        appeared,
        discover,
        confirmPairing,
        dismissPairing,
        disconnect,
        toggleService,
        toggleAudio,
        stopAudio,
        requestPermission,
        openSettings,
        shutdown,
        openAudioPermissionSettings,
    };

    // An empty peer id is accepted here; the machine is what rejects it.
    static AppIntent connect(std::string peerID) { return AppIntent(Kind::connect, std::move(peerID)); }
    static AppIntent selectMode(AudioUseMode mode) { return AppIntent(Kind::selectMode, mode); }
    static AppIntent appeared() { return AppIntent(Kind::appeared); }
    static AppIntent discover() { return AppIntent(Kind::discover); }
    static AppIntent confirmPairing() { return AppIntent(Kind::confirmPairing); }
    static AppIntent dismissPairing() { return AppIntent(Kind::dismissPairing); }
    static AppIntent disconnect() { return AppIntent(Kind::disconnect); }
    static AppIntent toggleService() { return AppIntent(Kind::toggleService); }
    static AppIntent toggleAudio() { return AppIntent(Kind::toggleAudio); }
    static AppIntent stopAudio() { return AppIntent(Kind::stopAudio); }
    static AppIntent requestPermission() { return AppIntent(Kind::requestPermission); }
    static AppIntent openSettings() { return AppIntent(Kind::openSettings); }
    static AppIntent shutdown() { return AppIntent(Kind::shutdown); }
    static AppIntent openAudioPermissionSettings() { return AppIntent(Kind::openAudioPermissionSettings); }

    Kind kind() const { return kind_; }
    std::optional<std::string> peerID() const;
    std::optional<AudioUseMode> mode() const;

    // Name in traces: the case name ("connect" without the peer id), "selectMode." + mode for selectMode.
    std::string traceName() const;

    // Compares both payload fields whatever the kind. This works because unused fields keep their
    // defaults, so two `discover` intents are equal.
    bool operator==(const AppIntent&) const = default;

private:
    explicit AppIntent(Kind kind) : kind_(kind) {}
    AppIntent(Kind kind, std::string peerID) : kind_(kind), peerID_(std::move(peerID)) {}
    AppIntent(Kind kind, AudioUseMode mode) : kind_(kind), mode_(mode) {}

    Kind kind_;
    std::string peerID_;
    // The default only fills the field for kinds without a mode, and mode() hides it for them.
    AudioUseMode mode_ = AudioUseMode::microphone;
};

// Adds the peer id that traceName() leaves out: connect("p1") prints as connect(p1), while its
// trace name is just connect.
inline std::ostream& operator<<(std::ostream& out, const AppIntent& intent) {
    out << intent.traceName();
    if (auto peer = intent.peerID()) out << "(" << *peer << ")";
    return out;
}

} // namespace jorvale
