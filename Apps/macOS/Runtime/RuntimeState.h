#pragma once
// The part of the receiving-service runtime's state that its published snapshot is made of, the pure
// mapping from that state to a RuntimeSnapshot, and the bounded event log.
//
// Plain values: no clocks, threads or I/O. The runtime owns one on its main executor.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/AppCore/Sources/Domain/DuplexSessionMachine.h"
#include "Shared/AppCore/Sources/Domain/MobileFormFactor.h"
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackHealth.h"
#include "Shared/AppCore/Sources/Domain/TevraAudioRoute.h"

namespace jorvale {

struct RuntimeState {
    static constexpr std::size_t kEventLimit = 30;

    bool speakerActive = false;
    std::string speakerMetrics = "扬声器未启动";
    std::optional<SpeakerPlaybackHealth> speakerPlaybackHealth;
    bool listening = false;
    std::string status = "尚未启动";
    std::optional<std::string> pairingCode;
    std::string peerName;
    std::optional<MobileFormFactor> peerFormFactor;
    std::string metrics = "尚无音频";
    std::vector<std::string> events;
    std::optional<UUID> commandID;
    ConnectionPhase connectionPhase = ConnectionPhase::idle;
    AudioPhase audioPhase = AudioPhase::idle;
    AudioUseMode mode = AudioUseMode::duplex;
    bool supportsDuplex = false;
    DuplexSessionMachine duplex;
    std::optional<std::uint64_t> requestedDuplexID;
    std::optional<TevraAudioRoute> remoteRoute;
    std::optional<AudioFailure> failure;
    // A stop of current audio is running.
    bool stoppingAudio = false;

    // The audio phase as published: in duplex mode it follows the stop, the request and the duplex machine.
    AudioPhase publishedAudio() const;
    // The snapshot of this state (revision 0; the fan-out assigns it).
    RuntimeSnapshot snapshot() const;
    // Appends to the event log; false (and nothing changes) when the text repeats the newest entry.
    bool appendEvent(std::string text);
};

} // namespace jorvale
