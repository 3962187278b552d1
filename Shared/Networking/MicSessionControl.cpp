// Control reception and handling of the session, pairing and admission kinds, outgoing controls, the pairing
// flow and link probes of MicSession.
#include "Shared/Networking/MicSession.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/AdmissionEnded.h"
#include "Shared/Protocol/LinkReadinessError.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/PeerName.h"

namespace jorvale {

namespace {

// Tags carried in the `reason` field of a ping. They are the only thing that tells a probe from
// its answer, since both use the same kind and the same nonce.
constexpr std::string_view kProbeRequest = "link-probe-request";
constexpr std::string_view kProbeReply = "link-probe-reply";

bool isCancellationError(const std::exception_ptr& error) { return platform::isCancellation(error); }

// The type behind an `exception_ptr` can only be learned by rethrowing it. Rethrowing a null
// pointer is undefined, so callers pass a captured exception, as `sendBody` does after its
// no-failure return.
bool isStaleEpoch(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionStaleEpochError&) {
        return true;
    } catch (...) {
        return false;
    }
}

const char* flag(bool value) { return value ? "true" : "false"; }

} // namespace

// MARK: - Traces

void MicSession::traceControl(const ControlMessage* message, std::string_view direction, StateTraceOutcome outcome,
                              std::string_view reason) {
    if (!traceActive()) return;
    // Without verbose tracing only rejected and failed outcomes pass this test; cancelled and
    // ignored ones are dropped. The next test adds one exception: the request, sent or received,
    // of the three audio stop kinds on an authenticated session.
    bool wanted = verbose() || outcome == StateTraceOutcome::rejected || outcome == StateTraceOutcome::failed;
    if (!wanted && authenticated() && message && (direction == "send.request" || direction == "receive.request")) {
        const auto kind = message->kind.value();
        wanted = kind == ControlMessage::Kind::speakerStop || kind == ControlMessage::Kind::duplexStop ||
                 kind == ControlMessage::Kind::sessionAudioStop;
    }
    if (!wanted) return;
    // Joins direction and kind, so the direction "receive.request" yields "receive.request."
    // followed by the kind's raw value. With no message the last part is "decode".
    std::string event(direction);
    event += ".";
    event += message ? std::string(message->kind.rawValue()) : std::string("decode");
    StateTraceFields fields{{"speaker", flag(negotiated_.supportsSpeaker)},
                            {"linkProbe", flag(negotiated_.supportsLinkProbe)},
                            {"progressDatagrams", flag(negotiated_.supportsProgressDatagrams)},
                            {"alac", flag(negotiated_.supportsALAC)}};
    std::optional<std::string> epoch;
    StateTraceFrequency frequency = StateTraceFrequency::control;
    if (message) {
        if (message->rate) fields["sampleRate"] = std::to_string(*message->rate);
        if (message->channels) fields["channels"] = std::to_string(*message->channels);
        if (message->playedFrames) fields["played"] = std::to_string(*message->playedFrames);
        // A ping carries its probe nonce in `session`, where other kinds carry a session or epoch
        // number. It is filed as `probeID` so that a nonce does not show up as an epoch.
        const bool ping = message->kind == ControlMessage::Kind::ping;
        if (ping && message->session) fields["probeID"] = std::to_string(*message->session);
        if (!ping && message->session) epoch = std::to_string(*message->session);
        if (message->kind == ControlMessage::Kind::speakerProgress || message->kind == ControlMessage::Kind::speakerReceipt) {
            frequency = StateTraceFrequency::frequent;
        }
    }
    // Passed as both the old and the new phase, because sending or receiving a control is not
    // itself recorded as a phase change.
    const std::string phase = pairing_.traceState();
    record(makeRecord("transport.control", std::move(event), phase, phase, outcome, std::string(reason), std::move(epoch),
                      std::move(fields), frequency));
}

void MicSession::traceProbe(std::string_view event, std::uint64_t nonce, StateTraceOutcome outcome) {
    if (!verbose()) return;
    const std::string phase = pairing_.traceState();
    if (traceActive()) record(makeRecord("connection.probe", std::string(event), phase, phase, outcome, "", std::nullopt,
                      {{"probeID", std::to_string(nonce)}}, StateTraceFrequency::control));
}

// MARK: - Control reception

asio::awaitable<void> MicSession::receiveControl(std::span<const std::uint8_t> payload,
                                                 const std::vector<std::uint8_t>& secret) {
    assertOnStrand("MicSession::receiveControl");
    ControlMessage message;
    try {
        message = ControlMessage::decode(payload);
    } catch (...) {
        traceControl(nullptr, "receive", StateTraceOutcome::rejected, "malformedControl");
        throw;
    }
    traceControl(&message, "receive.request", StateTraceOutcome::begin, "");
    std::exception_ptr failure;
    try {
        // `applyControl` takes its own copy, which the handlers may move from. The copy kept here
        // stays intact for the closing trace.
        auto applying = applyControl(message, secret);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        traceControl(&message, "receive.end", StateTraceOutcome::end, "");
        co_return;
    }
    traceControl(&message, "receive.end",
                 isCancellationError(failure) ? StateTraceOutcome::cancelled : StateTraceOutcome::rejected,
                 "controlRejected");
    std::rethrow_exception(failure);
}

// Dispatches by kind. Most handlers are awaited to the end, so a failure in one of them surfaces
// through `receiveControl`.
asio::awaitable<void> MicSession::applyControl(ControlMessage message, const std::vector<std::uint8_t>& secret) {
    using K = ControlMessage::Kind;
    switch (message.kind.value()) {
    case K::hello: {
        // The awaitable is kept in a local and then moved, because asio awaits an awaitable as an
        // rvalue. The same two-step form is used throughout.
        auto step = handleHello(std::move(message), secret);
        co_await std::move(step);
        break;
    }
    case K::approve: co_await handleApprove(); break;
    case K::format: {
        auto step = handleFormat(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::stop: {
        auto step = handleStop(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::codecReady: handleCodecReady(message); break;
    case K::ping: {
        auto step = handlePing(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::speakerStart: {
        auto step = handleSpeakerStart(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::speakerReady: {
        auto step = handleSpeakerReady(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::speakerProgress: {
        auto step = handleSpeakerProgress(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::speakerStop: {
        auto step = handleSpeakerStop(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::speakerReceipt: {
        auto step = handleSpeakerReceipt(std::move(message));
        co_await std::move(step);
        break;
    }
    case K::duplexRequest:
    case K::duplexStart:
    case K::duplexStop:
    case K::duplexMicrophoneReady:
    case K::duplexRoute: {
        // A duplex control that the local state does not accept is dropped here without an error.
        // On the sending side the same refusal throws `SessionStaleEpochError`. The closure owns
        // copies of the callback and the message, so it does not reach back into session state
        // while it runs.
        if (applyDuplexControl(message)) {
            auto forward = handlers_.onDuplexControl;
            auto call = [forward, message] { forward(message); };
            co_await onMain(std::move(call));
        }
        break;
    }
    // An admission result has no valid place in this dispatch, so its arrival here is treated as a
    // protocol order error.
    case K::admissionResult: throw MicError("接入状态回应顺序不合法");
    case K::sessionEnd:
    case K::sessionAudioStop:
    case K::sessionPathChange:
    case K::sessionAudioStopped: {
        auto step = handleSessionControl(std::move(message));
        co_await std::move(step);
        break;
    }
    }
}

// MARK: - Session, pairing and admission kinds

asio::awaitable<void> MicSession::handleHello(ControlMessage hello, const std::vector<std::uint8_t>& secret) {
    // A set `remoteKey_` means a hello was already accepted. A second one must not swap the peer's
    // key or renegotiate capabilities in the middle of a session.
    if (remoteKey_) throw MicError("设备身份校验失败");
    if (!hello.publicKey || !hello.signature || !identity_.verifyPeer(*hello.publicKey, *hello.signature, secret)) {
        throw MicError("设备身份校验失败");
    }
    remoteKey_ = *hello.publicKey;
    // A missing or unknown platform value leaves mac as the default. This has to be settled before
    // `negotiate`, which takes the platform as an input.
    remotePlatform_ = AudioPeerPlatform::mac;
    if (hello.platform) {
        if (auto platform = AudioPeerPlatform::fromRawValue(*hello.platform)) remotePlatform_ = *platform;
    }
    remoteMobileFormFactor_.reset();
    if (hello.mobileFormFactor) remoteMobileFormFactor_ = MobileFormFactor::fromRawValue(*hello.mobileFormFactor);
    negotiated_ = SessionCapabilities::negotiate(switches_, hello.capabilities, remotePlatform_);
    std::string name = PeerName::verified(hello.name);
    std::vector<std::uint8_t> key = *hello.publicKey;
    // `hello` is passed by reference. It stays valid because it lives in this coroutine's frame,
    // which is suspended until `admissionStep` finishes.
    auto step = admissionStep(hello, std::move(name), std::move(key), secret);
    co_await std::move(step);
}

// Asks the admission handler, if there is one, whether the peer may join or resume, and goes on to
// pairing only after acceptance. Without a handler the peer is admitted at once and no result is
// sent.
asio::awaitable<void> MicSession::admissionStep(const ControlMessage& hello, std::string name,
                                                std::vector<std::uint8_t> key,
                                                const std::vector<std::uint8_t>& secret) {
    const bool offered = negotiated_.admissionOffered;
    // The request in the hello counts only when admission was negotiated. Otherwise it is read as
    // a plain join, whatever the peer wrote.
    const AdmissionRequest request =
        offered && hello.admissionRequest ? *hello.admissionRequest : AdmissionRequest::join;
    std::optional<ResumeAdmission> resume;
    if (negotiated_.supportsSessionResume && hello.logicalSessionID) {
        // Resume data needs both the negotiated capability and a logical session ID; a missing
        // `resumingSession` counts as false. The verified key goes along, so the handler can tie
        // the claim to the peer that proved its identity.
        resume = ResumeAdmission{*hello.logicalSessionID, key, hello.resumingSession.value_or(false), hello.resumeAudio};
    }
    // Taken before the wait for a decision, so that a connection replaced in the meantime can be
    // recognised afterwards.
    std::shared_ptr<SessionTransport> admitted = connection_;
    if (handlers_.admitSession) {
        auto admit = *handlers_.admitSession;
        auto ask = [admit, request, resume]() -> asio::awaitable<AdmissionDecision> {
            auto asking = admit(request, resume);
            co_return co_await std::move(asking);
        };
        // The handler runs on the main executor while this coroutine is suspended. Session state
        // may change during that time, hence the `isCurrent` check further down.
        AdmissionDecision decision =
            co_await asio::co_spawn(dependencies_.mainExecutor, std::move(ask), asio::use_awaitable);
        // The decision is sent before a refusal is thrown, so that a refused peer is told the
        // reason before the session ends. It goes straight to `sendFrame`, so `sendBody` does not
        // trace it.
        if (offered) {
            ControlMessage reply;
            reply.kind = ControlMessage::Kind::admissionResult;
            reply.admissionDecision = decision;
            const std::vector<std::uint8_t> json = reply.encodedBytes();
            const Payload payload = Payload::raw(1, json);
            std::function<void()> noStep;
            co_await sendFrame(payload, 0, 0, std::nullopt, ControlMessage::Kind::admissionResult, std::move(noStep));
        }
        if (!decision.accepted) throw AdmissionEnded(decision.status);
    }
    // The admission timer stops only after acceptance, and the pairing deadline starts right after
    // it. Time spent waiting for the decision is therefore not taken from the time allowed for
    // confirming.
    finishAdmission();
    if (admitted && isCurrent(admitted)) startPairingDeadline(admitted);
    auto pairing = beginPairing(std::move(name), std::move(key), secret);
    co_await std::move(pairing);
}

// Dropping the timer after cancelling it makes a repeated call harmless.
void MicSession::finishAdmission() {
    if (admissionTimer_) {
        admissionTimer_->cancel();
        admissionTimer_.reset();
    }
}

// Gives the peer a limited time to reach the authenticated state on this transport. A new call
// cancels the earlier deadline, so at most one is meant to be running.
void MicSession::startPairingDeadline(const std::shared_ptr<SessionTransport>& transport) {
    if (pairingDeadline_) pairingDeadline_->cancel();
    // The task holds only a weak reference while it sleeps, so a pending deadline does not keep
    // the session alive. The transport is held strongly, because it is both compared and cancelled
    // later.
    std::weak_ptr<MicSession> weak = weak_from_this();
    platform::Clock* clock = dependencies_.continuousClock;
    const Duration deadline = dependencies_.pairingConfirmationDeadline;
    auto body = [weak, transport, clock, deadline]() -> asio::awaitable<void> {
        try {
            co_await clock->sleepFor(deadline);
        } catch (...) {
            // A cancelled sleep ends the task with no effect; this is how a replaced deadline goes
            // away.
            co_return;
        }
        std::shared_ptr<MicSession> self = weak.lock();
        // The deadline acts only on the connection it was started for. If the session has moved to
        // another transport or has authenticated, closing anything here would cut a valid link.
        if (!self || self->connection_ != transport || self->authenticated()) co_return;
        // A peer that holds the admission without confirming keeps the real phone out: end it.
        self->pairingExpired_ = true;
        const std::string phase = self->pairing_.traceState();
        if (self->traceActive()) self->record(self->makeRecord("connection.pairing", "confirmation.expired", phase, "closed",
                                      StateTraceOutcome::failed, "pairingDeadline", std::nullopt, {},
                                      StateTraceFrequency::control));
        transport->cancel();
    };
    pairingDeadline_ = spawn(std::move(body));
}

// Moves the state machine past identity verification, reports the peer's name, and then takes one
// of two ways: a trusted key confirms itself, while an unknown one gets a pairing code. The key
// and secret are owned copies, as they are needed after a suspension.
asio::awaitable<void> MicSession::beginPairing(std::string name, std::vector<std::uint8_t> key,
                                               std::vector<std::uint8_t> secret) {
    // Comparing with `true` catches both an empty result and a false one, so an event the state
    // machine does not take ends the pairing here.
    if (tracePairing(PairingStateMachine::Event::identityVerified, negotiated_.supportsLinkProbe) != true) {
        throw MicError("重复的身份确认");
    }
    verifiedName_ = name;
    {
        auto identified = handlers_.onPeerIdentified;
        auto call = [identified, name] { identified(name); };
        co_await onMain(std::move(call));
    }
    // A key stored by an earlier successful pairing needs no code, so the local approval is sent
    // right away.
    if (PairingIdentity::isTrusted(key, dependencies_.store)) {
        co_await confirmBody();
        co_return;
    }
    // The code is derived from the shared secret and both public keys, so it is bound to this
    // exchange. The flow then stops with no local approval; that comes when `confirmBody` runs.
    std::string code = PairingIdentity::code(secret, identity_.publicKey(), key);
    auto pairingCallback = handlers_.onPairing;
    auto call = [pairingCallback, name, code] { pairingCallback(name, code); };
    co_await onMain(std::move(call));
}

// Records the local approval and tells the peer. Either side may approve first: whichever approval
// completes the pair, here or in `handleApprove`, triggers `completePairing`.
asio::awaitable<void> MicSession::confirmBody() {
    assertOnStrand("MicSession::confirm");
    if (!remoteKey_) co_return;
    std::optional<PairingStateMachine::Confirmation> confirmation = pairing_.phase.confirmation();
    // Only a pairing waiting for its confirmation takes one; a repeated confirmation sends nothing more.
    if (!confirmation || confirmation->local) co_return;
    // The state changes before the send suspends. If the peer's approval arrives during the send,
    // `handleApprove` completes the pairing and `complete` stays false here, so completion does
    // not run twice.
    const bool complete = tracePairing(PairingStateMachine::Event::approveLocal).value_or(false);
    ControlMessage approve;
    approve.kind = ControlMessage::Kind::approve;
    auto sending = sendBody(std::move(approve), 0);
    co_await std::move(sending);
    // Completion waits until the approve message has been sent, so probes do not go out ahead of
    // the approval they depend on.
    if (complete) co_await completePairing();
}

// An approval before an accepted hello has no identity to refer to and is an order error. One that
// does not complete the pairing is just recorded.
asio::awaitable<void> MicSession::handleApprove() {
    if (!remoteKey_) throw MicError("身份确认顺序不合法");
    if (tracePairing(PairingStateMachine::Event::approveRemote) == true) co_await completePairing();
}

// Runs once both approvals are in. With link probes negotiated, the pairing is not ready yet: the
// peer is remembered and `onReady` called only after `probeWindow` succeeds. Without them both
// happen here.
asio::awaitable<void> MicSession::completePairing() {
    if (!authenticated() || !remoteKey_ || !connection_) co_return;
    std::shared_ptr<SessionTransport> pairingConnection = connection_;
    if (negotiated_.supportsLinkProbe) {
        {
            auto verifying = handlers_.onPairingVerifying;
            co_await onMain(verifying);
            auto status = handlers_.onStatus;
            auto call = [status] { status("设备身份已确认，正在确认双向连接"); };
            co_await onMain(std::move(call));
        }
        // The callbacks above suspend, so connection and phase are checked again before probing
        // starts.
        if (isCurrent(pairingConnection) && pairing_.phase.value() == PairingStateMachine::Phase::Case::probing) {
            std::shared_ptr<MicSession> self = shared_from_this();
            auto window = [self, pairingConnection]() -> asio::awaitable<void> {
                auto probing = self->probeWindow(pairingConnection);
                co_await std::move(probing);
            };
            // The window gets its own task, so handling of the approval can return. Its probes
            // wait for replies that come in through `receiveControl`, the same path that may have
            // led here. The captured `self` keeps the session alive meanwhile.
            readinessTask_ = spawn(std::move(window));
        }
        co_return;
    }
    {
        auto remembering = rememberVerifiedPeer(*remoteKey_);
        co_await std::move(remembering);
    }
    // Remembering the peer is awaited, so the connection and readiness are checked again before
    // success is announced.
    if (isCurrent(pairingConnection) && pairingReady()) {
        auto status = handlers_.onStatus;
        auto call = [status] { status("设备身份已确认，音频通道就绪"); };
        co_await onMain(std::move(call));
        auto ready = handlers_.onReady;
        co_await onMainAsync(ready);
    }
}

// From now on `beginPairing` finds this key trusted and skips the pairing code. It is therefore
// called only after both approvals and, where negotiated, the probes.
asio::awaitable<void> MicSession::rememberVerifiedPeer(std::vector<std::uint8_t> key) {
    PairingIdentity::trust(key, dependencies_.store);
    co_return;
}

// Sends probes until `kProbesNeeded` have been answered, then remembers the peer and announces
// readiness. Too many misses, or any other failure, closes the connection unless the task was
// cancelled or the connection replaced.
asio::awaitable<void> MicSession::probeWindow(std::shared_ptr<SessionTransport> pairingConnection) {
    int answered = 0;
    int attempts = 0;
    std::exception_ptr failure;
    try {
        for (;;) {
            auto probing = probe(pairingConnection);
            std::optional<Duration> roundTrip = co_await std::move(probing);
            if (roundTrip) ++answered;
            // Checked before `attempts` grows, so the last needed answer ends the loop without
            // another pause.
            if (answered >= kProbesNeeded) break;
            ++attempts;
            // `attempts - answered` is the total number of misses, not a run of them. After
            // answer, miss, answer, miss it is 4 - 2 = 2. A miss is tolerated while the total does
            // not exceed `kProbeMissesAllowed`.
            if (attempts - answered > kProbeMissesAllowed) throw LinkReadinessError(LinkReadinessError::Case::unavailable);
            co_await dependencies_.continuousClock->sleepFor(kProbePause);
        }
        // The loop can end on an answer just as the task is cancelled. Checking here, and again
        // after the next suspension, keeps a cancelled window from announcing readiness.
        co_await platform::checkCancellation();
        if (isCurrent(pairingConnection) && remoteKey_) {
            auto remembering = rememberVerifiedPeer(*remoteKey_);
            co_await std::move(remembering);
            co_await platform::checkCancellation();
            // The key is stored before the phase changes, so the peer is already remembered when
            // `onReady` runs. If the connection was replaced in between, nothing is announced.
            if (isCurrent(pairingConnection) && tracePairing(PairingStateMachine::Event::probesSucceeded) == true) {
                auto status = handlers_.onStatus;
                auto call = [status] { status("双向连接已确认，音频通道就绪"); };
                co_await onMain(std::move(call));
                auto ready = handlers_.onReady;
                co_await onMainAsync(ready);
            }
        }
    } catch (...) {
        // The failure is kept and dealt with below, because C++ does not allow `co_await` inside a
        // catch handler.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Cancellation is not a verdict on the link, so it leaves the connection and `readinessError_`
    // alone. A failure on a replaced connection is ignored for the same reason.
    if (co_await platform::isCancelled()) co_return;
    if (!isCurrent(pairingConnection)) co_return;
    // Set before the transport is cancelled, so the reason is in place when the close is noticed.
    // Every failure is stored as unavailable; only the trace tells exhausted probes from other
    // errors.
    readinessError_ = LinkReadinessError(LinkReadinessError::Case::unavailable);
    bool exhausted = false;
    try {
        std::rethrow_exception(failure);
    } catch (const LinkReadinessError&) {
        exhausted = true;
    } catch (...) {
    }
    if (traceActive()) record(makeRecord("connection.pairing", "verification.failed", "probing", "closed", StateTraceOutcome::failed,
                      exhausted ? "probeWindowExhausted" : "completionFailed", std::nullopt, {},
                      StateTraceFrequency::control));
    pairingConnection->cancel();
}

// Answers probe requests and matches replies to the probe in flight. Pings that come before
// authentication, without the capability or with missing fields are ignored, not treated as
// errors.
asio::awaitable<void> MicSession::handlePing(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsLinkProbe) co_return;
    if (!message.session || !message.reason) co_return;
    if (*message.reason == kProbeRequest) {
        ControlMessage reply;
        reply.kind = ControlMessage::Kind::ping;
        // The nonce is echoed unchanged, since the requester accepts a reply only if it equals its
        // pending nonce.
        reply.session = message.session;
        reply.reason = std::string(kProbeReply);
        auto sending = sendBody(std::move(reply), 0);
        co_await std::move(sending);
    } else if (*message.reason == kProbeReply) {
        // A late reply to an earlier probe fails the nonce comparison, and a duplicate fails the
        // last test. `probe` polls `acknowledgedProbe_` and picks the result up from there.
        if (pendingProbe_ && *pendingProbe_ == *message.session && acknowledgedProbe_ != message.session) {
            traceProbe("reply", *message.session, StateTraceOutcome::accepted);
            acknowledgedProbe_ = message.session;
        }
    }
}

// Handles the session kinds, which need an authenticated peer and the negotiated resume
// capability; without either they are an error.
asio::awaitable<void> MicSession::handleSessionControl(ControlMessage message) {
    if (!authenticated() || !negotiated_.supportsSessionResume) throw MicError("会话控制未协商");
    using K = ControlMessage::Kind;
    switch (message.kind.value()) {
    case K::sessionEnd: {
        auto ended = handlers_.onSessionEnd;
        // The callback finishes before the transport is cancelled, so its owner learns of the
        // deliberate end before the connection closes.
        co_await onMain(ended);
        if (connection_) connection_->cancel();
        break;
    }
    case K::sessionAudioStop: {
        // With receipts negotiated, a failing stop handler is reported to the peer through
        // `audioFailed` and does not end the control path. In the plain branch below, the
        // handler's exception propagates.
        if (negotiated_.supportsAudioStopReceipt && message.session) {
            bool failed = false;
            if (handlers_.onVerifiedAudioStop) {
                try {
                    auto verified = *handlers_.onVerifiedAudioStop;
                    co_await onMainAsync(verified);
                } catch (...) {
                    failed = true;
                }
            }
            ControlMessage receipt;
            receipt.kind = K::sessionAudioStopped;
            // Returns the request's own number, which the peer compares with the ID of the receipt
            // it is waiting for.
            receipt.session = message.session;
            receipt.audioFailed = failed;
            auto sending = sendBody(std::move(receipt), 0);
            co_await std::move(sending);
        } else {
            auto stopped = handlers_.onSessionAudioStop;
            co_await onMainAsync(stopped);
        }
        break;
    }
    case K::sessionPathChange: {
        auto loss = handlers_.onTransportLoss;
        co_await onMain(loss);
        break;
    }
    case K::sessionAudioStopped: {
        if (!negotiated_.supportsAudioStopReceipt || !message.session || !message.audioFailed) {
            throw MicError("无效的音频停止回执。");
        }
        // A receipt for a different stop request is ignored. The stored result means success, so
        // the flag is inverted: `audioFailed` true becomes false.
        if (audioStopReceipt_ && audioStopReceipt_->id == *message.session) {
            audioStopReceipt_->result = !*message.audioFailed;
        }
        break;
    }
    default: break;
    }
}

// MARK: - Outgoing controls

asio::awaitable<void> MicSession::sendBody(ControlMessage message, std::uint64_t diagnosticID) {
    assertOnStrand("MicSession::send");
    traceControl(&message, "send.request", StateTraceOutcome::begin, "");
    std::exception_ptr failure;
    try {
        auto sending = sendControl(message, diagnosticID);
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        traceControl(&message, "send.end", StateTraceOutcome::end, "");
        co_return;
    }
    // A stale epoch is traced as ignored, since it only means the audio session moved on before
    // the send. All three cases are still rethrown to the caller.
    if (isCancellationError(failure)) {
        traceControl(&message, "send.end", StateTraceOutcome::cancelled, "controlSendFailed");
    } else if (isStaleEpoch(failure)) {
        traceControl(&message, "send.end", StateTraceOutcome::ignored, "staleEpoch");
    } else {
        traceControl(&message, "send.end", StateTraceOutcome::rejected, "controlSendFailed");
    }
    std::rethrow_exception(failure);
}

asio::awaitable<void> MicSession::sendControl(ControlMessage message, std::uint64_t diagnosticID) {
    std::exception_ptr failure;
    try {
        co_await sendControlSteps(message, diagnosticID);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Sending `speakerReady` prepares an audio sender before the message is written and confirmed.
    // A failure at a later step would leave that sender running for an epoch the peer never
    // completed, so its pipelines are stopped here.
    if (message.kind == ControlMessage::Kind::speakerReady && message.session) {
        // A task of its own, so a cancelled caller still sees the pipelines of the epoch stopped.
        std::shared_ptr<MicSession> self = shared_from_this();
        const std::uint64_t epoch = *message.session;
        auto cleanup = [self, epoch]() -> asio::awaitable<void> { co_await self->stopAudioPipelines(epoch); };
        platform::Task<void> task = spawn(std::move(cleanup));
        try {
            co_await task.value();
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

// True only when the gate and the message both have an epoch and the two are equal: 7 and 7 pass,
// while 7 and 6, or a missing value on either side, do not.
bool MicSession::speakerEpochCheck(const ControlMessage& message) {
    const std::optional<std::uint64_t> session = message.session;
    return traceSpeaker("control.admission", session, StateTraceFrequency::frequent, {},
                        [session](SpeakerEpochGate& gate) { return gate.epoch && session && *gate.epoch == *session; });
}

// Does the local work that belongs to each kind and then writes the message. `message` is a
// reference because some kinds are completed here before they are encoded.
asio::awaitable<void> MicSession::sendControlSteps(ControlMessage& message, std::uint64_t diagnosticID) {
    using K = ControlMessage::Kind;
    switch (message.kind.value()) {
    case K::stop: {
        // A stop naming an epoch other than the active one must not end the newer microphone
        // session. With epoch 5 active, session 4 leaves the pipelines alone, while session 5 or
        // no session at all retires the gate. The message is sent in either case.
        if (!(message.session && (!microphoneGate_.epoch || *microphoneGate_.epoch != *message.session))) {
            // Read before `retire()`, so the pipelines are stopped for the epoch that is being
            // ended.
            const std::optional<std::uint64_t> active = microphoneGate_.epoch;
            traceMicrophone("end", std::nullopt, StateTraceFrequency::control,
                            [](MicrophoneEpochGate& gate) { gate.retire(); });
            co_await stopAudioPipelines(active);
        }
        auto status = handlers_.onStatus;
        auto call = [status] { status("发送停止麦克风请求，保留设备连接"); };
        co_await onMain(std::move(call));
        co_await writeControl(message, diagnosticID);
        break;
    }
    case K::speakerStart: {
        auto starting = sendSpeakerStart(message);
        co_await std::move(starting);
        co_await writeControl(message, diagnosticID);
        break;
    }
    case K::speakerReady: {
        if (!pairingReady() || !negotiated_.supportsSpeaker) throw MicError("扬声器会话已结束");
        if (!speakerEpochCheck(message)) throw MicError("扬声器会话已结束");
        // The epoch check above guarantees that `session` has a value. The prepared codec must be
        // in the message before it is written, as the peer learns of it from there; with no codec
        // there is no confirmation to wait for.
        message.codec = co_await prepareAudioSender(*message.session, 48'000, 2);
        co_await writeControl(message, diagnosticID);
        if (message.codec && message.session) co_await awaitCodecConfirmation(*message.session);
        break;
    }
    case K::speakerProgress: {
        if (!pairingReady() || !negotiated_.supportsSpeaker) throw MicError("扬声器会话已结束");
        if (!speakerEpochCheck(message)) throw MicError("扬声器会话已结束");
        if (message.playedFrames && negotiated_.supportsCombinedSpeakerFeedback) {
            // Adds to the message and therefore has to run before it is encoded in `writeControl`.
            prepareCombinedPlaybackProgress(message, message.session, message.playedFrames);
        }
        co_await writeControl(message, diagnosticID);
        break;
    }
    case K::speakerStop: {
        if (!pairingReady() || !negotiated_.supportsSpeaker) throw MicError("扬声器能力未协商");
        // If the epoch does not end here, the stop is dropped without an error and nothing is
        // written. Otherwise the local pipelines and the progress channel stop first, and the peer
        // is told last.
        if (!endSpeakerEpoch(message.session)) break;
        co_await stopAudioPipelines(message.session);
        co_await progressChannel_->stop(message.session);
        co_await writeControl(message, diagnosticID);
        break;
    }
    case K::speakerReceipt: {
        const bool current = pairingReady() && negotiated_.supportsSpeakerReceipts && speakerGate_.epoch &&
                             message.session && *message.session == *speakerGate_.epoch;
        // A receipt for an epoch that is no longer current throws, which `sendBody` traces as
        // ignored.
        if (!current) throw SessionStaleEpochError(message.kind, message.session);
        co_await writeControl(message, diagnosticID);
        break;
    }
    case K::duplexRequest:
    case K::duplexStart:
    case K::duplexStop:
    case K::duplexMicrophoneReady:
    case K::duplexRoute: {
        // Local duplex state has to accept the control before the peer sees it, so a refused one
        // is never written.
        if (!applyDuplexControl(message)) throw SessionStaleEpochError(message.kind, message.session);
        co_await writeControl(message, diagnosticID);
        break;
    }
    default: co_await writeControl(message, diagnosticID); break;
    }
}

asio::awaitable<void> MicSession::writeControl(const ControlMessage& message, std::uint64_t diagnosticID) {
    const std::vector<std::uint8_t> json = message.encodedBytes();
    const Payload payload = Payload::raw(1, json);
    // The hook refers to `message` and the session directly. That holds because `sendFrame` is
    // awaited here, so the caller's message and this frame outlive it.
    std::function<void()> beforeSubmit = [this, &message] { recordSubmittedControlFeedback(message); };
    co_await sendFrame(payload, diagnosticID, message.session.value_or(0), std::nullopt, message.kind,
                       std::move(beforeSubmit));
}

// Polls until the peer's codec confirmation for this epoch is recorded. It throws on cancellation,
// on timeout, or when the sending codec moves to another epoch.
asio::awaitable<void> MicSession::awaitCodecConfirmation(std::uint64_t epoch) {
    const Instant deadline = dependencies_.continuousClock->now() + kCodecConfirmationWait;
    for (;;) {
        // Tested first on each pass, so a confirmation that arrived during the last sleep still
        // counts even if the deadline has passed.
        if (confirmedCodecEpoch_ == epoch) co_return;
        if (co_await platform::isCancelled()) throw platform::CancellationError();
        if (txCodecEpoch_ != epoch) throw MicError("ALAC解码配置未确认");
        const Instant now = dependencies_.continuousClock->now();
        if (now >= deadline) throw MicError("ALAC解码配置未确认");
        co_await dependencies_.continuousClock->sleepUntil(now + kCodecConfirmationPoll);
    }
}

// MARK: - Link probes

asio::awaitable<std::optional<Duration>> MicSession::probe(std::shared_ptr<SessionTransport> connection) {
    assertOnStrand("MicSession::probe");
    co_await platform::checkCancellation();
    if (!isCurrent(connection)) throw platform::CancellationError();
    const std::uint64_t nonce = dependencies_.nonce();
    traceProbe("request", nonce, StateTraceOutcome::begin);
    platform::Clock* clock = dependencies_.continuousClock;
    // Taken before the send, so the round trip includes the time spent sending and up to one poll
    // interval of delay. The reply deadline starts only after the send has finished.
    const Instant sentAt = clock->now();
    // Set before the request goes out, because a reply can be handled while the send is still
    // suspended and must find its nonce here.
    pendingProbe_ = nonce;
    acknowledgedProbe_.reset();
    std::optional<Duration> result;
    std::exception_ptr failure;
    try {
        ControlMessage request;
        request.kind = ControlMessage::Kind::ping;
        request.session = nonce;
        request.reason = std::string(kProbeRequest);
        auto sending = sendBody(std::move(request), 0);
        co_await std::move(sending);
        const Instant deadline = clock->now() + kProbeReplyWait;
        for (;;) {
            if (acknowledgedProbe_ == nonce) {
                traceProbe("confirmed", nonce, StateTraceOutcome::end);
                result = clock->now() - sentAt;
                recordLinkProbe(result);
                break;
            }
            if (co_await platform::isCancelled()) throw platform::CancellationError();
            if (!isCurrent(connection)) throw platform::CancellationError();
            const Instant now = clock->now();
            if (now >= deadline) {
                traceProbe("timeout", nonce, StateTraceOutcome::failed);
                recordLinkProbe(std::nullopt);
                break;
            }
            co_await clock->sleepUntil(now + kProbePoll);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Clears the shared slots only if they still belong to this probe. A later probe may have
    // replaced the nonce during a suspension, and its state must survive.
    if (pendingProbe_ == nonce) {
        pendingProbe_.reset();
        acknowledgedProbe_.reset();
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Feeds one probe result, with no value meaning a timeout, into the quality monitor and traces it
// when it is of interest.
void MicSession::recordLinkProbe(std::optional<Duration> roundTrip) {
    // Read before `record`, so the trace can show the quality on both sides of the change.
    const LinkQuality previous = linkQualityMonitor_.quality();
    const bool recovery = roundTrip && lastProbeWasMissing_;
    lastProbeWasMissing_ = !roundTrip;
    linkQualityMonitor_.record(roundTrip);
    const LinkQuality current = linkQualityMonitor_.quality();
    // An ordinary answer that leaves the quality unchanged is traced only in verbose mode.
    // Timeouts, the first answer after a timeout and quality changes are always of interest while
    // tracing is active.
    if (!traceActive() || (roundTrip && !recovery && !verbose() && current == previous)) return;
    const std::optional<int> score = linkQualityMonitor_.score();
    std::string rtt = "timeout";
    if (roundTrip) {
        // One millisecond is 10^15 attoseconds. A round trip of 1 s plus 250 * 10^15 attoseconds
        // gives 1000 + 250 = 1250.
        rtt = std::to_string(roundTrip->secondsComponent() * 1000 + roundTrip->attosecondsComponent() / 1'000'000'000'000'000);
    }
    record(makeRecord("connection.linkQuality", recovery ? "recovered" : "probe",
                      recovery ? std::string("unresponsive") : std::string(previous.name()), std::string(current.name()),
                      !roundTrip ? StateTraceOutcome::failed
                      : recovery ? StateTraceOutcome::transition
                                 : StateTraceOutcome::accepted,
                      "", std::nullopt, {{"score", score ? std::to_string(*score) : std::string()}, {"rttMS", rtt}},
                      StateTraceFrequency::frequent));
}

// Decides whether the link has stalled since `since`. True means it was replaced, lost, missed a
// heartbeat or stayed silent until the deadline; false means a newer heartbeat reply arrived, the
// check does not apply, or it was cancelled.
asio::awaitable<bool> MicSession::stallBody(Instant since) {
    if (!pairingReady() || !negotiated_.supportsSessionResume || !negotiated_.supportsLinkProbe || !connection_) {
        co_return false;
    }
    std::shared_ptr<SessionTransport> stalled = connection_;
    platform::Clock* clock = dependencies_.continuousClock;
    // Allows for the wait until a heartbeat is due plus the time its reply may take, so a healthy
    // but idle link is not judged too early.
    const Instant deadline = clock->now() + kStallHeartbeatWait + kProbeReplyWait;
    for (;;) {
        if (co_await platform::isCancelled()) co_return false;
        if (!isCurrent(stalled)) co_return true;
        // Known trouble is tested before the heartbeat reply, so a recorded loss or miss wins over
        // a reply newer than `since`.
        if (pairingReady() && negotiated_.supportsSessionResume && (localTransportLoss_ || missedHeartbeats_ > 0)) {
            co_return true;
        }
        if (lastHeartbeatReply_ && *lastHeartbeatReply_ > since) co_return false;
        const Instant now = clock->now();
        if (now >= deadline) co_return true;
        bool cancelled = false;
        try {
            co_await clock->sleepUntil(now + kStallPoll);
        } catch (...) {
            cancelled = true;
        }
        // An interrupted sleep gives no evidence about the link, so the answer is the cautious
        // one: not stalled.
        if (cancelled) co_return false;
    }
}

} // namespace jorvale
