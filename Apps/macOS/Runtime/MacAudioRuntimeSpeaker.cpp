// MacAudioRuntime and the speaker sender: the owner callbacks a service start installs (state, metrics,
// phase, sender failure), the peer's speaker control handed to the sender, and the checks of the Mac's
// output (lost while the sender keeps it switched, not restored after a stop). The callbacks and checks run on
// the main executor; the sender and its route helper client are awaited on their own strand.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using runtime::shielded;

// MARK: Speaker sender

asio::awaitable<void> MacAudioRuntime::installSpeakerCallbacks(UUID generation) {
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    // Each callback acts only for the start that installed it.
    auto current = [weak, generation]() -> std::shared_ptr<MacAudioRuntime> {
        auto runtime = weak.lock();
        if (!runtime || runtime->serviceGeneration_ != generation) return nullptr;
        return runtime;
    };
    MacSpeakerSender::Callbacks callbacks;
    callbacks.onState = [current](std::string text, bool active) {
        auto runtime = current();
        if (!runtime) return;
        runtime->state_.speakerActive = active;
        if (!active) {
            runtime->state_.speakerPlaybackHealth.reset();
            runtime->speakerSignalDetected_.reset();
        }
        runtime->state_.status = text;
        runtime->publish();
        runtime->log(std::move(text));
    };
    callbacks.onMetrics = [current](SpeakerMetrics metrics) {
        auto runtime = current();
        if (!runtime) return;
        runtime->state_.speakerMetrics = speakerMetricsLine(metrics);
        runtime->sampleSpeakerSignal(metrics);
        runtime->publish();
    };
    callbacks.onPhase = [current](SpeakerSenderPhase phase) {
        if (auto runtime = current()) runtime->speakerPhase(phase);
    };
    callbacks.onSenderFailure = [current](const MacSpeakerSender::SessionRef& session, bool transportLost) {
        auto runtime = current();
        return runtime ? runtime->speakerFailure(session, transportLost) : false;
    };
    auto installing = shielded(main_, sender_->setCallbacks(std::move(callbacks)));
    co_await std::move(installing);
}

void MacAudioRuntime::speakerPhase(const SpeakerSenderPhase& phase) {
    using Kind = SpeakerSenderPhase::Kind;
    if (connection_.recovering()) {
        if (phase.kind == Kind::stopped) return;
        if (phase.kind == Kind::running && !connection_.audioToResume()) return;
        if (phase.kind == Kind::failed || phase.kind == Kind::recoveryRequired) {
            connection_.disconnect();
            if (auto session = session_) {
                // On the session's strand: the task holds the session, so it must end with the session threads.
                platform::Task<void>::start(session->executor(), [session]() -> asio::awaitable<void> {
                    auto cancelling = session->cancel();
                    co_await std::move(cancelling);
                });
            }
        }
    }
    if (auto id = state_.duplex.id()) {
        switch (phase.kind) {
        case Kind::failed:
        case Kind::recoveryRequired: interruptDuplex(*id, phase.text); break;
        case Kind::preparing: break;
        case Kind::running: markDuplexReady(DuplexSessionMachine::Leg::playback, *id); break;
        case Kind::stopped: interruptDuplex(*id, "移动设备播放已结束"); break;
        }
        return;
    }
    const bool running = applySpeakerPhase(state_, phase);
    publish();
    if (running) completeConnectionRecovery(false);
}

bool MacAudioRuntime::speakerFailure(const MacSpeakerSender::SessionRef& session, bool transportLost) {
    if (!session || !session_ || session->identity() != static_cast<const void*>(session_.get())) return false;
    const auto transport = connection_.transport();
    if (!transport) return false;
    if (connection_.phase() ==
        ConnectionAttemptMachine::Phase::reconnecting(ConnectionAttemptMachine::RecoveryStage::releasing)) {
        return true;
    }
    if (!transportLost) return false;
    return beginConnectionRecovery(*transport, session->traceID());
}

asio::awaitable<void> MacAudioRuntime::speakerControl(std::shared_ptr<Wiring> wiring, ControlMessage message) {
    auto self = shared_from_this();
    auto session = wiring->session.lock();
    if (!session || !wiring->speakerPort) co_return;
    if (!acceptsMedia(session.get())) co_return;
    if (message.kind == ControlMessage::Kind::speakerStart) {
        // A start within a duplex must name the duplex that is preparing.
        auto preparing = [this, &message] {
            return !message.duplex ||
                   (state_.duplex.id() == message.duplex && state_.duplex.phase() == AudioPhase::preparing);
        };
        if (!preparing()) throw platform::CancellationError();
        auto checking = dependencies_.driverInspector->requireReady(AudioDriverKind::speaker);
        co_await std::move(checking);
        if (!preparing()) throw platform::CancellationError();
    }
    if (!acceptsMedia(session.get())) co_return;
    auto receiving = shielded(main_, sender_->receive(std::move(message), wiring->speakerPort));
    co_await std::move(receiving);
}

asio::awaitable<std::optional<std::string>> MacAudioRuntime::speakerOutputLost() {
    auto reading = shielded(main_, sender_->snapshot());
    const MacSpeakerSender::Snapshot sender = co_await std::move(reading);
    if (sender.captureStopFailure) co_return sender.captureStopFailure;
    if (!sender.retainingOutput) co_return std::nullopt;
    // The route helper reports why the route is no longer active: an error, an ended helper, a last event other
    // than "active", or a closed output.
    std::optional<std::string> lost;
    try {
        auto checking = shielded(main_, route_->check());
        co_await std::move(checking);
    } catch (const MicError& error) {
        lost = error.message();
    } catch (const std::exception& error) {
        lost = std::string(error.what());
    }
    co_return lost;
}

asio::awaitable<std::optional<std::string>> MacAudioRuntime::speakerOutputUnrestored() {
    auto reading = shielded(main_, sender_->snapshot());
    const MacSpeakerSender::Snapshot sender = co_await std::move(reading);
    if (sender.captureStopFailure) co_return sender.captureStopFailure;
    auto asking = shielded(main_, route_->restorationFailure());
    co_return co_await std::move(asking);
}

} // namespace jorvale
