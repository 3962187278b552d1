// MacAudioRuntime's session event handlers: the closures one accepted connection's session calls, the peer's
// verified audio stop and the readiness of a verified transport. A closure finds the runtime and the
// connection's wiring through weak handles and does nothing when either is gone. The session calls them on
// the main executor given in its dependencies, except the decoded-audio handler, which runs on the session's
// own executor and reads only the lock-free microphone gate.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Networking/MicTransport.h"

namespace jorvale {

using runtime::onSessionStrand;
using runtime::shielded;

// MARK: Handlers

SessionHandlers MacAudioRuntime::handlers(const std::shared_ptr<Wiring>& wiring) {
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    std::weak_ptr<Wiring> weakWiring = wiring;
    SessionHandlers h;
    // Each closure finds the runtime and the connection's wiring or does nothing.
    auto gate = [weak, weakWiring](const std::string& event)
        -> std::pair<std::shared_ptr<MacAudioRuntime>, std::shared_ptr<Wiring>> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        // Until a transport is admitted there is nothing to check the event against, so the caller
        // gets an empty pair. Callers test only the runtime half, since both halves are set or
        // empty together.
        if (!runtime || !w || !w->admittedTransport) return {};
        if (!runtime->acceptsTransport(*w->admittedTransport, event, w->traceID)) return {};
        return {runtime, w};
    };

    h.admitSession = [weak, weakWiring](AdmissionRequest request,
                                        std::optional<ResumeAdmission> resume) -> asio::awaitable<AdmissionDecision> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        // With the runtime or wiring gone, the session still gets an answer: a default admission
        // with no resume data, instead of an exception.
        if (!runtime || !w) co_return AdmissionDecision{PeerAdmission{}, false, std::nullopt};
        auto admitting = runtime->admit(w, request, std::move(resume));
        co_return co_await std::move(admitting);
    };
    // The end is reported without the gate's acceptsTransport check; the connection's state
    // machine decides what it means. The admission is marked as releasing only when the answer is
    // an end, so other answers leave it untouched.
    h.onSessionEnd = [weak, weakWiring] {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        if (!runtime || !w || !w->admittedTransport) return;
        const auto result = runtime->connectionEvent(ConnectionInput::peerEnded(), w->admittedTransport, w->traceID);
        if (result.kind() == ConnectionInputResult::Kind::end) {
            runtime->markReleasing(w->traceID, *w->admission);
            runtime->publish();
        }
    };
    h.onVerifiedAudioStop = [weak, weakWiring]() -> asio::awaitable<void> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        // Throwing tells the awaiting session that the stop did not happen; a plain return would
        // look like a completed stop.
        if (!runtime || !w) throw platform::CancellationError();
        auto stopping = runtime->verifiedAudioStop(w);
        co_await std::move(stopping);
    };
    // Copied from the handler set just above, so that assignment has to come first. The
    // session-stop variant runs the same steps but swallows the failure, for a caller that gets no
    // result to act on.
    auto verified = *h.onVerifiedAudioStop;
    h.onSessionAudioStop = [verified]() -> asio::awaitable<void> {
        try {
            auto stopping = verified();
            co_await std::move(stopping);
        } catch (...) {
        }
    };
    h.onTransportLoss = [weak, weakWiring] {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        if (!runtime || !w || !w->admittedTransport) return;
        runtime->beginConnectionRecovery(*w->admittedTransport, w->traceID);
    };
    h.onClosing = [weak, weakWiring] {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        // By the time a session closes, the admission may belong to another connection. Comparing
        // the owner with this trace id keeps a late close from releasing someone else's place.
        if (!runtime || !w || w->admission->owner() != w->traceID) return;
        if (w->admittedTransport && runtime->connection_.owns(*w->admittedTransport)) {
            runtime->connectionEvent(ConnectionInput::transportClosed(), w->admittedTransport, w->traceID);
        }
        // Read after the transportClosed event, so it sees the state that event led to. During a
        // recovery the admission is not marked as releasing.
        if (!runtime->connection_.recovering()) runtime->markReleasing(w->traceID, *w->admission);
    };
    h.onPeerIdentified = [gate](std::string name) {
        auto [runtime, w] = gate("peer.identified");
        if (!runtime) return;
        runtime->state_.failure.reset();
        runtime->state_.peerName = std::move(name);
        runtime->publish();
    };
    h.onPairing = [gate](std::string name, std::string code) {
        auto [runtime, w] = gate("peer.pairing");
        if (!runtime) return;
        runtime->state_.peerName = std::move(name);
        // The phase, the code and the status are published one after another, so the pairing phase
        // is already set when the code appears.
        runtime->connection_.pairing();
        runtime->state_.connectionPhase = ConnectionPhase::pairing;
        runtime->publish();
        runtime->state_.pairingCode = std::move(code);
        runtime->publish();
        runtime->state_.status = "等待两端确认配对";
        runtime->publish();
    };
    h.onPairingVerifying = [gate] {
        auto [runtime, w] = gate("peer.pairingVerifying");
        if (!runtime) return;
        auto& phase = runtime->state_.connectionPhase;
        // Verification can only follow pairing or waiting. In any other phase, such as ready, a
        // late event changes nothing and cannot move the connection back to waiting.
        if (phase != ConnectionPhase::pairing && phase != ConnectionPhase::waitingForPeer) return;
        phase = ConnectionPhase::waitingForPeer;
        runtime->publish();
        runtime->state_.pairingCode.reset();
        runtime->publish();
    };
    h.onReady = [weak, weakWiring]() -> asio::awaitable<void> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        if (!runtime || !w) co_return;
        auto ready = runtime->onReady(w);
        co_await std::move(ready);
    };
    h.onFormat = [weak, weakWiring](std::uint32_t rate, std::uint64_t epoch) -> asio::awaitable<void> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        auto session = w ? w->session.lock() : nullptr;
        // The format is refused with a cancellation unless this very session is the one media is
        // accepted from, so a replaced connection cannot start the microphone output.
        if (!runtime || !session || !runtime->acceptsMedia(session.get())) throw platform::CancellationError();
        auto starting = runtime->beginFormat(rate, epoch);
        co_await std::move(starting);
    };
    // Decoded audio goes straight to the output, and only from the live session that the media gate passes,
    // for the epoch the output plays: a refused or replaced connection cannot reach the virtual microphone.
    // The packet is queued to the output's strand in order; the session does not wait for a hop back.
    h.onAudio = [gateState = audioGate_, output = output_,
                 address = wiring->sessionAddress](AudioPacket packet) -> asio::awaitable<void> {
        if (!gateState->admits(address, packet.session)) co_return;
        output->offer(std::move(packet));
        co_return;
    };
    h.onDuplexControl = [weak, weakWiring](ControlMessage message) {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        auto session = w ? w->session.lock() : nullptr;
        // The session is locked for the check and then passed on, because receiveDuplex sends any
        // decline back through it.
        if (!runtime || !session || !runtime->acceptsMedia(session.get())) return;
        runtime->receiveDuplex(message, session);
    };
    h.onSpeakerControl = [weak, weakWiring, main = main_, gateState = audioGate_, sender = sender_,
                          address = wiring->sessionAddress](ControlMessage message) -> asio::awaitable<void> {
        using K = ControlMessage::Kind;
        if (message.kind == K::speakerProgress || message.kind == K::speakerReceipt) {
            // The playback reports (one every few milliseconds) read nothing of main's: from the session media is
            // accepted from they go straight to the sender's strand.
            auto w = weakWiring.lock();
            // Only the runtime's existence is tested here. No strong reference is taken, so this
            // path can never be the one that destroys the runtime away from main.
            if (weak.expired() || !w || !w->speakerPort || !gateState->acceptsSession(address)) co_return;
            auto receiving = sender->receive(std::move(message), w->speakerPort);
            co_await std::move(receiving);
            co_return;
        }
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        if (!runtime || !w) co_return;
        // The checks read main-thread state; the sender takes the message on its own strand.
        auto controlling = shielded(main, runtime->speakerControl(w, std::move(message)));
        runtime.reset();
        co_await std::move(controlling);
    };
    // Holds the sender itself and does not ask the runtime, so an expiry reaches the sender
    // without any check of the current connection.
    h.onSpeakerExpired = [sender = sender_](SpeakerExpiry expiry) -> asio::awaitable<void> {
        auto booking = sender->expired(expiry);
        co_await std::move(booking);
    };
    // Queued to the sender's strand in order, ahead of anything the session hands the sender later; the session
    // does not wait for a hop back.
    h.onSpeakerDatagramSubmitted = [sender = sender_](std::uint64_t epoch,
                                                      std::uint64_t through) -> asio::awaitable<void> {
        sender->postDatagramSubmitted(epoch, through);
        co_return;
    };
    h.onBeforeDiagnosticClose = [sender = sender_, weakWiring]() -> asio::awaitable<void> {
        auto w = weakWiring.lock();
        if (!w || !w->speakerPort || w->session.expired()) co_return;
        // The sender hands over the epoch's counters only when this session streams on it.
        auto closing = sender->sessionDiagnosticsClosing(w->speakerPort);
        co_await std::move(closing);
    };
    h.onStatus = [gate](std::string text) {
        auto [runtime, w] = gate("transport.status");
        if (runtime) runtime->log(std::move(text));
    };
    h.onStop = [gate]() -> asio::awaitable<void> {
        auto [runtime, w] = gate("media.stop");
        if (!runtime || !runtime->connection_.acceptsMedia()) co_return;
        // In a duplex, losing the microphone link ends both directions: interruptDuplex starts the
        // full stop and returns without waiting for it. Outside a duplex only the microphone is
        // stopped, and that is awaited.
        if (auto duplexID = runtime->state_.duplex.id()) {
            runtime->interruptDuplex(*duplexID, "移动设备已结束麦克风链路");
            co_return;
        }
        auto stopping = runtime->stopMicrophone();
        co_await std::move(stopping);
        // The connection may have changed while the microphone was stopping, so the gate is passed
        // again before the status is written. Without it, this text could overwrite the status of
        // a newer connection.
        auto [again, w2] = gate("media.stopped");
        if (!again) co_return;
        again->state_.status = "麦克风已停止，可在移动设备上重新开启";
        again->publish();
    };
    h.onAudioFailure = [gate](std::string reason) -> asio::awaitable<void> {
        auto [runtime, w] = gate("media.failure");
        if (!runtime || !runtime->connection_.acceptsMedia()) co_return;
        if (auto duplexID = runtime->state_.duplex.id()) {
            runtime->interruptDuplex(*duplexID, reason);
            co_return;
        }
        // The failure and its text are published before the phase turns to failed, so whoever sees
        // the failed phase can already read the reason.
        runtime->state_.failure = AudioFailure(AudioFailure::Kind::audio, reason);
        runtime->state_.status = reason;
        runtime->publish();
        runtime->state_.audioPhase = AudioPhase::failed;
        runtime->publish();
    };
    return h;
}

// Returns normally only when the audio has stopped; a refused transport, an unexpected state or a
// failed stop is thrown. The transport is checked before the stop and again after it, since other
// work can run on main during the wait.
asio::awaitable<void> MacAudioRuntime::verifiedAudioStop(std::shared_ptr<Wiring> wiring) {
    if (!wiring->admittedTransport) throw platform::CancellationError();
    if (!acceptsTransport(*wiring->admittedTransport, "peer.audioStopped", wiring->traceID)) {
        throw platform::CancellationError();
    }
    const auto result = connectionEvent(ConnectionInput::stopAudio(), wiring->admittedTransport, std::nullopt);
    // The state machine must agree to a stop in its current state; any other answer cancels the
    // request before audio is touched.
    if (result.kind() != ConnectionInputResult::Kind::stopAudio) throw platform::CancellationError();
    std::exception_ptr error;
    try {
        // If a stop is already running, that one is returned and awaited, and the arguments given
        // here have no effect. Waiting on its value also brings out its error, such as the
        // recovery failure thrown when the Mac's output was not restored.
        auto stop = beginStopCurrentAudio(true, std::nullopt);
        auto waiting = stop.value();
        co_await std::move(waiting);
    } catch (...) {
        // The exception is kept for later because C++ does not allow co_await inside a catch
        // block, and ending the recovery below has to be awaited.
        error = std::current_exception();
    }
    if (!error) {
        if (acceptsTransport(*wiring->admittedTransport, "peer.audioStopped", wiring->traceID)) {
            completeConnectionRecovery(true);
        }
        co_return;
    }
    // A recovery cannot go on after a failed stop, so it is ended first and the error is rethrown
    // afterwards. Outside a recovery the error goes straight to the caller.
    if (connection_.owns(*wiring->admittedTransport) && connection_.recovering()) {
        auto ending = endRecovery(wiring->admission, true, std::nullopt);
        co_await std::move(ending);
    }
    std::rethrow_exception(error);
}

// Takes a verified transport to ready in a fixed order: read the session's facts, stop audio that
// will not be resumed, report the transport as verified, occupy the admission, then publish. Each
// wait before the verified event is followed by a new check, because the session or its transport
// may have been replaced meanwhile.
asio::awaitable<void> MacAudioRuntime::onReady(std::shared_ptr<Wiring> wiring) {
    auto session = wiring->session.lock();
    // Only an admission still connecting may proceed. Success moves it to occupied, so a repeated
    // ready event for the same connection ends here.
    if (!session || !wiring->admittedTransport ||
        wiring->admission->status().availability != AudioPeerAvailability::connecting ||
        !acceptsTransport(*wiring->admittedTransport, "transport.verified", wiring->traceID)) {
        co_return;
    }
    struct Facts {
        bool supportsDuplex = false;
        std::optional<MobileFormFactor> formFactor;
        ConnectionAttemptMachine::Path path = ConnectionAttemptMachine::Path::unavailable;
    };
    // The values are read on the session's own strand and copied into Facts, so main does not
    // touch the session's state directly. Without a connection, the path stays unavailable.
    auto reading = onSessionStrand<Facts>(session, [](MicSession& s) {
        Facts facts;
        facts.supportsDuplex = s.supportsDuplex();
        facts.formFactor = s.remoteMobileFormFactor();
        if (auto transport = s.connection()) facts.path = MicTransport::connectionPath(*transport);
        return facts;
    });
    const Facts facts = co_await std::move(reading);
    if (session_ != session || !acceptsTransport(*wiring->admittedTransport, "transport.verified", wiring->traceID)) {
        co_return;
    }
    // A recovery with no audio to resume must first stop what is left of the old audio. When there
    // is audio to resume, this block is skipped and the verified event can answer with
    // restoreAudio.
    if (connection_.recovering() && !connection_.audioToResume()) {
        std::exception_ptr stopError;
        try {
            auto stop = beginStopCurrentAudio(true, std::nullopt);
            auto waiting = stop.value();
            co_await std::move(waiting);
        } catch (...) {
            stopError = std::current_exception();
        }
        // Unlike in verifiedAudioStop, the error is not passed on: the recovery is ended and the
        // connection does not become ready.
        if (stopError) {
            auto ending = endRecovery(wiring->admission, true, std::nullopt);
            co_await std::move(ending);
            co_return;
        }
        // Besides the session and transport, the recovery itself is checked again, since it may
        // have ended while the stop was running.
        if (session_ != session || !acceptsTransport(*wiring->admittedTransport, "transport.verified", wiring->traceID) ||
            !connection_.recovering()) {
            co_return;
        }
    }
    const auto result =
        connectionEvent(ConnectionInput::verified(facts.path, true), wiring->admittedTransport, wiring->traceID);
    // Ready and restoreAudio are the two answers that let the connection continue; after any
    // other, neither the admission nor the published state is changed.
    if (result.kind() != ConnectionInputResult::Kind::ready &&
        result.kind() != ConnectionInputResult::Kind::restoreAudio) {
        co_return;
    }
    // Ownership and availability are both tested again, so an admission that has been released or
    // passed on is not turned into an occupied one.
    if (wiring->admission->owner() == wiring->traceID &&
        wiring->admission->status().availability == AudioPeerAvailability::connecting) {
        wiring->admission->transition(AudioPeerAvailability::occupied);
    }
    // The facts read earlier are stored only now, once the connection has been accepted, so a
    // rejected one leaves the shown peer details alone.
    state_.peerFormFactor = facts.formFactor;
    state_.supportsDuplex = facts.supportsDuplex;
    state_.pairingCode.reset();
    publish();
    // A fresh connection is committed here. After a reconnect that restores audio, only the status
    // changes, and it says that the audio is still being restored.
    if (result.kind() == ConnectionInputResult::Kind::ready) {
        commitReadyConnection();
    } else {
        state_.status = "已重新连接，正在恢复无线音频";
        publish();
    }
    publish();
}

} // namespace jorvale
