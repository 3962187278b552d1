// MacAudioRuntime's acceptance of a connection: one session per accepted transport, its run and the end of
// its logical session; the admission of a fresh join or a resume; the transport and media gates; the ready
// commit and the local pairing confirmation. Everything here runs on the main executor; work on a session
// runs on the session's strand and is awaited.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/LinkReadinessError.h"

namespace jorvale {

using runtime::errorText;
using runtime::onSessionStrand;
using runtime::onSessionStrandVoid;
using runtime::shielded;

// MARK: Acceptance

asio::awaitable<void> MacAudioRuntime::accept(std::shared_ptr<SessionTransport> transport,
                                              std::shared_ptr<ConnectionAdmission> admission, UUID generation) {
    // Holds the runtime for the whole run of the connection, because the members used after each
    // await below must still exist when the coroutine resumes.
    auto self = shared_from_this();
    std::shared_ptr<MicSession> session;
    try {
        MicSession::Configuration configuration;
        configuration.waveform = waveform_;
        configuration.switches = dependencies_.sessionSwitches;
        MicSession::Dependencies dependencies =
            dependencies_.sessionDependencies ? dependencies_.sessionDependencies(sessionThreads_->get_executor())
                                              : MicSession::Dependencies::live(sessionThreads_->get_executor());
        // Set after the factory call, so injected dependencies also end up with the runtime's own
        // main executor and store, whatever the factory put there.
        dependencies.mainExecutor = main_;
        dependencies.store = dependencies_.store;

        session = MicSession::create(std::move(configuration), std::move(dependencies));
    } catch (...) {
        // No session exists yet to own the transport, so it is cancelled here. Nothing has been
        // admitted at this point, and the published connection state stays as it was.
        transport->cancel();
        log("无法初始化连接：" + errorText(std::current_exception()));
        co_return;
    }
    auto wiring = std::make_shared<Wiring>();
    wiring->traceID = session->traceID();
    wiring->generation = generation;
    wiring->admission = admission;
    wiring->session = session;
    wiring->sessionAddress = session.get();
    wiring->speakerPort = makeSpeakerSenderSession(session);
    // A completion signal rather than a data stream: finishing it tells whoever waits on
    // sessionCompletion_ that this coroutine is done with the runtime's state for this session.
    // The reading end stays in the wiring until trackSession takes it on admission.
    auto [completed, completion] = platform::AsyncStream<bool>::make();
    wiring->completion = completion;
    wiring->completed.emplace(std::move(completed));

    std::exception_ptr error;
    try {
        // The handlers are installed before the run starts, so the session's first callbacks,
        // admission among them, already find them.
        auto installing = session->setHandlers(handlers(wiring));
        co_await std::move(installing);
        // The run ends through the session's own cancel (service stop, disconnect, recovery end).
        auto running = shielded(main_, session->run(transport, false, std::nullopt));
        co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    const std::string& traceID = wiring->traceID;
    // An error counts only while this connection owns the admission. One that was refused, or
    // whose ownership went to a resumed session, ends without a log line or a state change.
    if (error && admission->owner() == traceID) {
        bool linkReadiness = false;
        try {
            std::rethrow_exception(error);
        } catch (const LinkReadinessError&) {
            linkReadiness = true;
        } catch (...) {
        }
        // The reason for the end is read on the session's strand. Main is free during that await,
        // so ownership is tested again before acting on the answer.
        auto reading = onSessionStrand<bool>(session, [](MicSession& s) { return s.endedByTransportLoss(); });
        const bool byLoss = co_await std::move(reading);
        if (admission->owner() == traceID) {
            // During a recovery, a lost transport or a link readiness error leaves the recovery
            // open for another try. Any other error is delivered as a disconnect.
            if (connection_.recovering() && !byLoss && !linkReadiness) {
                connectionEvent(ConnectionInput::disconnect(), std::nullopt, std::nullopt);
            }
            log("连接结束：" + errorText(error));
        }
    }
    // From here on the shared state belongs to the owner alone. A connection without ownership
    // just releases its waiters, so it cannot clear the session that replaced it.
    if (admission->owner() != traceID) {
        wiring->completion.finish();
        co_return;
    }
    {
        const auto phase = connection_.phase();
        using Stage = ConnectionAttemptMachine::RecoveryStage;
        // A resumed session that fails while verifying or restoring audio steps back to releasing
        // and suspends media again, so the path below can return to waiting and a later resume can
        // be tried.
        if (phase.kind() == ConnectionAttemptMachine::Phase::Kind::reconnecting &&
            (phase.stage() == Stage::restoringAudio || phase.stage() == Stage::verifying)) {
            connection_.recoveryStage(Stage::releasing);
            suspendMediaForRecovery();
        }
    }
    if (connection_.recovering()) {
        // Works on a copy of the handle, since the member may be reset while this waits. Media
        // cleanup must end before the stage becomes waiting, the stage in which admit lets a new
        // session take over.
        if (auto cleanup = recoveryMediaCleanup_) {
            auto waiting = cleanup->value();
            co_await std::move(waiting);
        }
        // The recovery may have ended during the wait, for example by its deadline. Control then
        // falls through to the end of the logical session.
        if (connection_.recovering() && admission->owner() == traceID) {
            // The order matters to a resume suspended in admit: it wakes on finish() and then
            // requires session_ to be empty and the stage to be waiting. The admission keeps its
            // owner, which admit needs as the source of the transfer.
            session_.reset();
            sessionCompletion_.reset();
            admission->transition(AudioPeerAvailability::releasing);
            connection_.recoveryStage(ConnectionAttemptMachine::RecoveryStage::waiting);
            publish();
            wiring->completion.finish();
            co_return;
        }
    }
    // End of the logical session.
    connectionEvent(ConnectionInput::disconnect(), std::nullopt, std::nullopt);
    {
        auto stop = beginStopCurrentAudio(false, std::nullopt);
        auto waiting = stop.value();
        // A failed audio stop must not keep the admission occupied, so its error is dropped and
        // the cleanup goes on.
        try {
            co_await std::move(waiting);
        } catch (...) {
        }
    }
    // Checked again after the stop was awaited: both the admission and the current session must
    // still be this connection's before the logical session is cleared.
    if (admission->owner() == traceID && session_ == session) {
        session_.reset();
        sessionCompletion_.reset();
        connection_.finish();
        sessionPeerKey_.reset();
        if (recoveryDeadlineTask_) {
            recoveryDeadlineTask_->cancel();
            recoveryDeadlineTask_.reset();
        }
        recoveryMediaCleanup_.reset();
        cancelledDuplexRequest_.reset();
        state_.peerName.clear();
        admission->finish(traceID, serviceStaysAvailable(pausingService_, state_.failure));
        state_.connectionPhase = ConnectionPhase::discovering;
        publish();
        state_.status = sessionEndedStatus(state_.failure);
        publish();
    }
    wiring->completion.finish();
}

// Makes an admitted session the current one. It moves the stream's single reading end out of the
// wiring, so it may run once per wiring; a second call would find completed empty.
void MacAudioRuntime::trackSession(const std::shared_ptr<MicSession>& session, const std::shared_ptr<Wiring>& wiring) {
    session_ = session;
    auto stream = std::make_shared<platform::AsyncStream<bool>>(std::move(*wiring->completed));
    wiring->completed.reset();
    sessionCompletion_ = platform::Task<void>::start(main_, [stream]() -> asio::awaitable<void> {
        for (;;) {
            auto next = stream->next();
            auto value = co_await std::move(next);
            // An empty value means the stream was finished, which is what ends this task and wakes
            // those awaiting it.
            if (!value) co_return;
        }
    });
}

ConnectionInputResult MacAudioRuntime::connectionEvent(const ConnectionInput& input,
                                                       const std::optional<ConnectionAttemptMachine::Transport>& transport,
                                                       const std::optional<std::string>& traceID) {
    // The trace names the connection given by the caller, and falls back to the current session
    // when none is given.
    std::optional<std::string> connectionID = traceID;
    if (!connectionID && session_) connectionID = session_->traceID();
    auto record = [this](const StateTraceRecord& r) { trace(r); };
    return ConnectionEventPort::deliver(input, connection_, transport, dependencies_.recoveryClock,
                                        commandContext(connectionID), record);
}

// MARK: Admission and gates

asio::awaitable<AdmissionDecision> MacAudioRuntime::admit(std::shared_ptr<Wiring> wiring, AdmissionRequest request,
                                                          std::optional<ResumeAdmission> resume) {
    ConnectionAdmission& admission = *wiring->admission;
    // The status as it stood on entry. The resume path takes a new one after its awaits, when this
    // one may be out of date.
    const AdmissionDecision refusal{admission.status(), false, std::nullopt};
    auto session = wiring->session.lock();
    if (!session || serviceGeneration_ != wiring->generation || pausingService_) co_return refusal;
    if (request == AdmissionRequest::status) co_return admission.respond(AdmissionRequest::status, wiring->traceID);
    if (resume && resume->resuming) {
        // The session asks only after the peer's signature over this channel verified with the key it
        // claims; the resume is then taken only by the peer that paired the logical session, byte for byte.
        AdmissionDecision resumeRefusal = refusal;
        resumeRefusal.status.availability = AudioPeerAvailability::unavailable;
        // Ready is allowed besides recovering, because the peer can lose the link and come back
        // before this side has noticed the loss.
        const bool phaseAllows = connection_.recovering() || connection_.phase() == ConnectionAttemptMachine::Phase::ready();
        if (connection_.id() != resume->id || !resume->isFromPeer(sessionPeerKey_) || !phaseAllows) {
            co_return resumeRefusal;
        }
        const auto oldOwner = admission.owner();
        if (!oldOwner) co_return refusal;
        if (session_ && sessionCompletion_) {
            // If this side still counts the old link as ready, recovery is started first, so that
            // the old session's end leads to waiting and not to the end of the logical session.
            if (connection_.phase() == ConnectionAttemptMachine::Phase::ready()) {
                if (auto transport = connection_.transport()) beginConnectionRecovery(*transport, session_->traceID());
            }
            if (connection_.phase() ==
                ConnectionAttemptMachine::Phase::reconnecting(ConnectionAttemptMachine::RecoveryStage::releasing)) {
                // Both handles are copied because the old session's accept resets the members as
                // it unwinds. Abandoning its transport makes its run end, and awaiting the
                // completion lets that accept reach the waiting stage on main before this
                // admission goes on.
                auto old = session_;
                auto completion = *sessionCompletion_;
                auto abandoning = onSessionStrandVoid(old, [](MicSession& s) {
                    s.stopWriteChecks();
                    s.abandonTransportOnStrand();
                });
                co_await std::move(abandoning);
                auto waiting = completion.value();
                co_await std::move(waiting);
            }
        }
        const auto fresh = AdmissionDecision{admission.status(), false, std::nullopt};
        // Everything checked before the awaits may have changed, so it is all tested again. The
        // deadline is strict: with a deadline at 10 s, a resume at 9.9 s passes and one at exactly
        // 10 s is refused.
        if (co_await platform::isCancelled() || serviceGeneration_ != wiring->generation || pausingService_ ||
            connection_.id() != resume->id || admission.owner() != oldOwner || session_ ||
            connection_.phase() !=
                ConnectionAttemptMachine::Phase::reconnecting(ConnectionAttemptMachine::RecoveryStage::waiting) ||
            !connection_.deadline() || !(dependencies_.recoveryClock.now() < *connection_.deadline())) {
            co_return fresh;
        }
        // Ownership passes from the old trace ID to the new one without a gap in which a fresh
        // join could take the place. There is no await from here to the return, so the stages and
        // the tracked session change together.
        AdmissionDecision decision = admission.transfer(*oldOwner, wiring->traceID);
        if (!decision.accepted) co_return decision;
        // Audio resumes only when the peer names audio equal to what the connection remembers. If
        // the peer names none, this is false even when nothing is remembered, and the remembered
        // audio is dropped.
        const bool resumeAudio = resume->audio && resume->audio == connection_.audioToResume();
        if (!resumeAudio) connection_.stopAudio();
        decision.resumeAudioAllowed = resumeAudio;
        connection_.recoveryStage(ConnectionAttemptMachine::RecoveryStage::dialing);
        // Taken after the dialing stage is entered, so the wiring holds the transport as it stands
        // for this attempt and not the one that was lost.
        wiring->admittedTransport = connection_.transport();
        connection_.recoveryStage(ConnectionAttemptMachine::RecoveryStage::verifying);
        trackSession(session, wiring);
        co_return decision;
    }
    AdmissionDecision decision = admission.respond(AdmissionRequest::join, wiring->traceID);
    if (!decision.accepted) co_return decision;
    // A join that carries resume data without resuming gives the logical session its ID and peer
    // key, against which a later resume is checked. Without that data the ID is random and the key
    // of an earlier peer is cleared.
    connection_.begin(resume ? resume->id : UUID::random());
    wiring->admittedTransport = connection_.transport();
    if (resume) {
        sessionPeerKey_ = resume->peerKey;
    } else {
        sessionPeerKey_.reset();
    }
    trackSession(session, wiring);
    // A fresh join counts as a new peer, which makes a confirm() still waiting for the previous
    // one return without effect. A resume keeps the generation, since the peer is the same.
    peerGeneration_ = UUID::random();
    state_.connectionPhase = ConnectionPhase::connecting;
    publish();
    co_return decision;
}

bool MacAudioRuntime::acceptsTransport(const ConnectionAttemptMachine::Transport& transport, const std::string& event,
                                       const std::string& traceID) {
    // Both must hold: the state machine still owns the transport, and the current session has this
    // trace ID. Otherwise the event is traced as ignored, with the same phase before and after
    // because nothing moves.
    if (connection_.owns(transport) && session_ && session_->traceID() == traceID) return true;
    const std::string phase = connection_.phase().description();
    trace(StateTraceRecord("connection.attempt", event, phase, phase, StateTraceOutcome::ignored, "staleTransport",
                           commandContext(traceID),
                           StateTraceFields{{"logicalSessionID", transport.sessionID.uuidString()},
                                            {"sourceTransportGeneration", std::to_string(transport.generation)}},
                           StateTraceFrequency::control, std::nullopt));
    return false;
}

bool MacAudioRuntime::acceptsMedia(const MicSession* session) const {
    // The explicit null test is needed: with no current session, a null argument would equal
    // session_ and pass the first comparison.
    if (session_.get() != session || session == nullptr) return false;
    return connectionAcceptsMedia(state_.connectionPhase, connection_);
}

void MacAudioRuntime::markReleasing(const std::string& traceID, ConnectionAdmission& admission) {
    if (admission.owner() == traceID) admission.transition(AudioPeerAvailability::releasing);
    // Renewed so that a pairing confirmation still in flight cannot put the phase back to
    // waitingForPeer after the release has begun.
    peerGeneration_ = UUID::random();
    state_.connectionPhase = ConnectionPhase::releasing;
    publish();
    state_.pairingCode.reset();
    publish();
    state_.supportsDuplex = false;
    state_.remoteRoute.reset();
    state_.status = "正在断开连接";
    publish();
}

void MacAudioRuntime::commitReadyConnection() {
    // The connection is ready, so the recovery deadline must not fire any more and end it.
    if (recoveryDeadlineTask_) {
        recoveryDeadlineTask_->cancel();
        recoveryDeadlineTask_.reset();
    }
    recoveryMediaCleanup_.reset();
    state_.connectionPhase = ConnectionPhase::ready;
    publish();
    // While audio or duplex is running, its own status text stays; the idle text would wrongly
    // invite the user to start it.
    if (state_.audioPhase == AudioPhase::running || state_.duplex.phase() == AudioPhase::running) return;
    state_.status = "已连接，可以开启无线音频";
    publish();
}

asio::awaitable<void> MacAudioRuntime::confirm() {
    auto session = session_;
    if (!session) co_return;
    // Remembers which peer is being confirmed. If that peer leaves or another joins during the
    // await, the generation differs and the result is dropped.
    const UUID generation = peerGeneration_;
    auto confirming = session->confirm();
    co_await std::move(confirming);
    co_await platform::checkCancellation();
    if (peerGeneration_ != generation) co_return;
    // The connection may have become ready while the confirmation was under way, and ready must
    // not be pulled back to waiting for the peer.
    if (state_.connectionPhase != ConnectionPhase::ready) {
        state_.connectionPhase = ConnectionPhase::waitingForPeer;
        publish();
    }
}

} // namespace jorvale
