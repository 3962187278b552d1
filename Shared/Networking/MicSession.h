#pragma once
// One session per accepted connection: it waits for the connection, says hello, admits and pairs the peer,
// negotiates capabilities, reads and dispatches frames, probes the link, keeps heartbeats and write deadlines,
// and tears everything down in order, reporting to its owner through SessionHandlers.
//
// 1. An actor on its own strand (a fresh one per session, shared with no other session). Every field is read and
//    written there; members marked "strand" assert it. Callers on other executors co_await the public
//    coroutines, which switch to the strand and resume the caller on its own executor.
// 2. Re-entrant at every co_await: while one operation waits for a callback, a write completion, a timer or the
//    network, other operations of the session run. Each operation checks again after a wait what it relies on:
//    the run phase, the connection (by identity), the pairing phase and the stream epochs.
// 3. The owner builds it with create(), replaces the handlers once (setHandlers) and awaits run() once. run()
//    returns or throws only after teardown has finished; the callbacks of the end come in the order
//    onTransportLoss (transport failures only), onClosing, onBeforeDiagnosticClose, onDisconnect.
// 4. Side tasks (admission timer, heartbeats, write check, pairing deadline, probe window) hold the session
//    weakly and end quietly once it is gone or they are cancelled. Replies that reach a destroyed session are
//    dropped.
// 5. Cancelling the task that awaits run() cancels the transport at once; the run then ends through its
//    failure path and teardown. cancel() and abandonTransport() may be called any number of times.
// 6. Releasing the session does nothing else: it sends nothing, calls no callback and writes no trace. The
//    owner releases it only after run() has returned.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/AppCore/Sources/Domain/MobileFormFactor.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Diagnostics/DiagnosticAudioStream.h"
#include "Shared/Diagnostics/DiagnosticDirection.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Networking/SessionAudioRules.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Networking/SessionHandlers.h"
#include "Shared/Networking/SessionDiagnosticSeams.h"
#include "Shared/Networking/SpeakerMediaChannel.h"
#include "Shared/Networking/SpeakerProgressChannel.h"
#include "Shared/Networking/SessionTransport.h"
#include "Shared/Networking/SpeakerTransportEvidence.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"
#include "Shared/Pipeline/SessionAudioPipelines.h"
#include "Shared/Protocol/ConnectionRunMachine.h"
#include "Shared/Protocol/LinkQualityMonitor.h"
#include "Shared/Protocol/LinkReadinessError.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/MicrophoneEpochGate.h"
#include "Shared/Protocol/MicrophoneSendMetrics.h"
#include "Shared/Protocol/PairingStateMachine.h"
#include "Shared/Protocol/DuplexSpeakerFeedback.h"
#include "Shared/Protocol/SpeakerEpochGate.h"
#include "Shared/Protocol/SpeakerProgressSnapshot.h"
#include "Shared/Protocol/SpeakerReceiptSchedule.h"
#include "Shared/Protocol/TransportFrameEncoder.h"
#include "Shared/Security/PairingIdentity.h"
#include "Shared/Security/SecureStore.h"

namespace jorvale {

// A control the session refused to send because the stream epoch it names is no longer (or not yet) the
// session's: a receipt or a duplex control that lost a race with the stream's end. Callers tell it apart from a
// cancellation and from a protocol failure.
class SessionStaleEpochError : public std::exception {
public:
    explicit SessionStaleEpochError(ControlMessage::Kind kind, std::optional<std::uint64_t> epoch)
        : kind_(kind), epoch_(epoch) {}
    ControlMessage::Kind kind() const { return kind_; }
    const std::optional<std::uint64_t>& epoch() const { return epoch_; }
    const char* what() const noexcept override { return "音频流已结束，控制消息未发送"; }

private:
    ControlMessage::Kind kind_;
    std::optional<std::uint64_t> epoch_;
};

class MicSession final : public platform::Actor, public std::enable_shared_from_this<MicSession> {
public:
    // Timings and limits of the session.
    static constexpr Duration kReadinessTimeout = Duration::seconds(15);
    static constexpr Duration kAdmissionTimeout = Duration::seconds(2);
    static constexpr Duration kHeartbeatPeriod = Duration::seconds(1);
    static constexpr int kMissedHeartbeatLimit = 3;
    static constexpr Duration kProbeReplyWait = Duration::milliseconds(1'500);
    static constexpr Duration kProbePoll = Duration::milliseconds(10);
    static constexpr Duration kProbePause = Duration::milliseconds(100);
    static constexpr int kProbesNeeded = 3;
    static constexpr int kProbeMissesAllowed = 2;
    static constexpr Duration kCodecConfirmationWait = Duration::seconds(2);
    static constexpr Duration kCodecConfirmationPoll = Duration::milliseconds(1);
    static constexpr Duration kStallHeartbeatWait = Duration::seconds(1);
    static constexpr Duration kStallPoll = Duration::milliseconds(20);
    static constexpr std::int64_t kMaximumReadBytes = 65'536;
    // A peer that owns the admission must have confirmed pairing by then, or it is ended.
    static constexpr Duration kPairingConfirmationDeadline = Duration::seconds(120);

    struct PendingWrite {
        Instant due;
        Duration timeout;
        std::uint8_t kind = 0;
        std::int64_t bytes = 0;
        std::uint64_t operation = 0;
        std::uint64_t epoch = 0;
    };

    struct Dependencies {
        // The session's strand runs over this executor.
        asio::any_io_executor executor;
        // Where "main" callbacks run.
        asio::any_io_executor mainExecutor;
        // Where the transport runs its completions (they only resume the session's waits).
        asio::any_io_executor transportQueue;
        platform::Clock* continuousClock = &platform::SystemContinuousClock::shared();
        std::function<std::uint64_t()> uptimeNanoseconds;
        SecureStore store;
        std::function<void(const StateTraceRecord&)> trace;
        TraceGate tracingActive;
        std::function<bool()> verbose;
        // Probe nonces, 1 … 2^64 − 1.
        std::function<std::uint64_t()> nonce;
        SessionAudioPipelines::Dependencies pipelines;
        Duration pairingConfirmationDeadline = kPairingConfirmationDeadline;
        // Where the codec lines ("[TevraCodec] …") go; default: standard output.
        std::function<void(const std::string&)> console;
        // Whether this process is the application (the diagnostic audio tap runs only there); default:
        // DiagnosticRun::isApp().
        std::function<bool()> isApplication;
        // The user default "enableBoundedSpeakerDatagramReceive", read at each use; default: the standard
        // user defaults.
        std::function<bool()> boundedSpeakerDatagramReceive;
        // The diagnostic center's log-mode generation; default: DiagnosticCenter::shared().
        std::function<std::uint64_t()> diagnosticGeneration;
        // The diagnostic audio recorder's intake and the end of a connection's recordings (epoch absent: all of
        // them); default: the diagnostic center's recorder (it records only while log mode is on).
        std::function<void(std::span<const float> samples, const DiagnosticAudioStream& stream, std::uint32_t rate,
                           std::uint8_t channels, std::uint64_t frame)>
            offerDiagnosticAudio;
        std::function<void(const std::string& connectionID, std::optional<std::uint64_t> epoch)> finishDiagnosticAudio;
        // Which speaker transport evidence is on; default: the launch switches.
        std::optional<SpeakerTransportEvidence::Switches> speakerTransportEvidence;
        // Whether continuity evidence is on (the tx codec line is printed then too); default: the launch switch.
        std::function<bool()> continuityEvidence;
        // The microphone start-up evidence (event, duplex epoch or 0, stream epoch); default: the continuity
        // evidence's start-up line.
        std::function<void(const std::string& event, std::uint64_t duplexEpoch, std::uint64_t epoch)>
            microphoneStartup;
        // Whether the per-epoch diagnostic audio counters take submissions; default: the counters' own rule
        // (the application, with structured traces on standard error or log mode on).
        std::function<bool()> diagnosticCountersAcceptEvents;

        // The live process: a strand over `executor`, the main executor, `executor` again for the transport's
        // completions (off the session's strand, on its thread: where the runtime's listener puts the socket,
        // so a read's completion resumes the session without waking another thread), the system clocks, the
        // user's keychain, the process-wide trace sink and the system random generator.
        static Dependencies live(const asio::any_io_executor& executor);
    };

    struct Configuration {
        // Absent: the key under "signing-key" of the store, made and stored on first use.
        std::optional<PairingIdentity> identity;
        // Absent: the host's name, or "Mac".
        std::optional<std::string> localName;
        std::shared_ptr<AudioWaveformMonitor> waveform;
        // Absent: read from the user defaults now, the file read afresh so that a change made since the last
        // connection (by the settings, another process or a shell) applies to this one.
        std::optional<SessionSwitches> switches;
        // Where absent switches are read; absent: the standard user defaults.
        platform::UserDefaults* defaults = nullptr;
    };

    // Fails when the identity cannot be obtained: the store's MicError, or MicError naming an unreadable stored
    // signing key ("本机配对签名密钥无法读取：" and the cause).
    static std::shared_ptr<MicSession> create(Configuration configuration, Dependencies dependencies);

    static std::string hostName();

    // strand: replaces the callback record.
    asio::awaitable<void> setHandlers(SessionHandlers handlers);

    // The run of one connection (see the contract). Throws MicError "已有设备连接或正在清理" without touching
    // the running session when a run is active or tearing down, "Mac 接入状态回应超时" after the admission
    // timer fired, LinkReadinessError when the link failed its readiness, else the run's own error.
    asio::awaitable<void> run(std::shared_ptr<SessionTransport> transport, bool alreadyStarted,
                              std::optional<AdmissionRequest> admission);
    asio::awaitable<void> cancel();
    asio::awaitable<void> abandonTransport();
    asio::awaitable<void> endLogicalSession();
    asio::awaitable<void> stopLogicalAudio();
    // The local user confirmed the code.
    asio::awaitable<void> confirm();
    asio::awaitable<void> send(ControlMessage message, std::uint64_t diagnosticID = 0);
    asio::awaitable<bool> speakerStallIndicatesTransportLoss(Instant since);
    asio::awaitable<void> sendSpeakerAudio(SpeakerPacket packet, std::uint64_t diagnosticID,
                                           std::optional<Instant> expiresAt);

    // strand: the synchronous forms.
    void cancelOnStrand();
    void abandonTransportOnStrand();
    void stopWriteChecks();

    // strand: state other subsystems read.
    const std::string& traceID() const { return traceID_; }
    const std::shared_ptr<SessionTransport>& connection() const { return connection_; }
    const PairingStateMachine& pairing() const { return pairing_; }
    const ConnectionRunMachine& lifecycle() const { return lifecycle_; }
    const NegotiatedCapabilities& negotiated() const { return negotiated_; }
    bool supportsSessionResume() const { return negotiated_.supportsSessionResume; }
    bool supportsDuplex() const { return negotiated_.supportsDuplex; }
    bool supportsSpeakerDeadline() const { return negotiated_.supportsSpeakerDeadline; }
    bool supportsSpeakerReceipts() const { return negotiated_.supportsSpeakerReceipts; }
    bool supportsSpeakerMediaDatagrams() const { return negotiated_.supportsSpeakerMediaDatagrams; }
    const std::optional<MobileFormFactor>& remoteMobileFormFactor() const { return remoteMobileFormFactor_; }
    AudioPeerPlatform remotePlatform() const { return remotePlatform_; }
    bool localTransportLoss() const { return localTransportLoss_; }
    bool endedByTransportLoss() const { return endedByTransportLoss_; }
    int missedHeartbeats() const { return missedHeartbeats_; }
    const LinkQualityMonitor& linkQualityMonitor() const { return linkQualityMonitor_; }
    LinkQuality linkQuality() const { return linkQualityMonitor_.quality(); }
    const DiagnosticAudioCounters& diagnosticCounters() const { return diagnosticCounters_; }
    // Any thread: the counters lock themselves (the speaker sender submits from its own strand).
    DiagnosticAudioCounters& diagnosticCounters() { return diagnosticCounters_; }
    ALACBlockDuration speakerSendDuration() const;
    std::optional<ALACBlockDuration> shorterDuplexSpeakerDuration() const;
    const MicrophoneEpochGate& microphoneGate() const { return microphoneGate_; }
    const SpeakerEpochGate& speakerGate() const { return speakerGate_; }
    const std::optional<std::uint64_t>& rxCodecEpoch() const { return rxCodecEpoch_; }
    const std::optional<std::uint64_t>& txCodecEpoch() const { return txCodecEpoch_; }
    const std::optional<std::uint64_t>& confirmedCodecEpoch() const { return confirmedCodecEpoch_; }
    const std::optional<std::uint64_t>& duplexEpoch() const { return duplexEpoch_; }
    const std::optional<std::uint64_t>& mediaEpoch() const { return mediaEpoch_; }
    const MicrophoneSendMetrics& microphoneSendMetrics() const { return microphoneSendMetrics_; }
    std::uint64_t sentSpeakerFrames() const { return sentSpeakerFrames_; }
    const std::string& verifiedName() const { return verifiedName_; }
    const SessionSwitches& switches() const { return switches_; }
    const PairingIdentity& identity() const { return identity_; }
    std::size_t pendingWriteCount() const { return pendingWrites_.size(); }
    bool transportWritesClosed() const { return transportWritesClosed_; }
    const std::shared_ptr<SessionAudioPipelines>& audioPipelines() const { return audioPipelines_; }

private:
    struct ScheduledWriteCheck {
        Instant due;
        platform::Task<void> task;
    };
    struct AudioStopReceipt {
        std::uint64_t id = 0;
        std::optional<bool> result;
    };
    using Payload = TransportFrameEncoder::Payload;

    MicSession(const asio::any_io_executor& executor, Dependencies dependencies, PairingIdentity identity,
               std::string localName, std::shared_ptr<AudioWaveformMonitor> waveform, SessionSwitches switches);

    // Run, close and teardown.
    asio::awaitable<void> runBody(std::shared_ptr<SessionTransport> transport, bool alreadyStarted,
                                  std::optional<AdmissionRequest> admission);
    asio::awaitable<void> finish(std::shared_ptr<SessionTransport> transport, UUID runID);
    asio::awaitable<void> logicalNotice(ControlMessage::Kind kind);
    void traceRun(ConnectionRunMachine::Event event, UUID runID);

    // Connected run, heartbeats and reads.
    asio::awaitable<void> runConnected(std::shared_ptr<SessionTransport> transport, bool alreadyStarted);
    asio::awaitable<void> readLoop(const std::shared_ptr<SessionTransport>& transport,
                                   const std::vector<std::uint8_t>& secret);
    void startAdmissionTimer(const std::shared_ptr<SessionTransport>& transport);
    platform::Task<void> startHeartbeats(const std::shared_ptr<SessionTransport>& transport);
    asio::awaitable<void> heartbeat(std::shared_ptr<SessionTransport> connection);
    struct Chunk {
        std::vector<std::uint8_t> data;
        std::optional<SpeakerTransportEvidence::ReadObservation> observation;
    };
    asio::awaitable<Chunk> readChunk(std::shared_ptr<SessionTransport> connection);

    // Inbound frames (audio admission).
    asio::awaitable<void> admitAudioFrame(std::uint8_t kind, std::span<const std::uint8_t> payload);
    asio::awaitable<void> deliverALAC(std::uint8_t kind, ALACAudioPacket packet);

    // Control reception and handling.
    asio::awaitable<void> receiveControl(std::span<const std::uint8_t> payload, const std::vector<std::uint8_t>& secret);
    asio::awaitable<void> applyControl(ControlMessage message, const std::vector<std::uint8_t>& secret);
    void traceControl(const ControlMessage* message, std::string_view direction, StateTraceOutcome outcome,
                      std::string_view reason);
    void traceProbe(std::string_view event, std::uint64_t nonce, StateTraceOutcome outcome);
    asio::awaitable<void> handleHello(ControlMessage message, const std::vector<std::uint8_t>& secret);
    asio::awaitable<void> handleApprove();
    asio::awaitable<void> handlePing(ControlMessage message);
    asio::awaitable<void> handleSessionControl(ControlMessage message);

    // Audio, speaker and duplex kinds.
    bool acceptsMicrophoneStart(const ControlMessage& message) const;
    void validateSpeakerStart(const ControlMessage& message) const;
    bool passesModeRule(const ControlMessage& message) const;
    asio::awaitable<void> handleFormat(ControlMessage message);
    asio::awaitable<void> handleStop(ControlMessage message);
    void handleCodecReady(const ControlMessage& message);
    asio::awaitable<void> handleSpeakerStart(ControlMessage message);
    asio::awaitable<void> failSpeakerStart(std::uint64_t epoch, std::exception_ptr error);
    asio::awaitable<void> handleSpeakerReady(ControlMessage message);
    asio::awaitable<void> handleSpeakerProgress(ControlMessage message);
    asio::awaitable<void> handleSpeakerStop(ControlMessage message);
    asio::awaitable<void> handleSpeakerReceipt(ControlMessage message);
    bool applyDuplexControl(const ControlMessage& message);
    asio::awaitable<void> sendMicrophoneStop(std::uint64_t epoch, std::string reason, std::optional<bool> audioFailed,
                                             bool ignoreSendError);
    asio::awaitable<void> sendSpeakerStop(std::uint64_t epoch, std::string reason, bool audioFailed,
                                          bool ignoreSendError);
    asio::awaitable<void> sendCodecReady(std::uint64_t epoch);

    // Outgoing controls.
    asio::awaitable<void> sendBody(ControlMessage message, std::uint64_t diagnosticID);
    asio::awaitable<void> sendControl(ControlMessage message, std::uint64_t diagnosticID);
    asio::awaitable<void> sendControlSteps(ControlMessage& message, std::uint64_t diagnosticID);
    asio::awaitable<void> writeControl(const ControlMessage& message, std::uint64_t diagnosticID);
    asio::awaitable<void> awaitCodecConfirmation(std::uint64_t epoch);
    bool speakerEpochCheck(const ControlMessage& message);

    // Pairing and admission.
    std::optional<bool> tracePairing(PairingStateMachine::Event event, bool requiresProbe = false);
    asio::awaitable<void> admissionStep(const ControlMessage& hello, std::string name, std::vector<std::uint8_t> key,
                                        const std::vector<std::uint8_t>& secret);
    void finishAdmission();
    void startPairingDeadline(const std::shared_ptr<SessionTransport>& transport);
    asio::awaitable<void> beginPairing(std::string name, std::vector<std::uint8_t> key, std::vector<std::uint8_t> secret);
    asio::awaitable<void> confirmBody();
    asio::awaitable<void> completePairing();
    asio::awaitable<void> rememberVerifiedPeer(std::vector<std::uint8_t> key);
    asio::awaitable<void> probeWindow(std::shared_ptr<SessionTransport> pairingConnection);

    // Link probes.
    asio::awaitable<std::optional<Duration>> probe(std::shared_ptr<SessionTransport> connection);
    void recordLinkProbe(std::optional<Duration> roundTrip);
    asio::awaitable<bool> stallBody(Instant since);

    // Framed writes.
    asio::awaitable<void> sendFrame(const Payload& payload, std::uint64_t diagnosticID, std::uint64_t diagnosticEpoch,
                                    std::optional<Instant> expiresAt, std::optional<ControlMessage::Kind> controlKind,
                                    std::function<void()> beforeSubmit);
    void scheduleWriteCheck(Instant due, const std::shared_ptr<SessionTransport>& connection);
    asio::awaitable<void> checkPendingWrites(std::weak_ptr<SessionTransport> connection);
    asio::awaitable<void> writeTimedOut(PendingWrite write, std::shared_ptr<SessionTransport> connection);

    // The session audio streams (MicSessionStreams.cpp).
    // Epoch gate traces: the gates' only mutators and their trace points.
    void traceMicrophone(std::string_view event, std::optional<std::uint64_t> epoch, StateTraceFrequency frequency,
                         const std::function<void(MicrophoneEpochGate&)>& body);
    MicrophoneEpochGate::Admission traceMicrophoneAdmission(std::uint64_t epoch, std::uint32_t rate);
    bool traceSpeaker(std::string_view event, std::optional<std::uint64_t> epoch, StateTraceFrequency frequency,
                      const StateTraceFields& fields, const std::function<bool(SpeakerEpochGate&)>& body);
    GateTraceSettings gateTraceSettings() const;
    void traceCodec(std::string_view event, std::uint64_t epoch, std::optional<std::uint8_t> channels,
                    StateTraceOutcome outcome);
    void printConsole(const std::string& line) const;

    // Per-epoch pipelines.
    asio::awaitable<void> prepareAudioReceiver(std::uint64_t epoch, AudioCodecConfiguration configuration,
                                               std::uint32_t rate, std::uint8_t channels);
    asio::awaitable<std::optional<AudioCodecConfiguration>> prepareAudioSender(std::uint64_t epoch, std::uint32_t rate,
                                                                               std::uint8_t channels);
    asio::awaitable<void> senderExpired(SpeakerExpiry expiry, std::uint8_t channels);

    // Sending path.
    struct WireAudio {
        ALACAudioPacket packet;
        bool sequencesMicrophone = false;
        bool sequencesSpeaker = false;
    };
    asio::awaitable<void> sendSpeakerAudioBody(SpeakerPacket packet, std::optional<Instant> expiresAt);
    asio::awaitable<void> writeEncodedAudio(ALACAudioPacket packet, std::optional<Instant> expiresAt);
    std::optional<WireAudio> prepareWireAudio(ALACAudioPacket packet);
    void recordWireAudioSubmission(const WireAudio& wire);
    asio::awaitable<void> reportSpeakerExpiry(SpeakerExpiry expiry);

    // Receive path and diagnostic audio.
    asio::awaitable<void> deliverDecodedAudio(PipelineAudioBlock block);
    bool observeDecodedAudio(const PipelineAudioBlock& block);
    bool audioDiagnosticsActive() const;
    bool isApplication() const { return dependencies_.isApplication(); }
    void observeDiagnosticAudio(DiagnosticDirection direction, std::span<const float> samples, std::uint64_t epoch,
                                std::uint32_t rate, std::uint8_t channels, std::uint64_t frame);
    void applyDiagnosticGeneration();
    asio::awaitable<void> emitDiagnosticSummary();
    void finishDiagnosticAudio(std::optional<std::uint64_t> epoch);

    // Epoch end, stop and failure.
    asio::awaitable<void> stopAudioPipelines(std::optional<std::uint64_t> epoch);
    bool endSpeakerEpoch(std::optional<std::uint64_t> epoch);
    void pipelineFailed(std::uint64_t epoch, std::uint8_t channels, std::string reason);
    asio::awaitable<void> handlePipelineFailure(std::uint64_t epoch, std::uint8_t channels, std::string reason);
    bool gateHolds(std::uint8_t channels, std::uint64_t epoch) const;

    // Progress intake and datagram hosts.
    std::optional<SessionRouteHosts> progressHosts() const;
    std::optional<std::uint32_t> boundedSpeakerReceiveInterface(const platform::NetworkHost& local,
                                                                const platform::NetworkHost& peer) const;
    asio::awaitable<void> receiveProgressDatagram(SpeakerProgressSnapshot snapshot);

    // Receiving side: receipts, feedback, inline roles, event checks.
    void acknowledgeSpeakerAdmission(const ALACAudioPacket& packet);
    asio::awaitable<std::optional<SpeakerReceiptSchedule::Check>> sendSpeakerReceipt(std::uint64_t epoch,
                                                                                     std::uint64_t after);
    bool needsStandaloneSpeakerReceipt(std::uint64_t after) const;
    ReceiptState receiptState() const;
    void recordSpeakerFeedbackSubmission(std::optional<std::uint64_t> receivedThrough, bool includesPlayback);
    void prepareCombinedPlaybackProgress(ControlMessage& message, std::optional<std::uint64_t> epoch,
                                         std::optional<std::uint64_t> played);
    void recordSubmittedControlFeedback(const ControlMessage& message);
    asio::awaitable<void> receiveSpeakerDatagram(ALACAudioPacket packet);
    // The receiving side's own speakerStart: opens the gate and, with datagram media, the media receiver whose
    // port goes into the message.
    asio::awaitable<void> sendSpeakerStart(ControlMessage& message);
    void discardPendingPlaybackProgress();
    void stopEventPlaybackChecks();
    void scheduleDuplexFeedback();
    asio::awaitable<void> endDuplexFeedback(platform::Task<void> after);
    asio::awaitable<void> stopInlineMicrophoneSender(std::optional<std::uint64_t> epoch);
    asio::awaitable<void> stopInlineSpeakerReceiver(std::optional<std::uint64_t> epoch);

    // Main-executor calls: the session switches there and back.
    template <typename F>
    asio::awaitable<void> onMain(F function);
    template <typename F>
    asio::awaitable<void> onMainAsync(F function);

    bool traceActive() const { return dependencies_.tracingActive(); }
    bool verbose() const { return dependencies_.verbose(); }
    TraceOptions traceOptions() const { return TraceOptions{traceActive(), verbose(), traceID_}; }
    void record(StateTraceRecord record) const;
    StateTraceRecord makeRecord(std::string machine, std::string event, std::string from, std::string to,
                                StateTraceOutcome outcome, std::string reason, std::optional<std::string> epoch,
                                StateTraceFields fields, StateTraceFrequency frequency) const;
    bool isCurrent(const std::shared_ptr<SessionTransport>& transport) const {
        return connection_ && connection_ == transport;
    }
    bool authenticated() const { return pairing_.isIdentityConfirmed(); }
    bool pairingReady() const { return pairing_.phase.value() == PairingStateMachine::Phase::Case::ready; }

    const Dependencies dependencies_;
    const std::string traceID_;
    const PairingIdentity identity_;
    const std::string localName_;
    const std::shared_ptr<AudioWaveformMonitor> waveform_;
    const SessionSwitches switches_;

    SessionHandlers handlers_;

    // Peer identity.
    std::string verifiedName_;
    std::optional<std::vector<std::uint8_t>> remoteKey_;
    AudioPeerPlatform remotePlatform_ = AudioPeerPlatform::mac;
    std::optional<MobileFormFactor> remoteMobileFormFactor_;

    // Connection and writes.
    std::shared_ptr<SessionTransport> connection_;
    std::uint64_t nextWriteID_ = 0;
    std::map<std::uint64_t, PendingWrite> pendingWrites_;
    std::optional<ScheduledWriteCheck> scheduledWriteCheck_;
    bool transportWritesClosed_ = true;
    std::optional<SpeakerTransportEvidence> speakerSubmitEvidence_;
    std::optional<SpeakerTransportEvidence> speakerProcessedEvidence_;
    std::optional<SpeakerTransportEvidence> speakerReceiveEvidence_;
    std::optional<SpeakerTransportEvidence::ReadObservation> lastSpeakerReadObservation_;

    // Lifecycle.
    ConnectionRunMachine lifecycle_;
    bool localTransportLoss_ = false;
    bool transportLossNotified_ = false;
    bool endedByTransportLoss_ = false;
    std::optional<platform::Task<void>> readinessTask_;
    std::optional<LinkReadinessError> readinessError_;

    // Pairing and admission.
    PairingStateMachine pairing_;
    std::optional<AdmissionRequest> admissionRequest_;
    std::optional<platform::Task<void>> admissionTimer_;
    bool admissionExpired_ = false;
    std::optional<platform::Task<void>> pairingDeadline_;
    bool pairingExpired_ = false;
    std::optional<AudioStopReceipt> audioStopReceipt_;
    bool resumeAudioAllowed_ = true;

    // Link probing and heartbeats.
    std::optional<std::uint64_t> pendingProbe_;
    std::optional<std::uint64_t> acknowledgedProbe_;
    bool lastProbeWasMissing_ = false;
    LinkQualityMonitor linkQualityMonitor_;
    int missedHeartbeats_ = 0;
    std::optional<Instant> lastHeartbeatReply_;

    // Negotiated values.
    NegotiatedCapabilities negotiated_;

    // Codec epochs and gates.
    MicrophoneEpochGate microphoneGate_;
    SpeakerEpochGate speakerGate_;
    std::optional<std::uint64_t> txCodecEpoch_, rxCodecEpoch_, confirmedCodecEpoch_, codecFailureEpoch_;
    // The last stopped epoch of each direction (sent: the speaker stream, received: the microphone stream), so a
    // late codecReady of either is recognised as stale whatever the other direction did since.
    std::optional<std::uint64_t> retiredTxCodecEpoch_, retiredRxCodecEpoch_;
    std::optional<AudioCodecConfiguration> txCodecConfiguration_;
    std::optional<std::uint64_t> mediaEpoch_;
    std::uint32_t mediaReceiveSequence_ = 0;
    std::optional<std::uint64_t> duplexEpoch_;
    MicrophoneSendMetrics microphoneSendMetrics_{};

    // Speaker and duplex feedback.
    std::optional<std::vector<std::uint8_t>> progressSecret_;
    std::shared_ptr<SpeakerProgressChannel> progressChannel_;
    std::shared_ptr<SpeakerMediaChannel> speakerMedia_;
    std::optional<std::uint16_t> progressPort_;
    bool progressSetupAttempted_ = false;
    std::uint64_t progressCursor_ = 0;
    std::uint64_t sentSpeakerFrames_ = 0;
    std::uint64_t speakerReceiptSubmittedThrough_ = 0;
    std::uint32_t speakerWireSequence_ = 0;
    SpeakerReceiptSchedule receipts_;
    std::optional<Instant> speakerProgressSubmittedAt_;
    std::optional<std::pair<std::uint64_t, ALACBlockDuration>> eligibleDuplexFeedback_;
    std::optional<DuplexSpeakerFeedback> duplexFeedback_;
    Instant duplexFeedbackOrigin_;
    std::uint64_t standaloneSpeakerFeedbackWrites_ = 0;
    std::uint64_t speakerPacketsDeliveredInReceiveCallback_ = 0;

    // Diagnostics.
    std::shared_ptr<SessionAudioPipelines> audioPipelines_;
    DiagnosticAudioCounters diagnosticCounters_;
    DiagnosticAudioSummary diagnosticSummary_;
    std::uint64_t diagnosticGeneration_ = 0;
    platform::Task<void> diagnosticSummaryTask_;
    bool usesAdaptiveSpeakerReceiptChecks_ = false;
};

template <typename F>
asio::awaitable<void> MicSession::onMain(F function) {
    // Named local: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto call = [function = std::move(function)]() mutable -> asio::awaitable<void> {
        function();
        co_return;
    };
    co_await asio::co_spawn(dependencies_.mainExecutor, std::move(call), asio::use_awaitable);
}

template <typename F>
asio::awaitable<void> MicSession::onMainAsync(F function) {
    auto call = [function = std::move(function)]() mutable -> asio::awaitable<void> {
        auto work = function();
        co_await std::move(work);
    };
    co_await asio::co_spawn(dependencies_.mainExecutor, std::move(call), asio::use_awaitable);
}

} // namespace jorvale
