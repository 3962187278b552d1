#pragma once
// One input to the connection attempt machine, with the name it carries in traces.

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"

#include <optional>
#include <string>
#include <string_view>

namespace jorvale {

class ConnectionInput {
public:
    using Path = ConnectionAttemptMachine::Path;

    enum class Kind {
        pathChanged,
        transportLost,
        verified,
        mediaRestored,
        recoveryExpired,
        transportClosed,
        peerEnded,
        stopAudio,
        disconnect,
    };

    // The audio mode to resume after recovery rides on the two loss inputs.
    static ConnectionInput pathChanged(std::optional<AudioUseMode> audio) {
        ConnectionInput input(Kind::pathChanged);
        input.audio_ = audio;
        return input;
    }
    static ConnectionInput transportLost(std::optional<AudioUseMode> audio) {
        ConnectionInput input(Kind::transportLost);
        input.audio_ = audio;
        return input;
    }
    static ConnectionInput verified(Path path, bool allowsAudio) {
        ConnectionInput input(Kind::verified);
        input.path_ = path;
        input.allowsAudio_ = allowsAudio;
        return input;
    }
    static ConnectionInput mediaRestored(Path path) {
        ConnectionInput input(Kind::mediaRestored);
        input.path_ = path;
        return input;
    }
    // `deadline` is the armed instant that fired, as the machine handed it out.
    static ConnectionInput recoveryExpired(Instant deadline) {
        ConnectionInput input(Kind::recoveryExpired);
        input.deadline_ = deadline;
        return input;
    }
    static ConnectionInput transportClosed() { return ConnectionInput(Kind::transportClosed); }
    static ConnectionInput peerEnded() { return ConnectionInput(Kind::peerEnded); }
    static ConnectionInput stopAudio() { return ConnectionInput(Kind::stopAudio); }
    static ConnectionInput disconnect() { return ConnectionInput(Kind::disconnect); }

    Kind kind() const { return kind_; }
    // Payloads; each is meaningful only for the cases that carry it.
    std::optional<AudioUseMode> audio() const { return audio_; }
    Path path() const { return path_; }
    bool allowsAudio() const { return allowsAudio_; }
    Instant deadline() const { return deadline_; }

    // "transport.lost", "network.recoveryExpired" …
    std::string_view traceName() const;

    // Case and payload.
    bool operator==(const ConnectionInput&) const = default;

private:
    explicit ConnectionInput(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<AudioUseMode> audio_;
    Path path_ = Path::unavailable;
    bool allowsAudio_ = false;
    Instant deadline_;
};

} // namespace jorvale
