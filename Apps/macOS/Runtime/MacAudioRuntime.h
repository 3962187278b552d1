#pragma once
// MacAudioRuntime: the receiving service. It loads the TLS identity, advertises the discoverable listener
// with its admission arbiter, builds one session per accepted connection, admits and pairs one peer at a
// time, plays the peer's microphone into the virtual microphone, stops audio in order and publishes every
// change as a RuntimeSnapshot.
//
// 1. Main-thread bound: every member runs on the main executor given at creation (one handler at a time);
//    create() it and keep the shared handle. Work on other executors (the sessions' strands, the output's
//    strand, the driver inspector's worker, the identity load) is awaited and every resumption re-checks
//    what it relies on (service generation, format generation, admission owner, live session).
// 2. Blocking calls never run on the main executor: the TLS identity is loaded on a worker thread, the
//    virtual microphone output's strand runs on the sessions' thread (never main), the driver inspector on its
//    own worker. The accepted connections' sockets and TLS run on the sessions' thread too (not the network
//    layer's), with their completions: a packet's read, decryption, session turn and push take one wake-up.
// 3. Decoded audio reaches the output without touching main-thread state: the session's audio callback
//    checks a lock-free gate (live session, media accepted, the output's current epoch) and pushes.
// 4. The runtime lives as long as its owner holds it; tasks hold it weakly where they outlive a call.
//    Dropping it cancels its work and stops its threads: a task that holds a part living on those threads
//    (the speaker sender, a session) runs on that part's strand, never on the main executor, so it ends with
//    them; its reply to the runtime holds a weak handle and is dropped once the runtime is gone.
// 5. The speaker sender and its route helper client are actors on one strand over the sessions' thread; the
//    sender's owner callbacks run on the main executor and act only for the service start that installed them.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "Apps/macOS/Audio/MacSpeakerSender.h"
#include "Apps/macOS/Audio/VirtualMicOutput.h"
#include "Apps/macOS/Routing/SpeakerRouteClient.h"
#include "Apps/macOS/Drivers/DriverInspector.h"
#include "Apps/macOS/Runtime/MicrophoneAudioGate.h"
#include "Apps/macOS/Runtime/RuntimeState.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"
#include "Shared/AppCore/Sources/Application/ConnectionEventPort.h"
#include "Shared/AppCore/Sources/Application/RuntimeSnapshots.h"
#include "Shared/AppCore/Sources/Domain/AudioContinuity.h"
#include "Shared/AppCore/Sources/Domain/AudioCommand.h"
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Networking/MicListener.h"
#include "Shared/Networking/MicSession.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"
#include "Shared/Protocol/ConnectionAdmission.h"
#include "Shared/Security/SecureStore.h"

namespace jorvale {

// The peer's output route name as the runtime keeps it: its first 120 characters.
std::string peerRouteName(std::string_view name);

class MacAudioRuntime final : public std::enable_shared_from_this<MacAudioRuntime> {
public:
    // The nice value of the thread that carries the speaker's audio to the phone (the sessions', which the sender
    // and the route client share), where the user may raise it: they run ahead of a busy machine's
    // ordinary work, as a desktop's audio programs do, so the captured audio leaves before it expires.
    static constexpr int kSpeakerPathNice = -10;

    struct Dependencies {
        asio::any_io_executor main;
        std::shared_ptr<DriverInspector> driverInspector;
        ConnectionRecoveryClock recoveryClock = ConnectionRecoveryClock::continuous();
        SecureStore store;
        MicListener::Environment listener;
        // The service name; absent: the host's name, or "Jorvale Mac".
        std::optional<std::string> serviceName;
        // A session's dependencies over the given executor; absent: MicSession's live ones.
        std::function<MicSession::Dependencies(const asio::any_io_executor&)> sessionDependencies;
        // The sessions' switches; absent: each session reads them from the standard user defaults.
        std::optional<SessionSwitches> sessionSwitches;
        VirtualMicOutput::Dependencies output = VirtualMicOutput::Dependencies::live();
        std::function<void(const StateTraceRecord&)> trace;
        platform::Clock* continuousClock = &platform::SystemContinuousClock::shared();

        // The speaker sender and the route helper client it drives.
        struct Speaker {
            std::shared_ptr<MacSpeakerSender> sender;
            std::shared_ptr<SpeakerRouteClient> route;
        };
        // Makes them over the runtime's speaker executor; absent: the live ones (the bundle's route helper,
        // the virtual speaker's capture, the standard user defaults).
        std::function<Speaker(const asio::any_io_executor& speaker, const asio::any_io_executor& main)> speaker;
        // Where the live ones read their switches (the shared-mix trial among them); absent: the standard user
        // defaults.
        platform::UserDefaults* speakerDefaults = nullptr;
        // Where the played microphone stream's continuity evidence goes, and whether it is on.
        ContinuityEvidence::Source continuityEvidence = ContinuityEvidence::Source::standard();
    };

    // Members and where they run. "main": the main executor given at creation (every member is main-bound
    // unless said otherwise); the file named holds the definitions.

    // Construction (any thread; the runtime is used on main from then on) and teardown (main; it stops the
    // runtime's threads, see 4. above). MacAudioRuntime.cpp.
    static std::shared_ptr<MacAudioRuntime> create(Dependencies dependencies);
    ~MacAudioRuntime();
    MacAudioRuntime(const MacAudioRuntime&) = delete;
    MacAudioRuntime& operator=(const MacAudioRuntime&) = delete;

    // Commands, the published state and the event log: main. MacAudioRuntime.cpp.
    asio::awaitable<void> execute(AudioCommand command, std::optional<UUID> operationID);
    void publish();
    void log(std::string text);
    RuntimeSnapshots& snapshots() { return *snapshots_; }

    // The port the features use; its snapshot operation publishes first, then subscribes. Made on main; its
    // operations may be called from any executor and run on main (they hold the runtime weakly).
    AudioRuntimePort port();

    // Service start and stop: main. MacAudioRuntimeService.cpp.
    void start();
    asio::awaitable<void> stopService();

    // Read by tests and the widget publisher, on main.
    const RuntimeState& state() const { return state_; }
    const ConnectionAttemptMachine& connection() const { return connection_; }
    const std::shared_ptr<VirtualMicOutput>& output() const { return output_; }
    std::optional<std::uint16_t> listenerPort() const { return listenerPort_; }
    const std::shared_ptr<MacSpeakerSender>& speakerSender() const { return sender_; }
    const std::shared_ptr<SpeakerRouteClient>& speakerRoute() const { return route_; }
    const std::shared_ptr<AudioWaveformMonitor>& waveform() const { return waveform_; }
    std::optional<std::uint64_t> lastDuplexID() const { return lastDuplexID_; }

    struct Private;
    MacAudioRuntime(Dependencies dependencies, Private);

private:
    // What the handlers of one accepted connection share (MacAudioRuntimeParts.h).
    struct Wiring;

    // Service start and stop: main. MacAudioRuntimeService.cpp.
    asio::awaitable<void> rootTask(UUID generation);
    asio::awaitable<void> metricsTask();

    // Acceptance, admission and gates: main. MacAudioRuntimeAcceptance.cpp.
    asio::awaitable<void> accept(std::shared_ptr<SessionTransport> transport, std::shared_ptr<ConnectionAdmission> admission,
                                 UUID generation);
    asio::awaitable<AdmissionDecision> admit(std::shared_ptr<Wiring> wiring, AdmissionRequest request,
                                             std::optional<ResumeAdmission> resume);
    bool acceptsTransport(const ConnectionAttemptMachine::Transport& transport, const std::string& event,
                          const std::string& traceID);
    bool acceptsMedia(const MicSession* session) const;
    void markReleasing(const std::string& traceID, ConnectionAdmission& admission);
    void commitReadyConnection();
    asio::awaitable<void> confirm();
    ConnectionInputResult connectionEvent(const ConnectionInput& input,
                                          const std::optional<ConnectionAttemptMachine::Transport>& transport,
                                          const std::optional<std::string>& traceID);
    void trackSession(const std::shared_ptr<MicSession>& session, const std::shared_ptr<Wiring>& wiring);

    // The session's handlers: made on main; the session calls them on main, the decoded-audio handler on the
    // session's executor. MacAudioRuntimeHandlers.cpp.
    SessionHandlers handlers(const std::shared_ptr<Wiring>& wiring);
    asio::awaitable<void> onReady(std::shared_ptr<Wiring> wiring);
    asio::awaitable<void> verifiedAudioStop(std::shared_ptr<Wiring> wiring);

    // Microphone playout: main; the output's calls are awaited on its executor. MacAudioRuntimeMicrophone.cpp
    // (refreshAudioGate: MacAudioRuntime.cpp).
    asio::awaitable<void> beginFormat(std::uint32_t rate, std::uint64_t epoch);
    asio::awaitable<void> watchMicrophone(std::uint64_t epoch, std::optional<std::uint64_t> duplexID,
                                          std::shared_ptr<MicSession> session, UUID generation);
    asio::awaitable<void> stopMicrophone();
    void refreshAudioGate();

    // Connection recovery: main. MacAudioRuntimeRecovery.cpp.
    bool beginConnectionRecovery(const ConnectionAttemptMachine::Transport& source, const std::string& traceID);
    void suspendMediaForRecovery();
    asio::awaitable<void> watchRecoveryDeadline(std::shared_ptr<ConnectionAdmission> admission, Instant deadline);
    asio::awaitable<void> endRecovery(std::shared_ptr<ConnectionAdmission> admission, bool notify,
                                      std::optional<Instant> deadline);
    void completeConnectionRecovery(bool afterStop);

    // Duplex speaker control: main. MacAudioRuntimeDuplex.cpp.
    void receiveDuplex(const ControlMessage& message, const std::shared_ptr<MicSession>& session);
    void watchDuplex(std::uint64_t id, Duration timeout);
    void markDuplexReady(DuplexSessionMachine::Leg leg, std::uint64_t id);
    void interruptDuplex(std::uint64_t id, const std::string& reason);
    void sampleSpeakerSignal(const SpeakerMetrics& metrics);
    void cancelDuplexDeadline();

    // The speaker sender's owner callbacks and the checks of the Mac's output: main; the sender and the route
    // client are awaited on the speaker executor. MacAudioRuntimeSpeaker.cpp.
    asio::awaitable<void> installSpeakerCallbacks(UUID generation);
    void speakerPhase(const SpeakerSenderPhase& phase);
    bool speakerFailure(const MacSpeakerSender::SessionRef& session, bool transportLost);
    asio::awaitable<void> speakerControl(std::shared_ptr<Wiring> wiring, ControlMessage message);
    // The failure text when the Mac's output is lost while the sender keeps it switched.
    asio::awaitable<std::optional<std::string>> speakerOutputLost();
    // The failure text when the Mac's output was not restored.
    asio::awaitable<std::optional<std::string>> speakerOutputUnrestored();

    // Stopping current audio: main. MacAudioRuntimeAudioStop.cpp.
    platform::Task<void> beginStopCurrentAudio(bool notifyDuplex, std::optional<AudioFailure> endFailure);
    asio::awaitable<void> stopCurrentAudio(bool notifyDuplex, std::optional<AudioFailure> endFailure,
                                           std::optional<std::uint64_t> duplexID, std::optional<std::uint64_t> epoch,
                                           std::shared_ptr<MicSession> session);

    // Commands: main. MacAudioRuntime.cpp.
    asio::awaitable<void> startDuplex();
    asio::awaitable<void> stopAudioCommand();
    asio::awaitable<void> disconnectCommand();

    // Main, and the executor of whoever calls the port's trace operation.
    void trace(const StateTraceRecord& record) const;
    // Main.
    StateTraceContext commandContext(const std::optional<std::string>& connectionID) const;

    // State. Every field is read and written on main only, except where said: the thread pools are the
    // executors named above (blocking_: the identity load; sessionThreads_: the sessions' strands and the
    // output's strand and speakerStrand_). The sessions' strands, the output's and the speaker's share one
    // thread: a session's read loop, its pipelines, the output's push of each decoded packet, and the speaker
    // sender's pump, its capture's reads and the playback reports it takes from the session take turns there,
    // and with a second thread every turn would wake the other one. The output's and the capture's device calls
    // (at a start, a restart and a stop) hold that thread for their round trip. One strand serves the sender,
    // its capture and the route client, so the pump's reads and the watchdog's checks run in place. The
    // connections the listener accepts share the sessions' pool (their sockets live on it), so one still held
    // once the runtime is gone (by a task on main yet to unwind) finds its context; the destructor stops the
    // pool and destroys what is left queued on it, as the pool's own end does.
    static constexpr std::size_t kSessionThreads = 1;
    struct SessionThreads final : asio::thread_pool {
        using asio::thread_pool::thread_pool;
        void destroyQueued() { shutdown(); }
    };
    Dependencies dependencies_;
    asio::any_io_executor main_;
    asio::thread_pool blocking_{1};
    std::shared_ptr<SessionThreads> sessionThreads_ = std::make_shared<SessionThreads>(kSessionThreads);
    // The one strand of the sender, its capture and the route client: their calls to one another run in place.
    asio::any_io_executor speakerStrand_ =
        platform::Actor::Strand(asio::any_io_executor(sessionThreads_->get_executor()));

    RuntimeState state_;
    std::unique_ptr<RuntimeSnapshots> snapshots_;
    ConnectionAttemptMachine connection_;
    UUID serviceGeneration_ = UUID::random();
    UUID peerGeneration_ = UUID::random();
    UUID formatGeneration_ = UUID::random();
    std::shared_ptr<ConnectionAdmission> admission_;
    std::optional<std::vector<std::uint8_t>> sessionPeerKey_;
    bool pausingService_ = false;
    std::shared_ptr<MicSession> session_;
    std::optional<platform::Task<void>> sessionCompletion_;
    std::optional<platform::Task<void>> stoppingAudio_;
    std::optional<platform::Task<void>> rootTask_;
    std::optional<platform::Task<void>> formatTask_;
    std::optional<platform::Task<void>> metricsTask_;
    std::optional<platform::Task<void>> microphoneReadiness_;
    std::optional<platform::Task<void>> recoveryDeadlineTask_;
    std::optional<platform::Task<void>> recoveryMediaCleanup_;
    std::optional<std::uint64_t> cancelledDuplexRequest_;
    std::optional<std::uint64_t> epoch_;
    std::uint32_t rate_ = 0;
    std::uint64_t packets_ = 0;
    std::uint64_t frames_ = 0;
    double maxReceiveGapMS_ = 0;
    std::optional<std::uint16_t> listenerPort_;

    std::shared_ptr<VirtualMicOutput> output_;
    std::shared_ptr<AudioWaveformMonitor> waveform_;
    std::shared_ptr<MacSpeakerSender> sender_;
    std::shared_ptr<SpeakerRouteClient> route_;
    // The start-up route recovery: its handle is held on main, its run is on the sender's strand.
    std::optional<platform::Task<void>> recoveryTask_;

    // Duplex control.
    std::optional<platform::Task<void>> duplexDeadline_;
    std::optional<Instant> duplexStartedAt_;
    std::optional<std::uint64_t> lastDuplexID_;
    std::optional<AudioContinuity> uplinkBaseline_;
    std::optional<bool> speakerSignalDetected_;
    // Sampling state of the played microphone's continuity evidence.
    ContinuityEvidence microphoneEvidence_;

    // Written on main; the decoded-audio handler reads it on the session's executor (see 3. above).
    std::shared_ptr<MicrophoneAudioGate> audioGate_ = std::make_shared<MicrophoneAudioGate>();
};

} // namespace jorvale
