#pragma once
// The complete published state of the receiving-service runtime.
//
// Built from the defaults below and filled in field by field; passed in memory only, never encoded.
// The runtime stamps every snapshot with the id of the latest command it accepted (`commandID`); the
// control machine takes in only snapshots stamped with the operation it began last.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioPeer.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/AppCore/Sources/Domain/AudioPermissionWait.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"
#include "Shared/AppCore/Sources/Domain/MobileFormFactor.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"
#include "Shared/AppCore/Sources/Domain/TevraAudioRoute.h"

namespace jorvale {

struct RuntimeSnapshot {
    // A newer snapshot has a greater revision.
    std::uint64_t revision = 0;
    // The latest operation the runtime accepted for execution.
    std::optional<UUID> commandID;
    ConnectionPhase connection = ConnectionPhase::idle;
    std::vector<AudioPeer> peers;
    std::optional<std::string> connectingPeerID;
    std::string peerName;
    AudioPeerPlatform peerPlatform = AudioPeerPlatform::mac;
    std::optional<MobileFormFactor> mobileFormFactor;
    // Survives transport recovery.
    std::optional<UUID> logicalSessionID;
    std::optional<std::string> pairingCode;
    AudioUseMode mode = AudioUseMode::microphone;
    AudioPhase audio = AudioPhase::idle;
    bool audioSystemAvailable = true;
    bool audioForegroundStartAllowed = true;
    bool listening = false;
    MicrophonePermission permission = MicrophonePermission::unknown;
    std::set<AudioPermissionWait> permissionWait;
    bool supportsDuplex = false;
    std::optional<TevraAudioRoute> audioRoute;
    std::optional<SpeakerPlaybackWarning> speakerPlaybackWarning;
    std::string detail;
    std::string metrics = "尚无音频";
    std::vector<std::string> events;
    std::optional<AudioFailure> failure;

    bool operator==(const RuntimeSnapshot&) const = default;

    // Compact state text for traces, e.g. "ready.idle.microphone.granted.waiting=.listening=true.failure=none".
    std::string traceState() const;
};

// Names of the waits sorted ascending and joined by ",", whatever order the set holds them in.
std::string permissionWaitTraceText(const std::set<AudioPermissionWait>& waits);

} // namespace jorvale
