#pragma once
// What the speaker sender uses of the session it serves and of the route helper client, as two narrow ports,
// with the adapters over the real MicSession and SpeakerRouteClient.
//
// 1. Every member is awaited from the sender's strand and resumes there; the adapters hop onto the session's
//    or the client's strand for the work (each of those is an actor of its own).
// 2. The adapters hold their object strongly; the sender holds a port only while an epoch runs.
// 3. traceID() is a constant of the session and may be read anywhere; submitDiagnostics() does not suspend.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Apps/macOS/Routing/RouteFailureStream.h"
#include "Platform/Foundation/Duration.h"
#include "Shared/Diagnostics/DiagnosticAudioCounters.h"
#include "Shared/Protocol/ALACBlockDuration.h"
#include "Shared/Protocol/ControlMessage.h"
#include "Shared/Protocol/LinkQualityMonitor.h"
#include "Shared/Protocol/SpeakerPacket.h"

namespace jorvale {

class MicSession;
class SpeakerRouteClient;

class SpeakerSenderSession {
public:
    virtual ~SpeakerSenderSession() = default;

    struct Capabilities {
        bool supportsSpeakerDeadline = false;
        bool supportsSpeakerReceipts = false;
        bool supportsSpeakerMediaDatagrams = false;
        // Frames at 48 kHz of the session's speaker send duration.
        std::uint32_t blockFrames = 0;
    };
    struct Health {
        bool pairingReady = false;
        bool supportsSessionResume = false;
        bool localTransportLoss = false;
        int missedHeartbeats = 0;
        bool endedByTransportLoss = false;
    };

    virtual const std::string& traceID() const = 0;
    // The object behind the port (the runtime compares sessions by it).
    virtual const void* identity() const = 0;
    virtual asio::awaitable<Capabilities> speakerCapabilities() = 0;
    virtual asio::awaitable<std::optional<ALACBlockDuration>> shorterDuplexSpeakerDuration() = 0;
    virtual asio::awaitable<LinkQualityMonitor> linkQualityMonitor() = 0;
    virtual asio::awaitable<Health> health() = 0;
    virtual asio::awaitable<void> send(ControlMessage message) = 0;
    virtual asio::awaitable<void> sendSpeakerAudio(SpeakerPacket packet, std::optional<Instant> expiresAt) = 0;
    virtual asio::awaitable<bool> speakerStallIndicatesTransportLoss(Instant since) = 0;
    // Marks a local transport loss, stops the write checks and cancels the connection.
    virtual asio::awaitable<void> abandonTransport() = 0;
    // Merges send counters of the epoch into the session's per-epoch diagnostic audio counters (no suspension;
    // the counters lock themselves and ignore the values unless they accept events).
    virtual void submitDiagnostics(std::uint64_t epoch, const DiagnosticAudioCounters::Values& values) = 0;
};

class SpeakerSenderRoute {
public:
    virtual ~SpeakerSenderRoute() = default;
    virtual asio::awaitable<void> prepare(bool recoverOnly) = 0;
    virtual asio::awaitable<void> check() = 0;
    virtual asio::awaitable<void> activate() = 0;
    virtual asio::awaitable<RouteFailureStream> activeFailures() = 0;
    virtual asio::awaitable<void> stop() = 0;
    virtual asio::awaitable<std::optional<std::string>> restorationFailure() = 0;
    // An earlier run's output is still switched (its lease journal exists) and could not be restored now: the
    // text stays pending as the restoration failure until a stop restores it or the journal is gone.
    virtual asio::awaitable<void> keepRestorationPending(std::string text, std::filesystem::path journal) = 0;
};

std::shared_ptr<SpeakerSenderSession> makeSpeakerSenderSession(std::shared_ptr<MicSession> session);
std::shared_ptr<SpeakerSenderRoute> makeSpeakerSenderRoute(std::shared_ptr<SpeakerRouteClient> client);

} // namespace jorvale
