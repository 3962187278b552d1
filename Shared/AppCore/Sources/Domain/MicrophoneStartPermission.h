#pragma once
// Holds at most one audio-start request while the microphone permission is asked for, refused, or being
// changed in the system settings, and hands the request back once it may start.

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"

#include <cstdint>
#include <optional>
#include <string>

namespace jorvale {

class MicrophoneStartPermission {
public:
    struct Request {
        UUID id;
        // The command operation that asked for audio.
        std::optional<UUID> operationID;
        // The connection the audio is for.
        UUID connectionID;
        AudioUseMode mode;
        // The peer's duplex request, when the start answers one.
        std::optional<std::uint64_t> duplexRequestID;

        Request(UUID id, std::optional<UUID> operationID, UUID connectionID, AudioUseMode mode,
                std::optional<std::uint64_t> duplexRequestID)
            : id(id), operationID(operationID), connectionID(connectionID), mode(mode),
              duplexRequestID(duplexRequestID) {}

        bool operator==(const Request&) const = default;
    };

    class State {
    public:
        enum class Kind { requesting, denied, returningFromSettings, granted, idle };

        static State requesting(Request request) { return State(Kind::requesting, std::move(request)); }
        static State denied(Request request) { return State(Kind::denied, std::move(request)); }
        static State returningFromSettings(Request request) {
            return State(Kind::returningFromSettings, std::move(request));
        }
        static State granted(Request request) { return State(Kind::granted, std::move(request)); }
        static State idle() { return State(Kind::idle, std::nullopt); }

        Kind kind() const { return kind_; }
        // The held request; none when idle.
        const std::optional<Request>& request() const { return request_; }
        // "requesting", "denied", "returningFromSettings", "granted", "idle".
        std::string description() const;

        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::optional<Request> request) : kind_(kind), request_(std::move(request)) {}
        Kind kind_;
        std::optional<Request> request_;
    };

    MicrophoneStartPermission() = default;

    const State& state() const { return state_; }
    // The request is still on its way to starting (asked, in the settings, or granted but not taken).
    bool isWaiting() const;
    // The peer's duplex request that waits on the permission prompt or its grant.
    std::optional<std::uint64_t> waitingRemoteRequestID() const;

    void begin(Request request) { state_ = State::requesting(std::move(request)); }
    // The answer to the prompt for request `id`; the request when it was the one asked for.
    std::optional<Request> resolve(const UUID& id, bool granted);
    // Sends the user to the settings; a refused request of the same connection and mode that answers no
    // duplex request is kept, otherwise `fallback` is. Returns the request now held.
    Request openSettings(Request fallback);
    void failedToOpenSettings(const UUID& id);
    void returnedFromSettings(bool granted);
    // Consumes a granted request once audio may start; it is returned only for the same connection and mode.
    std::optional<Request> take(const std::optional<UUID>& connectionID, AudioUseMode mode, bool canStart);
    void cancel() { state_ = State::idle(); }

    bool operator==(const MicrophoneStartPermission&) const = default;

private:
    State state_ = State::idle();
};

} // namespace jorvale
