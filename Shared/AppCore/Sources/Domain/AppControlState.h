#pragma once
// The control state of the application: what the control machine knows and predicts of the runtime,
// and the one operation it has in flight.

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AppLifecycle.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioOperation.h"
#include "Shared/AppCore/Sources/Domain/AudioPermissionWait.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioPlatform.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"

namespace jorvale {

struct AppControlState {
    explicit AppControlState(AudioPlatform platform) : platform(platform) {}

    // Never changed by the machine.
    AudioPlatform platform;
    // `appeared` has been handled.
    bool started = false;
    AppLifecycle lifecycle = AppLifecycle::active;
    ConnectionPhase connection = ConnectionPhase::idle;
    AudioPhase audio = AudioPhase::idle;
    bool audioSystemAvailable = true;
    bool audioForegroundStartAllowed = true;
    AudioUseMode mode = AudioUseMode::microphone;
    MicrophonePermission permission = MicrophonePermission::unknown;
    std::set<AudioPermissionWait> permissionWait;
    bool supportsDuplex = false;
    bool listening = false;
    // Revision of the newest snapshot taken in.
    std::uint64_t revision = 0;
    // The one operation in flight.
    std::optional<AudioOperation> pending;
    // The operation begun last; kept after it completes.
    std::optional<UUID> commandID;
    // Resources may still be held after a failure: audio must be stopped before it can start again.
    bool cleanupRequired = false;
    std::optional<AudioFailure> failure;

    bool operator==(const AppControlState&) const = default;

    // Pairing, waiting for the peer, or ready.
    bool connected() const;
    // Whether a `toggleAudio` would start audio now.
    bool canStart() const;

    // Compact state text for traces, e.g.
    // "active.ready.idle.microphone.granted.waiting=.listening=true.cleanup=false.pending=none.failure=none".
    std::string traceState() const;
};

std::ostream& operator<<(std::ostream& out, const AppControlState& state);

} // namespace jorvale
