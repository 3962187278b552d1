#pragma once
// Watches received microphone audio on its way into the virtual microphone device and decides when the
// local playout must be restarted, when it has stalled for good and when the peer's input has stopped.
//
// The owner samples the output's counters on every step of its watch and passes the time as a duration
// on its own monotonic time line (measured from a start it chooses). At most two restarts are ordered,
// at least 1.5 s apart, until original audio has again flowed steadily for 1 s; a third need is reported
// as `outputStalled`.

#include "Platform/Foundation/Duration.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace jorvale {

class MicrophonePlayoutHealth {
public:
    enum class RestartReason { hardwareChanged, localPlayoutStalled };
    static std::string_view rawValue(RestartReason reason);

    class Action {
    public:
        enum class Kind { restartOutput, none, outputStalled, inputStalled };

        static Action restartOutput(RestartReason reason) { return Action(Kind::restartOutput, reason); }
        static Action none() { return Action(Kind::none, RestartReason::hardwareChanged); }
        static Action outputStalled() { return Action(Kind::outputStalled, RestartReason::hardwareChanged); }
        static Action inputStalled() { return Action(Kind::inputStalled, RestartReason::hardwareChanged); }

        Kind kind() const { return kind_; }
        // The reason of a restart; none for the other actions.
        std::optional<RestartReason> reason() const {
            return kind_ == Kind::restartOutput ? std::optional<RestartReason>(reason_) : std::nullopt;
        }

        // "restartOutput(localPlayoutStalled)", "none" …
        std::string description() const;

        // Case, and the reason of a restart.
        bool operator==(const Action& other) const { return kind_ == other.kind_ && reason() == other.reason(); }

    private:
        Action(Kind kind, RestartReason reason) : kind_(kind), reason_(reason) {}
        Kind kind_;
        RestartReason reason_;
    };

    MicrophonePlayoutHealth() = default;

    // `received`, `rendered` and `original` are the output's running counters; `configurationChanged`
    // says that the output device's configuration changed since the previous call.
    Action observe(std::uint64_t received, std::uint64_t rendered, std::uint64_t original, bool configurationChanged,
                   Duration at);

    std::uint64_t received() const { return received_; }
    std::uint64_t rendered() const { return rendered_; }
    std::uint64_t original() const { return original_; }
    std::optional<Duration> lastReceive() const { return lastReceive_; }
    Duration lastRender() const { return lastRender_; }
    Duration lastOriginal() const { return lastOriginal_; }
    std::optional<Duration> stableSince() const { return stableSince_; }
    std::optional<Duration> recoveryAt() const { return recoveryAt_; }
    std::int64_t attempts() const { return attempts_; }
    bool pendingConfigurationChange() const { return pendingConfigurationChange_; }

    bool operator==(const MicrophonePlayoutHealth&) const = default;

private:
    std::uint64_t received_ = 0;
    std::uint64_t rendered_ = 0;
    std::uint64_t original_ = 0;
    std::optional<Duration> lastReceive_;
    Duration lastRender_;
    Duration lastOriginal_;
    std::optional<Duration> stableSince_;
    std::optional<Duration> recoveryAt_;
    std::int64_t attempts_ = 0;
    bool pendingConfigurationChange_ = false;
};

std::ostream& operator<<(std::ostream& out, const MicrophonePlayoutHealth::Action& action);

} // namespace jorvale
