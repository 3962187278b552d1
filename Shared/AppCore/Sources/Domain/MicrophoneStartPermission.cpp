/*
 * Moves one held request through the permission states. begin puts it in requesting and resolve
 * settles it as granted or denied; openSettings leads to returningFromSettings, which
 * returnedFromSettings settles the same way. take empties the machine from granted. Each state
 * except idle holds a request, so the methods dereference it after checking only the kind.
 */
#include "Shared/AppCore/Sources/Domain/MicrophoneStartPermission.h"

namespace jorvale {

using Kind = MicrophoneStartPermission::State::Kind;

std::string MicrophoneStartPermission::State::description() const {
    switch (kind_) {
    case Kind::requesting: return "requesting";
    case Kind::denied: return "denied";
    case Kind::returningFromSettings: return "returningFromSettings";
    case Kind::granted: return "granted";
    case Kind::idle: return "idle";
    }
    return "idle";
}

bool MicrophoneStartPermission::isWaiting() const {
    const Kind kind = state_.kind();
    return kind == Kind::requesting || kind == Kind::returningFromSettings || kind == Kind::granted;
}

std::optional<std::uint64_t> MicrophoneStartPermission::waitingRemoteRequestID() const {
    const Kind kind = state_.kind();
    // A request in the settings yields none here, even if it carries a duplex id.
    if (kind != Kind::requesting && kind != Kind::granted) return std::nullopt;
    return state_.request()->duplexRequestID;
}

std::optional<MicrophoneStartPermission::Request> MicrophoneStartPermission::resolve(const UUID& id, bool granted) {
    // An answer to an earlier prompt, arriving after begin has stored a newer request, is dropped
    // by the id check.
    if (state_.kind() != Kind::requesting || state_.request()->id != id) return std::nullopt;
    Request request = *state_.request();
    state_ = granted ? State::granted(request) : State::denied(request);
    return request;
}

MicrophoneStartPermission::Request MicrophoneStartPermission::openSettings(Request fallback) {
    Request chosen = std::move(fallback);
    if (state_.kind() == Kind::denied) {
        const Request& refused = *state_.request();
        // A refused start that answered a peer's duplex request is not carried through the settings.
        if (refused.mode == chosen.mode && refused.connectionID == chosen.connectionID &&
            !refused.duplexRequestID) {
            // The kept request has its own id, not the fallback's, so failedToOpenSettings must be
            // given the id of the returned request.
            chosen = refused;
        }
    }
    state_ = State::returningFromSettings(chosen);
    return chosen;
}

void MicrophoneStartPermission::failedToOpenSettings(const UUID& id) {
    if (state_.kind() == Kind::returningFromSettings && state_.request()->id == id) {
        state_ = State::denied(*state_.request());
    }
}

void MicrophoneStartPermission::returnedFromSettings(bool granted) {
    if (state_.kind() != Kind::returningFromSettings) return;
    const Request request = *state_.request();
    state_ = granted ? State::granted(request) : State::denied(request);
}

std::optional<MicrophoneStartPermission::Request>
MicrophoneStartPermission::take(const std::optional<UUID>& connectionID, AudioUseMode mode, bool canStart) {
    // While audio cannot start, the grant stays held for a later call.
    if (!canStart || state_.kind() != Kind::granted) return std::nullopt;
    const Request request = *state_.request();
    // The grant is consumed even when it was for another connection or mode.
    state_ = State::idle();
    // A missing connection matches nothing, yet the grant is already spent by then.
    if (connectionID && *connectionID == request.connectionID && mode == request.mode) return request;
    return std::nullopt;
}

} // namespace jorvale
