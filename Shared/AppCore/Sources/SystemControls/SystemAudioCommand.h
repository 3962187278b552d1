#pragma once
// The audio operations one process of the controls group asks another to perform, their results, the
// executing side's published state and a trusted peer, with their JSON forms (the stored formats of the
// controls database's payload columns). Plain values; pure.
//
// JSON: a command or result is an object with exactly one member named after its case, whose value is an
// object holding the payload ("_0" for an unlabelled payload). Dates are seconds since 2001-01-01 UTC (in
// memory: seconds since 1970), bytes Base64. Decoding ignores members it does not know and throws
// SystemAudioDecodingError; a mode, operation or phase text outside its set and a session identifier that
// is not a UUID are dataCorrupted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/RawEnum.h"
#include "Shared/AppCore/Sources/SystemControls/SystemAudioCoding.h"

namespace jorvale {

class SessionActivityOperation : public RawEnum<SessionActivityOperation> {
public:
    enum Case : std::uint8_t { start, stop, disconnect };
    static constexpr std::array<std::string_view, 3> kCaseNames{"start", "stop", "disconnect"};
    using RawEnum::RawEnum;
};

class SystemAudioPhase : public RawEnum<SystemAudioPhase> {
public:
    enum Case : std::uint8_t { idle, starting, running, reconnecting, stopping };
    static constexpr std::array<std::string_view, 5> kCaseNames{"idle", "starting", "running", "reconnecting", "stopping"};
    using RawEnum::RawEnum;
};

class SystemAudioCommand {
public:
    enum class Kind : std::uint8_t { connect, switchPeer, start, stopAudio, stopPeerAudio, disconnect, showPeers, activity };

    static SystemAudioCommand connect(std::optional<std::string> peer);
    static SystemAudioCommand switchPeer(std::string peer);
    static SystemAudioCommand start(std::optional<std::string> peerID, std::optional<AudioUseMode> mode);
    static SystemAudioCommand stopAudio();
    static SystemAudioCommand stopPeerAudio(std::string peer);
    static SystemAudioCommand disconnect();
    static SystemAudioCommand showPeers();
    static SystemAudioCommand activity(UUID sessionID, SessionActivityOperation operation);

    Kind kind() const { return kind_; }
    // The peer of connect, switchPeer, stopPeerAudio and start (its peerID); nothing for the others.
    const std::optional<std::string>& peer() const { return peer_; }
    // start only.
    const std::optional<AudioUseMode>& mode() const { return mode_; }
    // activity only.
    const UUID& sessionID() const { return sessionID_; }
    SessionActivityOperation operation() const { return operation_; }

    bool requiresForeground() const;
    std::optional<std::string> targetPeer(const std::optional<std::string>& defaultPeer,
                                          const std::optional<std::string>& connectedPeer) const;

    std::string encodedJSON() const;
    static SystemAudioCommand decodeJSON(std::string_view json);

    bool operator==(const SystemAudioCommand&) const = default;

private:
    explicit SystemAudioCommand(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<std::string> peer_;
    std::optional<AudioUseMode> mode_;
    UUID sessionID_;
    SessionActivityOperation operation_ = SessionActivityOperation::start;
};

std::string_view caseName(SystemAudioCommand::Kind kind);

struct SystemAudioResult {
    enum class Kind : std::uint8_t { success, failure };

    Kind kind = Kind::success;
    // The user-facing message of a failure.
    std::string message;

    static SystemAudioResult success() { return {}; }
    static SystemAudioResult failure(std::string message) { return {Kind::failure, std::move(message)}; }

    std::string encodedJSON() const;
    static SystemAudioResult decodeJSON(std::string_view json);

    bool operator==(const SystemAudioResult&) const = default;
};

struct SystemAudioSnapshot {
    // How long after `updatedAt` the state still counts as current.
    static constexpr double freshSeconds = 20.0;

    std::optional<std::string> peerID;
    AudioUseMode mode = AudioUseMode::microphone;
    bool audioOn = false;
    bool isConnected = false;
    SystemAudioPhase phase = SystemAudioPhase::idle;
    double updatedAt = 0; // seconds since 1970

    // 0 ≤ at − updatedAt ≤ 20 seconds.
    bool isFresh(double at) const;

    // Throws std::invalid_argument for an `updatedAt` that is not finite.
    std::string encodedJSON() const;
    static SystemAudioSnapshot decodeJSON(std::string_view json);

    bool operator==(const SystemAudioSnapshot&) const = default;
};

struct PairedMacRecord {
    // 64 lower-case hexadecimal digits of the SHA-256 of `publicKey`.
    std::string id;
    // P-256 signing public key, X9.63 form.
    std::vector<std::uint8_t> publicKey;
    std::optional<std::string> name;
    std::optional<std::string> serviceName;

    std::string encodedJSON() const;
    static PairedMacRecord decodeJSON(std::string_view json);

    bool operator==(const PairedMacRecord&) const = default;
};

} // namespace jorvale
