#pragma once
// Set-up, readiness, recovery and end of the one live logical session of a receiving service.
//
// A plain value: its owner feeds it inputs with the instant at which each applies (one monotonic clock
// of the owner's choice) and acts on the result: stop audio, start recovery, retire a transport, restore
// audio, end the session. Every transport that carries the session is named by a `Transport` (session
// id + generation); the generation rises whenever a transport is given up, so inputs from an older
// transport are recognised and ignored. Nothing here throws: an input that does not fit leaves the
// machine unchanged and says why in an `ignored` result.

#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionInputResult.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace jorvale {

class ConnectionInput;

class ConnectionAttemptMachine {
public:
    enum class RecoveryStage { releasing, waiting, dialing, verifying, restoringAudio };
    // `lan` is an infrastructure network path, `nearby` a peer-to-peer link; the transport decides which.
    enum class Path { lan, nearby, unavailable };
    enum class Failure { initialLinkUnavailable, other, cancelled };

    static std::string_view rawValue(RecoveryStage stage);
    static std::string_view rawValue(Path path);
    static std::string_view rawValue(Failure failure);

    // The identity of one transport of the live session.
    struct Transport {
        UUID sessionID;
        std::int64_t generation = 0;
        bool operator==(const Transport&) const = default;
    };

    class Phase {
    public:
        enum class Kind { connecting, reconnecting, idle, pairing, ready, disconnecting, finished };

        static constexpr Phase connecting(std::int64_t attempt) { return Phase(Kind::connecting, attempt, {}); }
        static constexpr Phase reconnecting(RecoveryStage stage) { return Phase(Kind::reconnecting, 0, stage); }
        static constexpr Phase idle() { return Phase(Kind::idle, 0, {}); }
        static constexpr Phase pairing() { return Phase(Kind::pairing, 0, {}); }
        static constexpr Phase ready() { return Phase(Kind::ready, 0, {}); }
        static constexpr Phase disconnecting() { return Phase(Kind::disconnecting, 0, {}); }
        static constexpr Phase finished() { return Phase(Kind::finished, 0, {}); }

        constexpr Kind kind() const { return kind_; }
        // Meaningful for `connecting` only.
        constexpr std::int64_t attempt() const { return attempt_; }
        // Meaningful for `reconnecting` only.
        constexpr RecoveryStage stage() const { return stage_; }

        // "idle", "connecting(attempt: 1)",
        // "reconnecting(AudioDomain.ConnectionAttemptMachine.RecoveryStage.verifying)".
        std::string description() const;

        // Case and payload; the payload of another case plays no part.
        constexpr bool operator==(const Phase&) const = default;

    private:
        constexpr Phase(Kind kind, std::int64_t attempt, RecoveryStage stage)
            : kind_(kind), attempt_(attempt), stage_(stage) {}
        Kind kind_;
        std::int64_t attempt_;
        RecoveryStage stage_;
    };

    // Length of every recovery deadline.
    static constexpr Duration recoveryBudget = Duration::seconds(12);
    // Dial time-outs of the two path kinds, offered to dialing code; the machine does not read them.
    static constexpr Duration lanTimeout = Duration::seconds(3);
    static constexpr Duration nearbyTimeout = Duration::seconds(4);

    ConnectionAttemptMachine() = default;

    Phase phase() const { return phase_; }
    std::optional<UUID> id() const { return id_; }
    std::int64_t transportGeneration() const { return transportGeneration_; }
    Path path() const { return path_; }
    std::optional<Instant> deadline() const { return deadline_; }
    std::optional<AudioUseMode> audioToResume() const { return audioToResume_; }
    std::int64_t retries() const { return retries_; }
    std::int64_t initialRetries() const { return initialRetries_; }

    bool isEnding() const;
    // The live transport; none while ending or without a session id.
    std::optional<Transport> transport() const;
    bool acceptsMedia() const;
    bool recovering() const { return phase_.kind() == Phase::Kind::reconnecting; }

    // Trace description: the phase text; no fields of its own.
    std::string traceState() const { return phase_.description(); }

    // Starts an attempt; only from idle or finished.
    bool begin(const UUID& id);
    void pairing();
    bool restartInitialTransport();
    bool becameReady(Path path);
    bool recover(Instant at, std::optional<AudioUseMode> audio);
    void recoveryStage(RecoveryStage stage, std::optional<Path> path = std::nullopt);
    // Next dial retry delay of the current recovery (500, 1000, 2000 ms); none once spent or too late.
    std::optional<Duration> retryDelay(Instant at);
    // Time left until the recovery deadline, never negative; none without a deadline.
    std::optional<Duration> remaining(Instant at) const;
    void stopAudio() { audioToResume_.reset(); }
    void disconnect();
    // True when one more initial attempt follows.
    bool failed(Failure failure);
    void finish();
    bool owns(const Transport& transport) const;
    // Applies one input that comes from `source` (none for user intents and expiry) at `now`.
    ConnectionInputResult receive(const ConnectionInput& input, const std::optional<Transport>& source, Instant now);

    bool operator==(const ConnectionAttemptMachine&) const = default;

private:
    void endingStep();
    void finishingStep();
    void becomeReady(Path path);

    Phase phase_ = Phase::idle();
    std::optional<UUID> id_;
    std::int64_t transportGeneration_ = 0;
    Path path_ = Path::unavailable;
    std::optional<Instant> deadline_;
    std::optional<AudioUseMode> audioToResume_;
    std::int64_t retries_ = 0;
    std::int64_t initialRetries_ = 0;
};

inline std::ostream& operator<<(std::ostream& out, const ConnectionAttemptMachine::Phase& phase) {
    return out << phase.description();
}

inline std::ostream& operator<<(std::ostream& out, const ConnectionAttemptMachine::Transport& transport) {
    return out << "Transport(" << transport.sessionID.uuidString() << ", " << transport.generation << ")";
}

} // namespace jorvale

// The inputs name the machine's paths, so they are declared after it; every user of the machine gets them.
#include "Shared/AppCore/Sources/Domain/ConnectionInput.h"
