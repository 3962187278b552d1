// MicSession's life: creation with its switches, the trace helpers, the public coroutines (each hops to the
// strand), the connection run with its teardown, the read loop, the admission timer, heartbeats, framed writes
// and their write deadlines. Controls, streams and audio live in MicSessionControl.cpp, MicSessionStreams.cpp
// and MicSessionAudio.cpp.
#include "Shared/Networking/MicSession.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/detail/AsyncWaiter.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Security/CryptoError.h"
#include "Platform/Security/P256SigningKey.h"
#include "Platform/Security/SecureRandom.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Protocol/AdmissionEnded.h"
#include "Shared/Protocol/LinkReadinessError.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/SessionTransportEnded.h"
#include "Shared/Protocol/TransportFrameDecoder.h"

namespace jorvale {

namespace {

// Monotonic time in nanoseconds: 2 s and 5 ns give 2'000'000'005. Setting the wall clock does not
// move it, so two readings can be subtracted.
std::uint64_t uptimeNow() {
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Draws again until the value is nonzero, so a caller can rely on never getting 0.
std::uint64_t randomNonce() {
    for (;;) {
        std::uint64_t value = 0;
        platform::SecureRandom::fill(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
        if (value != 0) return value;
    }
}

// The error's type name and, for an error that carries one, its code.
StateTraceFields errorFields(const std::exception_ptr& error) {
    std::string type = "unknown";
    std::int64_t code = 0;
    // Rethrowing is the way to learn the type behind an exception_ptr. The first matching handler
    // wins, so std::exception has to stay behind the named types, or it would hide those derived
    // from it. Something not derived from std::exception keeps "unknown" and code 0.
    try {
        std::rethrow_exception(error);
    } catch (const platform::NetworkError& e) {
        type = "jorvale::platform::NetworkError";
        code = e.code().value();
    } catch (const std::system_error& e) {
        type = "std::system_error";
        code = e.code().value();
    } catch (const MicError&) {
        type = "jorvale::MicError";
    } catch (const SessionTransportEnded&) {
        type = "jorvale::SessionTransportEnded";
    } catch (const platform::CancellationError&) {
        type = "jorvale::platform::CancellationError";
    } catch (const LinkReadinessError&) {
        type = "jorvale::LinkReadinessError";
    } catch (const AdmissionEnded&) {
        type = "jorvale::AdmissionEnded";
    } catch (const TransportFrameDecoder::Failure& e) {
        type = "jorvale::TransportFrameDecoder::Failure";
        code = static_cast<std::int64_t>(e.value());
    } catch (const std::exception&) {
        type = "std::exception";
    } catch (...) {
    }
    return {{"errorType", type}, {"errorCode", std::to_string(code)}};
}

// A wait that the first of two sides completes: the write's completion on the transport's queue, or the
// caller's cancellation on the session's strand.
class OnceWaiter {
public:
    template <typename Handler>
    OnceWaiter(Handler&& handler, const asio::any_io_executor& fallback)
        : waiter_(std::forward<Handler>(handler), fallback, true) {}
    void complete(std::exception_ptr error) {
        // The two sides can call at the same moment from different threads; the lock lets one
        // finish before the other starts.
        std::lock_guard lock(mutex_);
        waiter_.complete(std::move(error));
    }

private:
    std::mutex mutex_;
    platform::detail::AsyncWaiter waiter_;
};

// Picks out the two error types that mean the link itself is gone; every other type counts as a
// protocol or local failure. runBody uses the answer to decide whether the owner is told of a
// transport loss.
bool isTransportFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::NetworkError&) {
        return true;
    } catch (const SessionTransportEnded&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

MicSession::Dependencies MicSession::Dependencies::live(const asio::any_io_executor& executor) {
    Dependencies d;
    d.executor = executor;
    d.mainExecutor = platform::MainExecutor::executor();
    // Set explicitly, because create() would otherwise put the transport on the network runtime's
    // executor.
    d.transportQueue = executor;
    d.uptimeNanoseconds = uptimeNow;
    d.trace = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
    d.tracingActive = DiagnosticRun::gate();
    d.verbose = [] { return DiagnosticRun::verbose(); };
    d.nonce = randomNonce;
    d.pipelines = SessionAudioPipelines::Dependencies::live(executor);
    return d;
}

std::string MicSession::hostName() {
    char name[256] = {};
    // The length passed leaves out the last byte of the zeroed buffer, so the text stays
    // terminated even when a long name fills the rest. A failed call or an empty name gives the
    // fixed fallback.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
    return name;
}

// Completes the dependencies, then settles identity, switches and name, and only then constructs
// the session, so a failure here leaves no half-built object. A default replaces only a member the
// caller left unset, which lets a test supply a single one. The executor has no default and must
// come from the caller. The result is owned by a shared_ptr because the public coroutines call
// shared_from_this().
std::shared_ptr<MicSession> MicSession::create(Configuration configuration, Dependencies dependencies) {
    if (!dependencies.uptimeNanoseconds) dependencies.uptimeNanoseconds = uptimeNow;
    if (!dependencies.nonce) dependencies.nonce = randomNonce;
    if (!dependencies.trace) dependencies.trace = [](const StateTraceRecord&) {};
    if (!dependencies.verbose) dependencies.verbose = [] { return false; };
    if (!dependencies.mainExecutor) dependencies.mainExecutor = platform::MainExecutor::executor();
    if (!dependencies.transportQueue) dependencies.transportQueue = platform::NetworkRuntime::executor();
    if (!dependencies.pipelines.jobExecutor) dependencies.pipelines.jobExecutor = dependencies.executor;
    if (!dependencies.console) {
        dependencies.console = [](const std::string& line) {
            // Text and newline go out in one call and are flushed at once, because stdout is fully
            // buffered when it is a pipe or a file and the line would otherwise appear late.
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        };
    }
    if (!dependencies.diagnosticCountersAcceptEvents) {
        dependencies.diagnosticCountersAcceptEvents = &DiagnosticAudioCounters::defaultAcceptsEvents;
    }
    if (!dependencies.isApplication) dependencies.isApplication = [] { return DiagnosticRun::isApp(); };
    if (!dependencies.boundedSpeakerDatagramReceive) {
        dependencies.boundedSpeakerDatagramReceive = [] {
            return platform::UserDefaults::standard().boolForKey("enableBoundedSpeakerDatagramReceive");
        };
    }
    // The diagnostic defaults are lambdas, so the shared center is looked up when one of them is
    // called and not while the session is created.
    if (!dependencies.diagnosticGeneration) {
        dependencies.diagnosticGeneration = [] { return DiagnosticCenter::shared().generation(); };
    }
    if (!dependencies.microphoneStartup) {
        dependencies.microphoneStartup = [](const std::string& event, std::uint64_t duplex, std::uint64_t epoch) {
            ContinuityEvidence::Source::standard().recordMicrophoneStartup(event, duplex, epoch,
                                                                           [] { return std::string(); });
        };
    }
    if (!dependencies.speakerTransportEvidence) dependencies.speakerTransportEvidence = SpeakerTransportEvidence::switches();
    if (!dependencies.continuityEvidence) {
        dependencies.continuityEvidence = [] { return ContinuityEvidence::Source::standard().switches.enabled; };
    }
    if (!dependencies.offerDiagnosticAudio) {
        dependencies.offerDiagnosticAudio = [](std::span<const float> samples, const DiagnosticAudioStream& stream,
                                               std::uint32_t rate, std::uint8_t channels, std::uint64_t frame) {
            DiagnosticCenter::shared().audio().offer(samples, stream, rate, channels, frame);
        };
    }
    if (!dependencies.finishDiagnosticAudio) {
        dependencies.finishDiagnosticAudio = [](const std::string& connectionID, std::optional<std::uint64_t> epoch) {
            DiagnosticCenter::shared().audio().finish(connectionID, epoch);
        };
    }

    std::optional<PairingIdentity> identity = std::move(configuration.identity);
    if (!identity) {
        // Only CryptoError is turned into a message for the user; any other error from loading the
        // identity passes through unchanged.
        try {
            identity.emplace(PairingIdentity::loadOrCreate(dependencies.store));
        } catch (const platform::CryptoError& error) {
            // Without this the user would only see a connection that never pairs.
            std::string cause;
            switch (error.kind()) {
            case platform::CryptoError::Kind::incorrectKeySize:
                cause = "钥匙串项目 signing-key 的长度不对（应为 32 字节）";
                break;
            case platform::CryptoError::Kind::invalidKey:
                cause = "钥匙串项目 signing-key 不是有效的 P-256 密钥";
                break;
            default:
                cause = std::string("加密库无法读取钥匙串项目 signing-key（") + error.what() + "）";
                break;
            }
            throw MicError("本机配对签名密钥无法读取：" + cause);
        }
    }
    std::optional<SessionSwitches> switches = configuration.switches;
    // Switches given in the configuration win, and the stored defaults are then not read at all.
    // Either way the session keeps its own copy, so later changes to the defaults behind these
    // switches reach only sessions created afterwards.
    if (!switches) {
        platform::UserDefaults& defaults =
            configuration.defaults != nullptr ? *configuration.defaults : platform::UserDefaults::standard();
        // The store's memory follows the file only while someone observes it.
        defaults.synchronize();
        switches = SessionSwitches::fromUserDefaults(defaults);
    }
    std::string name = configuration.localName ? *configuration.localName : hostName();
    // Copied beforehand because the call below also moves dependencies. The order in which
    // arguments are evaluated is not fixed, so dependencies.executor could otherwise be read after
    // the move.
    const asio::any_io_executor executor = dependencies.executor;
    return std::shared_ptr<MicSession>(new MicSession(executor, std::move(dependencies), std::move(*identity),
                                                      std::move(name), std::move(configuration.waveform), *switches));
}

// The clock and the counter callback are read from dependencies_, since the parameter has already
// been moved from. Members are initialised in the order the class declares them, so dependencies_
// must stay declared ahead of the members that use it here.
MicSession::MicSession(const asio::any_io_executor& executor, Dependencies dependencies, PairingIdentity identity,
                       std::string localName, std::shared_ptr<AudioWaveformMonitor> waveform, SessionSwitches switches)
    : Actor(executor),
      dependencies_(std::move(dependencies)),
      traceID_(UUID::random().uuidString()),
      identity_(std::move(identity)),
      localName_(std::move(localName)),
      waveform_(std::move(waveform)),
      switches_(switches),
      duplexFeedbackOrigin_(dependencies_.continuousClock->now()),
      diagnosticCounters_(dependencies_.diagnosticCountersAcceptEvents) {
    // The pipelines share the session's strand: a received packet is decoded and delivered there, so it
    // leaves the session only for the owner's audio callback.
    audioPipelines_ = SessionAudioPipelines::create(strand(), traceID_, dependencies_.pipelines);
    progressChannel_ = SpeakerProgressChannel::make(dependencies_.executor, *dependencies_.continuousClock);
    // So does the speaker media channel: a block's datagrams are sealed and sent there, where it was written.
    speakerMedia_ = SpeakerMediaChannel::make(strand(), *dependencies_.continuousClock);
    // The recorders exist only while evidence is switched on, so an engaged optional doubles as
    // the switch: sendFrame times a packet only when speakerSubmitEvidence_ is set.
    if (dependencies_.speakerTransportEvidence->enabled) {
        speakerSubmitEvidence_.emplace(SpeakerTransportEvidence::Direction::submit);
        speakerProcessedEvidence_.emplace(SpeakerTransportEvidence::Direction::processed);
        speakerReceiveEvidence_.emplace(SpeakerTransportEvidence::Direction::receive);
    }
}

// MARK: - Tracing

StateTraceRecord MicSession::makeRecord(std::string machine, std::string event, std::string from, std::string to,
                                        StateTraceOutcome outcome, std::string reason, std::optional<std::string> epoch,
                                        StateTraceFields fields, StateTraceFrequency frequency) const {
    StateTraceContext context;
    // Every record built here carries the same session-wide ID, so the records of one session can
    // be found together, across several runs as well.
    context.connectionID = traceID_;
    context.epoch = std::move(epoch);
    return StateTraceRecord(std::move(machine), std::move(event), std::move(from), std::move(to), outcome,
                            std::move(reason), std::move(context), std::move(fields), frequency, std::nullopt);
}

void MicSession::record(StateTraceRecord record) const {
    if (dependencies_.trace) dependencies_.trace(record);
}

// Applies the event and ignores whether the machine took it. A caller that must know, as runBody
// and finish do, calls the machine directly and looks at applied.
void MicSession::traceRun(ConnectionRunMachine::Event event, UUID runID) {
    ConnectionRunMachine::Applied applied = lifecycle_.apply(event, runID, traceOptions());
    if (applied.record) record(std::move(*applied.record));
}

std::optional<bool> MicSession::tracePairing(PairingStateMachine::Event event, bool requiresProbe) {
    PairingStateMachine::Applied applied = pairing_.apply(event, traceOptions(), requiresProbe);
    if (applied.record) record(std::move(*applied.record));
    return applied.result;
}

// MARK: - Public entries

asio::awaitable<void> MicSession::setHandlers(SessionHandlers handlers) {
    // The lambda takes parameters instead of captures: parameters are copied into the coroutine's
    // frame, while captures would die with the temporary lambda before the body runs. The session
    // pointer is raw here, so the caller must keep the session alive until this returns.
    auto body = [](MicSession* self, SessionHandlers h) -> asio::awaitable<void> {
        self->handlers_ = std::move(h);
        co_return;
    }(this, std::move(handlers));
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::run(std::shared_ptr<SessionTransport> transport, bool alreadyStarted,
                                      std::optional<AdmissionRequest> admission) {
    // Kept in this coroutine's frame, so the session outlives the body on the strand even if the
    // caller drops its last reference meanwhile. The entries below that hop to the strand do the
    // same.
    auto self = shared_from_this();
    auto body = runBody(std::move(transport), alreadyStarted, admission);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::cancel() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MicSession> s) -> asio::awaitable<void> {
        s->cancelOnStrand();
        co_return;
    }(self);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::abandonTransport() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<MicSession> s) -> asio::awaitable<void> {
        s->abandonTransportOnStrand();
        co_return;
    }(self);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::endLogicalSession() {
    auto self = shared_from_this();
    auto body = logicalNotice(ControlMessage::Kind::sessionEnd);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::stopLogicalAudio() {
    auto self = shared_from_this();
    auto body = logicalNotice(ControlMessage::Kind::sessionAudioStop);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::confirm() {
    auto self = shared_from_this();
    auto body = confirmBody();
    co_await onStrand(std::move(body));
}

asio::awaitable<void> MicSession::send(ControlMessage message, std::uint64_t diagnosticID) {
    auto self = shared_from_this();
    auto body = sendBody(std::move(message), diagnosticID);
    co_await onStrand(std::move(body));
}

asio::awaitable<bool> MicSession::speakerStallIndicatesTransportLoss(Instant since) {
    auto self = shared_from_this();
    auto body = stallBody(since);
    co_return co_await onStrand(std::move(body));
}

ALACBlockDuration MicSession::speakerSendDuration() const {
    return SessionCapabilities::speakerSendDuration(negotiated_, duplexEpoch_);
}

std::optional<ALACBlockDuration> MicSession::shorterDuplexSpeakerDuration() const {
    return SessionCapabilities::shorterDuplexSpeakerDuration(negotiated_, duplexEpoch_);
}

// MARK: - Run, close and teardown

asio::awaitable<void> MicSession::runBody(std::shared_ptr<SessionTransport> transport, bool alreadyStarted,
                                          std::optional<AdmissionRequest> admission) {
    assertOnStrand("MicSession::run");
    const UUID runID = UUID::random();
    // This step keeps runs from overlapping. When the machine does not apply the event, the new
    // transport is cancelled and the caller gets an error, and because the fields below are not
    // yet touched, the run in progress is not disturbed.
    ConnectionRunMachine::Applied began = lifecycle_.apply(ConnectionRunMachine::Event::begin, runID, traceOptions());
    if (began.record) record(std::move(*began.record));
    if (!began.applied) {
        transport->cancel();
        throw MicError("已有设备连接或正在清理");
    }

    // A session can run more than once, and finish() leaves the loss and expiry flags as they are,
    // so they are cleared here. This is also the place where writes are opened again after
    // stopWriteChecks() closed them.
    connection_ = transport;
    transportWritesClosed_ = false;
    localTransportLoss_ = false;
    transportLossNotified_ = false;
    endedByTransportLoss_ = false;
    linkQualityMonitor_ = LinkQualityMonitor();
    missedHeartbeats_ = 0;
    lastProbeWasMissing_ = false;
    lastHeartbeatReply_.reset();
    admissionRequest_ = admission;
    admissionExpired_ = false;
    pairingExpired_ = false;

    std::exception_ptr failure;
    try {
        auto connected = runConnected(transport, alreadyStarted);
        co_await std::move(connected);
    } catch (...) {
        // Only stored, because co_await is not allowed inside a catch block and the failure path
        // has to await several steps.
        failure = std::current_exception();
    }
    if (!failure) {
        co_await finish(transport, runID);
        co_return;
    }

    // These questions have to be answered before finish(), which clears readinessError_ and the
    // negotiated features and moves the pairing machine on. Asked afterwards, they would no longer
    // give the reason for the failure.
    const bool cancelled = co_await platform::isCancelled();
    const bool transportFailure = localTransportLoss_ || isTransportFailure(failure);
    // Losing the link during the probing phase counts as a readiness failure if the peer supports
    // link probes and the caller did not cancel. A readinessError_ noted earlier is enough by
    // itself.
    const bool linkReadiness =
        readinessError_.has_value() ||
        (transportFailure && !cancelled && pairing_.phase.value() == PairingStateMachine::Phase::Case::probing &&
         negotiated_.supportsLinkProbe);
    {
        const std::string phase = lifecycle_.traceState();
        if (traceActive()) record(makeRecord("connection.run", "failed", phase, "closing",
                          cancelled ? StateTraceOutcome::cancelled : StateTraceOutcome::failed,
                          linkReadiness ? "linkReadinessFailure" : "transportOrProtocolFailure", std::nullopt,
                          errorFields(failure), StateTraceFrequency::control));
    }
    std::exception_ptr thrown = failure;
    // Later assignments win, so with both expiry flags set the admission message is thrown. The
    // flags have to override the caught error because the admission timer ends a run by cancelling
    // its transport, which shows up here as an ordinary transport failure. The trace record above
    // keeps the original error.
    if (linkReadiness) thrown = std::make_exception_ptr(LinkReadinessError(LinkReadinessError::Case::unavailable));
    if (pairingExpired_) thrown = std::make_exception_ptr(MicError("配对确认超时，请在两端确认配对码后重新连接"));
    if (admissionExpired_) thrown = std::make_exception_ptr(MicError("Mac 接入状态回应超时"));

    // Cancelling a run also cancels its transport, so a transport error alone does not prove that
    // the link was lost.
    endedByTransportLoss_ = transportFailure && !cancelled;
    if (endedByTransportLoss_) {
        stopWriteChecks();
        // The heartbeat or the write deadline may have told the owner already; the flag limits it
        // to one notice per run. It is set before the await, so another coroutine that gets the
        // strand during the hop already sees it.
        if (!transportLossNotified_) {
            transportLossNotified_ = true;
            // A local copy, so the hop to the main executor does not depend on handlers_, which
            // setHandlers may replace meanwhile.
            auto notify = handlers_.onTransportLoss;
            co_await onMain(notify);
        }
    }
    co_await finish(transport, runID);
    std::rethrow_exception(thrown);
}

// Takes the run down in stages: timers and writes, the owner's closing notice, the readiness task,
// the transport, negotiated state, media workers, and last the disconnect notice. A call whose
// closeBegin is not applied returns without touching anything.
asio::awaitable<void> MicSession::finish(std::shared_ptr<SessionTransport> transport, UUID runID) {
    assertOnStrand("MicSession::finish");
    ConnectionRunMachine::Applied closing =
        lifecycle_.apply(ConnectionRunMachine::Event::closeBegin, runID, traceOptions());
    if (closing.record) record(std::move(*closing.record));
    if (!closing.applied) co_return;

    stopWriteChecks();
    if (admissionTimer_) {
        admissionTimer_->cancel();
        admissionTimer_.reset();
    }
    if (pairingDeadline_) {
        pairingDeadline_->cancel();
        pairingDeadline_.reset();
    }
    admissionRequest_.reset();
    {
        auto notify = handlers_.onClosing;
        co_await onMain(notify);
    }
    if (readinessTask_) {
        // Moved out first, so other code on the strand finds the member empty while the task winds
        // down. It is awaited and not merely cancelled, because it must not touch the state that
        // is cleared below; how it ended does not matter.
        platform::Task<void> task = std::move(*readinessTask_);
        readinessTask_.reset();
        task.cancel();
        try {
            co_await task.value();
        } catch (...) {
        }
    }
    transport->cancel();
    // From here on sendFrame refuses new frames, and a late admission timer no longer finds its
    // transport here.
    connection_.reset();
    remoteKey_.reset();
    // Has to come before the gates are reset further down, since the epochs to clear are read from
    // them.
    if (waveform_) {
        if (microphoneGate_.epoch) waveform_->clear(*microphoneGate_.epoch);
        if (speakerGate_.epoch) waveform_->clear(*speakerGate_.epoch);
    }
    tracePairing(PairingStateMachine::Event::close);

    // Negotiated features are withdrawn so the next run starts from what its own peer agrees to,
    // not from what the last one offered.
    negotiated_.supportsSpeaker = false;
    negotiated_.supportsSpeakerDeadline = false;
    negotiated_.supportsSpeakerReceipts = false;
    negotiated_.supportsCombinedSpeakerFeedback = false;
    negotiated_.supportsSpeakerMediaDatagrams = false;
    negotiated_.supportsSpeakerFragmentedMedia = false;
    mediaEpoch_.reset();
    negotiated_.supportsDuplex = false;
    duplexEpoch_.reset();
    negotiated_.supportsLinkProbe = false;
    pendingProbe_.reset();
    acknowledgedProbe_.reset();
    readinessError_.reset();

    traceMicrophone("reset", std::nullopt, StateTraceFrequency::control,
                    [](MicrophoneEpochGate& gate) { gate.reset(); });
    traceSpeaker("reset", std::nullopt, StateTraceFrequency::control, {}, [](SpeakerEpochGate& gate) {
        gate.reset();
        return true;
    });

    negotiated_.supportsProgressDatagrams = false;
    progressSecret_.reset();
    progressPort_.reset();
    progressCursor_ = 0;
    sentSpeakerFrames_ = 0;

    // The member gets an empty task before anything is awaited, so it no longer refers to the one
    // being ended. The old task is cancelled first and then handed to endDuplexFeedback.
    platform::Task<void> receiptTask = std::move(receipts_.task);
    receipts_.task = platform::Task<void>();
    receiptTask.cancel();
    co_await endDuplexFeedback(receiptTask);
    co_await progressChannel_->stop(std::nullopt);

    negotiated_.supportsALAC = false;
    negotiated_.supportsAlignedSpeakerBlocks = false;
    negotiated_.negotiatedShorterDuplexSpeakerDuration.reset();
    negotiated_.supportsMicrophoneDeadline = false;
    negotiated_.negotiatedALACBlockDuration = ALACBlockDuration::legacy;
    negotiated_.sendingALACBlockDuration = ALACBlockDuration::legacy;
    microphoneSendMetrics_ = MicrophoneSendMetrics{};
    txCodecEpoch_.reset();
    rxCodecEpoch_.reset();
    confirmedCodecEpoch_.reset();
    txCodecConfiguration_.reset();
    codecFailureEpoch_.reset();
    retiredTxCodecEpoch_.reset();
    retiredRxCodecEpoch_.reset();

    co_await audioPipelines_->stop(std::nullopt);

    if (speakerSubmitEvidence_) speakerSubmitEvidence_->publish();
    if (speakerProcessedEvidence_) speakerProcessedEvidence_->publish();
    if (speakerReceiveEvidence_) speakerReceiveEvidence_->publish();
    lastSpeakerReadObservation_.reset();

    // An optional step for the owner, awaited before diagnostic audio is finished so that its work
    // can still add to it. It is called directly from here and not through onMain.
    if (handlers_.onBeforeDiagnosticClose) {
        auto beforeClose = (*handlers_.onBeforeDiagnosticClose)();
        co_await std::move(beforeClose);
    }
    finishDiagnosticAudio(std::nullopt);
    co_await speakerMedia_->stop(std::nullopt);
    tracePairing(PairingStateMachine::Event::reset);
    {
        // Awaited to its end before closeEnd is applied, so the lifecycle still counts this run as
        // closing while the owner handles the disconnect.
        auto disconnect = handlers_.onDisconnect;
        co_await onMainAsync(disconnect);
    }
    traceRun(ConnectionRunMachine::Event::closeEnd, runID);
}

// Tears nothing down itself. Cancelling the transport makes the pending read fail, and the run
// then leaves through runBody's failure path and finish(). The phase changes only there, which is
// why the record shows the same phase on both sides.
void MicSession::cancelOnStrand() {
    assertOnStrand("MicSession::cancel");
    const std::string phase = lifecycle_.traceState();
    if (traceActive()) record(makeRecord("connection.run", "cancel.request", phase, phase, StateTraceOutcome::cancelled, "", std::nullopt,
                      {}, StateTraceFrequency::control));
    stopWriteChecks();
    if (connection_) connection_->cancel();
}

void MicSession::abandonTransportOnStrand() {
    assertOnStrand("MicSession::abandonTransport");
    // Makes runBody treat whatever error the read ends with as a lost transport, so the owner is
    // told of the loss unless the run was cancelled.
    localTransportLoss_ = true;
    stopWriteChecks();
    if (connection_) connection_->cancel();
}

asio::awaitable<void> MicSession::logicalNotice(ControlMessage::Kind kind) {
    // A best-effort notice: without finished pairing or a peer that can resume sessions nothing is
    // sent, and the caller is not told.
    if (!pairingReady() || !negotiated_.supportsSessionResume) co_return;
    ControlMessage message;
    message.kind = kind;
    try {
        co_await sendBody(std::move(message), 0);
    } catch (...) {
        // The transport is already failing; its end is reported by the run.
    }
}

// MARK: - Connected run

asio::awaitable<void> MicSession::runConnected(std::shared_ptr<SessionTransport> transport, bool alreadyStarted) {
    if (!alreadyStarted) transport->start(dependencies_.transportQueue);
    // Nothing below may move ahead of this wait, since the connection path and the pairing secret
    // are taken from a transport that is ready.
    co_await MicTransport::waitUntilReady(*transport, kReadinessTimeout, *dependencies_.continuousClock);

    const ConnectionAttemptMachine::Path path = MicTransport::connectionPath(*transport);
    if (traceActive()) record(makeRecord("connection.transport", "path.ready", "connecting", "ready", StateTraceOutcome::end, "",
                      std::nullopt, {{"path", std::string(ConnectionAttemptMachine::rawValue(path))}},
                      StateTraceFrequency::control));
    {
        // With both endpoints known the text shows the two hosts and, if there is one, the first
        // interface's name. A path that lacks an endpoint is reported only as satisfied, and a
        // missing path as unknown.
        std::string status = "TLS/TCP 连接路径：";
        std::optional<platform::NetworkPath> current = transport->currentPath();
        if (current && current->localEndpoint && current->remoteEndpoint) {
            status += current->localEndpoint->host + " → " + current->remoteEndpoint->host;
            if (!current->availableInterfaces.empty()) status += "（" + current->availableInterfaces.front().name + "）";
        } else if (current) {
            status += "已满足";
        } else {
            status += "未知";
        }
        auto statusCallback = handlers_.onStatus;
        // Captures its own copies of callback and text, as it runs on the main executor.
        auto report = [statusCallback, status] { statusCallback(status); };
        co_await onMain(std::move(report));
    }

    // The secret belongs to this one connection, and the hello below carries a signature over it,
    // so the signature ties the pairing key to this connection and does not fit another one.
    // progressSecret_ keeps the same bytes until finish() clears them.
    const std::vector<std::uint8_t> secret = transport->pairingExporter();
    progressSecret_ = secret;
    // Started before the hello is written, so a hello that gets stuck also counts against the
    // admission time.
    startAdmissionTimer(transport);

    ControlMessage hello;
    hello.kind = ControlMessage::Kind::hello;
    hello.name = localName_;
    hello.publicKey = identity_.publicKey();
    hello.signature = identity_.sign(secret);
    hello.capabilities = SessionCapabilities::offer(switches_);
    const std::vector<std::uint8_t> json = hello.encodedBytes();

    co_await platform::checkCancellation();
    {
        // Kind 1 is the control kind that readLoop tests for on incoming frames. The payload is a
        // local because sendFrame takes it by reference and needs it until the await is over.
        const Payload payload = Payload::raw(1, json);
        std::function<void()> noStep;
        co_await sendFrame(payload, 0, 0, std::nullopt, std::nullopt, std::move(noStep));
    }
    co_await platform::checkCancellation();

    // Runs beside the read loop and is cancelled when the loop ends, but not awaited. That is
    // enough because the task holds the session weakly and heartbeat() returns at once when its
    // transport is no longer the current one.
    platform::Task<void> heartbeats = startHeartbeats(transport);
    std::exception_ptr failure;
    try {
        co_await readLoop(transport, secret);
    } catch (...) {
        failure = std::current_exception();
    }
    heartbeats.cancel();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> MicSession::readLoop(const std::shared_ptr<SessionTransport>& transport,
                                           const std::vector<std::uint8_t>& secret) {
    assertOnStrand("MicSession::readLoop");
    // One read may bring several frames or only part of one, so the decoder is emptied before the
    // next read. A chunk of two and a half frames gives two dispatches, then a read for the
    // missing half. The loop has no normal exit: end of stream, errors and cancellation all leave
    // it as exceptions. The decoder is local, so leftover bytes cannot reach the next run.
    TransportFrameDecoder decoder;
    for (;;) {
        // While buffered frames last, the loop does not reach readChunk, so cancellation is
        // checked on every pass.
        co_await platform::checkCancellation();
        std::optional<TransportFrameDecoder::Frame> frame = decoder.next();
        if (!frame) {
            co_await platform::checkCancellation();
            Chunk chunk = co_await readChunk(transport);
            // Each read with an observation replaces the last, so when a frame spread over two
            // reads is dispatched, this holds that of the later read.
            if (chunk.observation) lastSpeakerReadObservation_ = chunk.observation;
            decoder.append(std::move(chunk.data));
            continue;
        }
        // A frame is handled to its end before the next one is decoded, which keeps control
        // messages and audio in the order they arrived.
        if (frame->kind == 1) {
            co_await receiveControl(frame->payload.bytes(), secret);
        } else {
            co_await admitAudioFrame(frame->kind, frame->payload.bytes());
        }
    }
}

void MicSession::startAdmissionTimer(const std::shared_ptr<SessionTransport>& transport) {
    // Held weakly, so a sleeping timer does not keep a dropped session alive.
    std::weak_ptr<MicSession> weak = weak_from_this();
    platform::Clock* clock = dependencies_.continuousClock;
    auto body = [weak, transport, clock]() -> asio::awaitable<void> {
        try {
            co_await clock->sleepFor(kAdmissionTimeout);
        } catch (...) {
            co_return;
        }
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self) co_return;
        // Both tests are needed: connection_ may already belong to a newer run, and an empty
        // admissionTimer_ means the timer was stopped just as it woke.
        if (self->connection_ == transport && self->admissionTimer_) {
            // Set before the cancel, so that runBody, reached through the failing read, reports
            // the timeout and not a plain transport error.
            self->admissionExpired_ = true;
            transport->cancel();
        }
    };
    admissionTimer_ = spawn(std::move(body));
}

platform::Task<void> MicSession::startHeartbeats(const std::shared_ptr<SessionTransport>& transport) {
    std::weak_ptr<MicSession> weak = weak_from_this();
    platform::Clock* clock = dependencies_.continuousClock;
    auto body = [weak, transport, clock]() -> asio::awaitable<void> {
        for (;;) {
            if (co_await platform::isCancelled()) co_return;
            // Computed anew on each pass, so the period counts from the end of the previous
            // heartbeat. A slow probe delays the next one, and missed beats are not made up.
            const Instant deadline = clock->now() + kHeartbeatPeriod;
            std::exception_ptr failure;
            try {
                co_await clock->sleepUntil(deadline);
                if (co_await platform::isCancelled()) co_return;
                // The strong reference lasts for one heartbeat and not through the sleep, so a
                // waiting task does not keep the session alive.
                std::shared_ptr<MicSession> self = weak.lock();
                if (!self) continue;
                co_await self->heartbeat(transport);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) continue;
            // A cancelled task must not report a loss: runConnected cancels it once the read loop
            // has ended, and a probe cut short by that says nothing about the link.
            if (co_await platform::isCancelled()) co_return;
            std::shared_ptr<MicSession> self = weak.lock();
            if (!self) co_return;
            self->abandonTransportOnStrand();
            co_return;
        }
    };
    return spawn(std::move(body));
}

asio::awaitable<void> MicSession::heartbeat(std::shared_ptr<SessionTransport> connection) {
    assertOnStrand("MicSession::heartbeat");
    if (!pairingReady() || !isCurrent(connection)) co_return;
    // With link probes a silent peer is noticed by the missing reply. Without them a ping is
    // merely sent, and this method sees a dead link only when that write fails.
    if (negotiated_.supportsLinkProbe) {
        std::optional<Duration> roundTrip = co_await probe(connection);
        if (roundTrip) {
            missedHeartbeats_ = 0;
            lastHeartbeatReply_ = dependencies_.continuousClock->now();
            co_return;
        }
        // Only misses in a row count, since a reply sets the counter back to 0. If the limit were
        // 3, two misses would return quietly and the third would report the loss and throw.
        ++missedHeartbeats_;
        if (missedHeartbeats_ < kMissedHeartbeatLimit) co_return;
        // Reported here, and marked, so the run's failure path does not report the same loss again.
        if (!transportLossNotified_) {
            transportLossNotified_ = true;
            auto notify = handlers_.onTransportLoss;
            co_await onMain(notify);
        }
        // Ends up in startHeartbeats, which abandons the transport. The caller of run() does not
        // get this error object; it gets what runBody makes of the failing read.
        throw LinkReadinessError(LinkReadinessError::Case::unavailable);
    }
    ControlMessage ping;
    ping.kind = ControlMessage::Kind::ping;
    co_await sendBody(std::move(ping), 0);
}

asio::awaitable<MicSession::Chunk> MicSession::readChunk(std::shared_ptr<SessionTransport> connection) {
    // Shared with the transport's callback, which may still come after this coroutine is gone. The
    // callback fills the chunk before it completes the waiter, and the coroutine reads it only
    // after that.
    auto result = std::make_shared<Chunk>();
    const bool evidence = dependencies_.speakerTransportEvidence->enabled;
    auto initiation = [connection, result, evidence, fallback = executor()](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        // A cancelled run cancels its transport at once; the read then ends with the connection's error.
        if (slot.is_connected()) {
            std::weak_ptr<SessionTransport> weak = connection;
            slot.assign([weak](asio::cancellation_type) {
                if (auto transport = weak.lock()) transport->cancel();
            });
        }
        auto waiter = std::make_shared<platform::detail::AsyncWaiter>(std::move(handler), fallback, true);
        connection->receiveBytes(
            kMaximumReadBytes, [waiter, result, evidence](std::optional<std::vector<std::uint8_t>> bytes,
                                                          std::optional<platform::NetworkError> error,
                                                          std::optional<SessionTransportReadStamp> stamp) {
                if (evidence) result->observation = SpeakerTransportEvidence::ReadObservation::fromTransportRead(stamp);
                if (error) {
                    waiter->complete(std::make_exception_ptr(*error));
                } else if (!bytes || bytes->empty()) {
                    // No bytes without an error means the stream has ended. Reporting it as an
                    // error ends the read loop, which therefore never sees an empty chunk, and
                    // isTransportFailure counts it as a lost link.
                    waiter->complete(std::make_exception_ptr(SessionTransportEnded(SessionTransportEnded::Case::eof)));
                } else {
                    result->data = std::move(*bytes);
                    waiter->complete(nullptr);
                }
            });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
    co_return std::move(*result);
}

// MARK: - Framed writes

asio::awaitable<void> MicSession::sendFrame(const Payload& payload, std::uint64_t diagnosticID,
                                            std::uint64_t diagnosticEpoch, std::optional<Instant> expiresAt,
                                            std::optional<ControlMessage::Kind> controlKind,
                                            std::function<void()> beforeSubmit) {
    (void)controlKind;  // no kind the receiving service sends changes the deadline
    // A frame passes these steps in order: cancellation, open connection, encoding, expiry,
    // beforeSubmit, deadline registration, and only then the transport. The wait ends with the
    // transport's completion or the caller's cancellation, whichever is first; afterwards the
    // pending entry is removed and a failure is thrown.
    if (co_await platform::isCancelled()) throw platform::CancellationError();
    // Stays empty when the attempt stops before the write is registered, and then there is no
    // entry to erase.
    auto writeID = std::make_shared<std::optional<std::uint64_t>>();
    // The uptime at which the connection reported the frame processed, when its timing was asked for.
    auto processedUptime = std::make_shared<std::optional<std::uint64_t>>();
    // payload and beforeSubmit are captured by reference, which holds because this coroutine stays
    // suspended, with its parameters in place, while the lambda runs. The payload belongs to the
    // caller, who must keep it until the send returns.
    auto initiation = [this, &payload, diagnosticID, diagnosticEpoch, expiresAt, &beforeSubmit, writeID,
                       processedUptime](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<OnceWaiter>(std::move(handler), executor());
        // A cancelled caller stops waiting at once; the frame, once handed over, is still written.
        if (slot.is_connected()) {
            slot.assign([waiter](asio::cancellation_type) {
                waiter->complete(std::make_exception_ptr(platform::CancellationError()));
            });
        }
        try {
            // stopWriteChecks() sets the flag before finish() empties connection_, so writes are
            // refused from the moment the teardown begins.
            if (!connection_ || transportWritesClosed_) throw MicError("连接已关闭");
            const std::uint8_t kind = payload.kind();
            std::vector<std::uint8_t> bytes = TransportFrameEncoder::encode(payload);
            const Duration timeout = sessionWriteDeadline(pairingReady(), linkQualityMonitor_);
            const Instant now = dependencies_.continuousClock->now();
            // Tested after encoding, so that time counts too. A frame that expires exactly now is
            // dropped: with an expiry at 100 ms, 99 ms goes on and 100 ms throws.
            if (expiresAt && now >= *expiresAt) throw SpeakerDeadlineExceeded();
            // Runs once the frame has passed the closed and expiry checks. If it throws, nothing
            // has been registered and nothing is sent.
            if (beforeSubmit) beforeSubmit();
            // The clock is read again because beforeSubmit may have taken time; the write gets its
            // full timeout from here.
            const Instant due = dependencies_.continuousClock->now() + timeout;
            const std::uint64_t id = ++nextWriteID_;
            // Registered before send(), so a write that the transport never completes is already
            // known to the deadline check. The size has to be taken now because send() moves the
            // bytes away.
            pendingWrites_[id] = PendingWrite{due, timeout, kind, static_cast<std::int64_t>(bytes.size()),
                                              diagnosticID, diagnosticEpoch};
            scheduleWriteCheck(due, connection_);
            *writeID = id;
            // Speaker packets are timed when their evidence is on: submitted now, processed at the completion.
            const ALACAudioPacket* packet = payload.alacPacket();
            const bool timed = kind == 3 && speakerSubmitEvidence_.has_value();
            // Read before send(), so the submission time cannot fall after the completion time
            // even if the transport reports back at once.
            const std::uint64_t submittedUptime = timed ? dependencies_.uptimeNanoseconds() : 0;
            std::function<std::uint64_t()> uptime = timed ? dependencies_.uptimeNanoseconds : nullptr;
            // The callback can run on the transport's queue, off the strand, so it touches only
            // what it captured and no member of the session. It stores the time before completing
            // the waiter, so the resumed coroutine finds it there.
            connection_->send(std::move(bytes), [waiter, uptime, processedUptime](
                                                    std::optional<platform::NetworkError> error) {
                if (!error && uptime) *processedUptime = uptime();
                waiter->complete(error ? std::make_exception_ptr(*error) : nullptr);
            });
            if (timed && packet != nullptr) speakerSubmitEvidence_->record(*packet, submittedUptime, std::nullopt);
        } catch (...) {
            // Whatever is thrown above completes the waiter, so the sender gets it as the result
            // of its await like a transport error.
            waiter->complete(std::current_exception());
        }
    };
    std::exception_ptr failure;
    try {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                             asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (const ALACAudioPacket* packet = payload.alacPacket();
        !failure && *processedUptime && packet != nullptr && txCodecEpoch_ == packet->epoch &&
        speakerProcessedEvidence_) {
        // Reached only while the packet's epoch is still the one being sent: a packet of epoch 4
        // that completes after txCodecEpoch_ has become 5 is not recorded.
        speakerProcessedEvidence_->record(*packet, **processedUptime, std::nullopt);
    }
    // Cancellation wins over whatever the wait returned, even over a completed write.
    if (co_await platform::isCancelled()) failure = std::make_exception_ptr(platform::CancellationError());
    // Needed after a failed or cancelled wait too, or the deadline check would later declare a
    // write overdue that nobody waits for any more.
    if (*writeID) pendingWrites_.erase(**writeID);
    if (failure) std::rethrow_exception(failure);
}

void MicSession::scheduleWriteCheck(Instant due, const std::shared_ptr<SessionTransport>& connection) {
    // One timer serves all pending writes and is set for the earliest deadline. With a check set
    // for 500 ms, a write due at 700 ms changes nothing, while one due at 300 ms replaces the
    // timer; when that fires, checkPendingWrites arms it again for the next one left.
    if (scheduledWriteCheck_ && scheduledWriteCheck_->due <= due) return;
    if (scheduledWriteCheck_) scheduledWriteCheck_->task.cancel();
    std::weak_ptr<MicSession> weak = weak_from_this();
    std::weak_ptr<SessionTransport> weakConnection = connection;
    platform::Clock* clock = dependencies_.continuousClock;
    auto body = [weak, weakConnection, clock, due]() -> asio::awaitable<void> {
        try {
            co_await clock->sleepUntil(due);
        } catch (...) {
            co_return;
        }
        std::shared_ptr<MicSession> self = weak.lock();
        if (!self || weakConnection.expired()) co_return;
        co_await self->checkPendingWrites(weakConnection);
    };
    scheduledWriteCheck_ = ScheduledWriteCheck{due, spawn(std::move(body))};
}

asio::awaitable<void> MicSession::checkPendingWrites(std::weak_ptr<SessionTransport> weakConnection) {
    std::shared_ptr<SessionTransport> connection = weakConnection.lock();
    assertOnStrand("MicSession::checkPendingWrites");
    // A check that was replaced just as it woke must stop here, because scheduledWriteCheck_ then
    // already belongs to its successor.
    if (co_await platform::isCancelled()) co_return;
    if (transportWritesClosed_ || !connection || !isCurrent(connection)) co_return;
    // Cleared before arming again. Otherwise scheduleWriteCheck() would find this fired check with
    // its earlier due time and return without starting a new one.
    scheduledWriteCheck_.reset();
    const PendingWrite* earliest = nullptr;
    for (const auto& [id, write] : pendingWrites_) {
        if (!earliest || write.due < earliest->due) earliest = &write;
    }
    if (!earliest) co_return;
    // The write this check was set for may have completed in the meantime, and the timer then
    // moves on to the next deadline. A write due exactly now counts as overdue.
    if (earliest->due > dependencies_.continuousClock->now()) {
        scheduleWriteCheck(earliest->due, connection);
        co_return;
    }
    // Passed by value, because writeTimedOut() clears the map that earliest points into.
    co_await writeTimedOut(*earliest, connection);
}

asio::awaitable<void> MicSession::writeTimedOut(PendingWrite write, std::shared_ptr<SessionTransport> connection) {
    if (transportWritesClosed_ || !isCurrent(connection)) co_return;
    // Writes are closed and the loss is marked before the awaits below, so nothing new is sent
    // meanwhile and runBody sees a transport loss however the read ends.
    stopWriteChecks();
    localTransportLoss_ = true;
    // Whole seconds times 1000 plus attoseconds divided by 10 to the 15th: 2.5 s is 2 and
    // 500'000'000'000'000'000, which gives 2000 + 500 = 2500. A remainder below one millisecond is
    // cut off.
    const std::int64_t deadlineMS = write.timeout.secondsComponent() * 1000 + write.timeout.attosecondsComponent() /
                                                                                  1'000'000'000'000'000;
    std::optional<std::string> epoch;
    // The hello, for example, is sent with epoch 0; such a frame is recorded without an epoch.
    if (write.epoch != 0) epoch = std::to_string(write.epoch);
    if (traceActive()) record(makeRecord("transport.send", "deadlineExceeded", "sending", "cancelled", StateTraceOutcome::failed,
                      "sendDeadline", std::move(epoch),
                      {{"frameKind", std::to_string(write.kind)},
                       {"bytes", std::to_string(write.bytes)},
                       {"deadlineMS", std::to_string(deadlineMS)}},
                      StateTraceFrequency::control));
    if (!transportLossNotified_) {
        transportLossNotified_ = true;
        auto notify = handlers_.onTransportLoss;
        co_await onMain(notify);
    }
    // Tested again because the run may have ended while the owner was being told. The cancel makes
    // the pending read fail, and that ends the run.
    if (isCurrent(connection)) connection->cancel();
}

void MicSession::stopWriteChecks() {
    assertOnStrand("MicSession::stopWriteChecks");
    // Closes writing until the next runBody. Several paths of one run call this, and a repeated
    // call finds no timer and an empty map. Clearing the map does not wake waiting senders: they
    // resume on the transport's completion or their own cancellation, and erasing an ID that is
    // already gone does nothing.
    transportWritesClosed_ = true;
    stopEventPlaybackChecks();
    discardPendingPlaybackProgress();
    if (scheduledWriteCheck_) {
        scheduledWriteCheck_->task.cancel();
        scheduledWriteCheck_.reset();
    }
    pendingWrites_.clear();
}

} // namespace jorvale
