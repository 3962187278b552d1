#pragma once
// The desktop side of the duplex speaker stream: on the peer's speaker start it prepares the capture of the
// virtual speaker, has the route helper switch the Mac's default output to it, announces readiness until the
// peer acknowledges, then pumps captured blocks to the session, paced by the send machine's credit window and
// watched by a progress watchdog; it stops, pauses for a reconnect and restores the previous route.
//
// 1. An actor on its own strand: make() it and keep the shared handle. Every public member is awaited from any
//    executor and runs on the strand; the start task, the pump, the watchdog, the route watch and the teardown
//    are tasks on the same strand. Given a strand as its executor it joins that strand (the runtime gives the
//    sender, its capture and the route client one strand, so their calls to one another run in place).
// 2. Re-entrant at every co_await: intake of the peer's messages, stops and failures run while a task waits, so
//    every task checks after each suspension that its task is not cancelled and its epoch is still current
//    (ensure()); a stale task ends with CancellationError or quietly, never with a failure report.
// 3. A stop moves the send machine to `stopping` in one step (beginStop) before it cancels the tasks and
//    releases a parked credit wait; the teardown then waits for the tasks, stops the capture, restores the
//    route unless asked to keep it, notifies the peer and reports the end.
// 4. The owner's callbacks (onState, onPhase, onMetrics, onSenderFailure) run on the main executor and are
//    awaited. They are installed once through setCallbacks() before the first epoch.
// 5. Time comes from the injected continuous clock; sleeps are on it, so tests drive the sender on a manual
//    clock. Traces go to the injected sink, console lines to the injected writer.
// 6. Where each member runs: "any executor" members may be awaited from anywhere and hop onto the strand;
//    "strand" members assert the strand; "main" members run on the main executor. The members are defined in
//    MacSpeakerSender.cpp (actor, intake, credit waits, snapshot), MacSpeakerSenderStart.cpp (start sequence),
//    MacSpeakerSenderPump.cpp (pump), MacSpeakerSenderWatchdog.cpp (route watch, watchdog) and
//    MacSpeakerSenderStop.cpp (stop, pause, failure, previous route); pure decisions are SpeakerSenderValues,
//    the pump's parked credit wait is a SpeakerCreditWait.
// 7. GCC 12: a co_await inside an if condition resumes the coroutine at a wrong point here; every awaited
//    test result is named as a local first (`const bool cancelled = co_await ...; if (cancelled) ...`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"
#include "Apps/macOS/Audio/SpeakerCaptureWakeTimer.h"
#include "Apps/macOS/Audio/SpeakerCreditWait.h"
#include "Apps/macOS/Audio/SpeakerSenderPorts.h"
#include "Apps/macOS/Audio/SpeakerSenderValues.h"
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"
#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Pipeline/SpeakerExpiry.h"
#include "Shared/Protocol/ControlMessage.h"
#include "Shared/Protocol/SpeakerMetrics.h"
#include "Shared/Protocol/SpeakerSendMachine.h"

namespace jorvale {

// Whether the process may capture audio. The stand-in of the platform's capture authorization answers
// `authorized` unless a test scripts it.
class SpeakerCaptureAuthorization {
public:
    enum class Status { notDetermined, restricted, denied, authorized };
    virtual ~SpeakerCaptureAuthorization() = default;
    virtual Status status() = 0;
    // Shows the system prompt and answers whether access was granted.
    virtual asio::awaitable<bool> request() = 0;
    static std::shared_ptr<SpeakerCaptureAuthorization> authorized();
};

class MacSpeakerSender final : public platform::Actor, public std::enable_shared_from_this<MacSpeakerSender> {
public:
    using CaptureFactory = std::function<std::shared_ptr<SpeakerCaptureSource>()>;
    using SessionRef = std::shared_ptr<SpeakerSenderSession>;

    static constexpr Duration kCreditWaitLimit = Duration::milliseconds(16);
    static constexpr Duration kReadyResend = Duration::milliseconds(20);
    static constexpr Duration kPass = Duration::milliseconds(5);
    static constexpr int kWarmupSends = 15;
    static constexpr std::uint64_t kAudioSeenFrames = 120;
    static constexpr std::uint64_t kTimelineLimit = 1ull << 52;

    struct Callbacks {
        std::function<void(std::string text, bool active)> onState = [](std::string, bool) {};
        std::function<void(SpeakerSenderPhase)> onPhase = [](SpeakerSenderPhase) {};
        std::function<void(SpeakerMetrics)> onMetrics = [](SpeakerMetrics) {};
        std::function<bool(const SessionRef&, bool transportLost)> onSenderFailure = [](const SessionRef&, bool) {
            return false;
        };
    };

    struct Dependencies {
        asio::any_io_executor executor;
        asio::any_io_executor mainExecutor;
        platform::Clock* clock = nullptr;            // continuous; null: the system's
        platform::UserDefaults* defaults = nullptr;  // null: the standard user defaults
        std::function<void(const StateTraceRecord&)> trace;
        TraceGate tracingActive;
        std::function<bool()> verbose;
        std::function<bool()> isApp;
        // One line of standard output, without its line feed.
        std::function<void(const std::string&)> console;
        std::shared_ptr<SpeakerCaptureAuthorization> authorization;
        // Where the route helper keeps the lease journal of a switched output.
        std::function<std::filesystem::path()> leaseJournal;
        // The current wall-clock time as ISO 8601 in UTC, to the second.
        std::function<std::string()> timestamp;
        // The discard evidence line of the speaker transport evidence.
        std::function<void(std::uint64_t epoch, std::uint64_t frame, std::uint64_t frames, std::string_view cause)>
            captureDiscarded;
        // Where the watchdog's continuity evidence lines go, and which of them are on.
        ContinuityEvidence::Source continuityEvidence = ContinuityEvidence::Source::standard();

        // The process's own: system clocks, standard defaults, the process-wide trace sink and switches.
        static Dependencies live(const asio::any_io_executor& executor, const asio::any_io_executor& mainExecutor);
    };

    // The default capture factory: the virtual speaker "com.jorvale.speaker.device", with its device tap from
    // "enableVirtualSpeakerDeviceTap" read when the capture is made.
    static CaptureFactory defaultCaptureFactory(const asio::any_io_executor& captureExecutor,
                                                platform::UserDefaults& defaults,
                                                VirtualSpeakerCapture::Dependencies dependencies = {});

    static std::shared_ptr<MacSpeakerSender> make(std::shared_ptr<SpeakerSenderRoute> route,
                                                  CaptureFactory captureFactory, Dependencies dependencies);

    // Any executor; stored on the strand, once before the first epoch.
    asio::awaitable<void> setCallbacks(Callbacks callbacks);

    // Intake from the runtime (any executor; each runs on the strand).
    asio::awaitable<void> receive(ControlMessage message, SessionRef session);
    asio::awaitable<void> expired(SpeakerExpiry expiry);
    asio::awaitable<void> datagramSubmitted(std::uint64_t epoch, std::uint64_t through);
    // The same from any thread without waiting: queued to the strand behind what was queued before.
    void postDatagramSubmitted(std::uint64_t epoch, std::uint64_t through);

    // Stop side (any executor; each runs on the strand).
    asio::awaitable<void> stop(std::string reason, bool notify, bool failed);
    // Begins a stop on the strand and hands back its teardown (none when nothing streams).
    asio::awaitable<std::optional<platform::Task<void>>> beginStopping(std::string reason, bool notify, bool failed,
                                                                       bool keepOutput);
    asio::awaitable<void> pauseForReconnect();
    asio::awaitable<void> recoverPreviousRoute();
    // Runs when the session's diagnostics close: hands over the epoch's counters when that session streams.
    asio::awaitable<void> sessionDiagnosticsClosing(SessionRef session);

    // State the runtime and tests read (any executor; taken on the strand).
    struct Snapshot {
        SpeakerSendMachine flow;
        bool hasSession = false;
        // The object behind the session the sender is bound to (SpeakerSenderSession::identity), or null.
        const void* sessionIdentity = nullptr;
        bool retainingOutput = false;
        bool holdsCapture = false;
        std::optional<std::string> captureStopFailure;
        bool hasTeardown = false;
        bool hasCreditWait = false;
        std::uint64_t nextCreditWaitID = 0;
        LinkQuality linkQuality = LinkQuality::typical;
        std::uint64_t packets = 0;
        std::uint64_t nextFrameIndex = 0;
        std::uint64_t progressCount = 0;
        std::uint64_t captureDiscardedFrames = 0;
        std::uint64_t captureOverflowFrames = 0;
        std::uint64_t captureEmptyReads = 0;
        std::uint64_t datagramUnavailable = 0;
        std::uint64_t expiredCaptureQueue = 0;
        std::uint64_t expiredBeforeEncoding = 0;
        std::uint64_t expiredBeforeNetworkSubmit = 0;
        bool startupRunning = false;
        bool pumpRunning = false;
        bool watchdogRunning = false;
        bool routeWatchRunning = false;
    };
    asio::awaitable<Snapshot> snapshot();

    MacSpeakerSender(std::shared_ptr<SpeakerSenderRoute> route, CaptureFactory captureFactory,
                     Dependencies dependencies);

private:
    struct PumpSettings {
        std::uint64_t epoch = 0;
        SessionRef session;
        std::shared_ptr<SpeakerCaptureSource> capture;
        std::uint32_t blockFrames = 0;
        bool usesLongTCPBlocks = false;
        bool discardExpiredBeforeRead = false;
        bool batchesCreditWait = false;
        bool waitPrediction = true;
        bool thirtyMillisecondWindow = false;
        bool queuedTracing = false;
        bool deadlineMode = false;
        std::shared_ptr<SpeakerCaptureWakeTimer> wakeTimer;
        Instant startedAt;
    };
    struct Teardown {
        std::optional<platform::Task<void>> startup, pump, watchdog, routeWatch;
        std::uint64_t epoch = 0;
        Instant began;
        bool keepOutput = false;
        bool notify = false;
        SessionRef session;
        std::string reason;
        bool failed = false;
    };

    // Everything below runs on the strand unless its group says otherwise.

    // Intake.
    asio::awaitable<void> receiveBody(ControlMessage message, SessionRef session);
    asio::awaitable<void> receiveStart(ControlMessage message, SessionRef session);
    asio::awaitable<void> receiveProgress(const ControlMessage& message);
    asio::awaitable<void> receiveStop(const ControlMessage& message, SessionRef session);
    asio::awaitable<void> applyReceipt(std::uint64_t receivedThrough, std::uint64_t epoch);
    void recordDatagramSubmitted(std::uint64_t epoch, std::uint64_t through);
    void expiredNow(const SpeakerExpiry& expiry);

    // Guards and traced changes of the send machine.
    bool isCurrent(std::uint64_t epoch) const;
    asio::awaitable<void> ensure(std::uint64_t epoch);
    void advance(SpeakerSendMachine::Preparation step, std::uint64_t epoch);
    template <typename Body, typename Outcome>
    auto traceFlow(std::string_view event, std::optional<std::uint64_t> epoch, StateTraceFrequency frequency,
                   const StateTraceFields& fields, Outcome&& outcome, Body&& body);
    template <typename Body>
    auto traceFlow(std::string_view event, std::optional<std::uint64_t> epoch, StateTraceFrequency frequency,
                   Body&& body);
    bool tracing() const { return dependencies_.tracingActive(); }
    bool verbose() const { return dependencies_.verbose(); }
    void print(const std::string& line) const { dependencies_.console(line); }
    Instant now() const { return clock_->now(); }

    // Main-executor calls, awaited from the strand: `call` runs on the main executor and its result is handed
    // back on the strand.
    template <typename Call>
    auto onMain(Call call) -> asio::awaitable<std::invoke_result_t<Call&>>;
    asio::awaitable<void> reportState(std::string text, bool active);
    asio::awaitable<void> reportPhase(SpeakerSenderPhase phase);
    asio::awaitable<void> reportMetrics(SpeakerMetrics metrics);
    asio::awaitable<bool> askOwner(SessionRef session, bool transportLost);

    // Start sequence (the startup task; the authorization request itself runs on the main executor).
    asio::awaitable<void> start(std::uint64_t epoch, SessionRef session, std::uint32_t blockFrames);
    asio::awaitable<void> requireCaptureAuthorization();
    asio::awaitable<void> sendReady(const SessionRef& session, std::uint64_t epoch);
    bool deadlineCheck(std::uint64_t epoch, Instant waitStart, LinkQuality quality);

    // Credit waits.
    asio::awaitable<void> waitForCredit(std::uint64_t epoch, std::uint64_t frames);

    // Pump, route watch and watchdog (each its own task on the strand).
    void startPumps(std::uint64_t epoch, SessionRef session, std::shared_ptr<SpeakerCaptureSource> capture,
                    std::uint32_t blockFrames, bool usesLongTCPBlocks, bool discardExpiredBeforeRead,
                    bool batchesCreditWait);
    asio::awaitable<void> runPump(PumpSettings settings);
    asio::awaitable<void> pumpLoop(const PumpSettings& settings, std::optional<PendingSpeakerBlock>& pending,
                                   std::vector<SpeakerCaptureEvidence::Row>* evidence, std::uint64_t& batch);
    void recordCaptureDiscard(std::uint64_t frames, std::uint64_t epoch, SpeakerCaptureDiscard cause);
    asio::awaitable<void> runRouteWatch(std::uint64_t epoch);
    asio::awaitable<void> runWatchdog(PumpSettings settings);
    asio::awaitable<void> pumpCheck(std::uint64_t epoch, bool& active);

    // Stop side (beginStop never suspends; the teardown is its own task on the strand).
    std::optional<platform::Task<void>> beginStop(std::string reason, bool notify, bool failed, bool keepOutput);
    asio::awaitable<void> runTeardown(Teardown teardown);
    // Waits for the recorded teardown, then clears it unless a later one took its place meanwhile.
    asio::awaitable<void> joinRecordedTeardown();
    asio::awaitable<void> stopBody(std::string reason, bool notify, bool failed);
    asio::awaitable<void> pauseBody();
    asio::awaitable<void> detachCapture();
    asio::awaitable<void> fail(std::exception_ptr error, std::uint64_t epoch);
    asio::awaitable<bool> failGuard(std::uint64_t epoch);
    void submitFinalDiagnostics(std::uint64_t epoch, const SessionRef& session);
    asio::awaitable<void> recoverBody();

    // Fields: set once at construction, or touched only on the strand.
    const Dependencies dependencies_;
    platform::Clock* clock_;
    platform::UserDefaults& defaults_;
    Callbacks callbacks_;

    // The sender's fields.
    const std::shared_ptr<SpeakerCreditWait> creditWait_;
    SpeakerCaptureOwner captureOwner_;
    const CaptureFactory captureFactory_;
    const std::shared_ptr<SpeakerSenderRoute> route_;
    SpeakerSendMachine flow_;
    SessionRef session_;
    std::optional<platform::Task<void>> startup_;
    std::optional<platform::Task<void>> pump_;
    std::optional<platform::Task<void>> watchdog_;
    std::optional<platform::Task<void>> routeWatch_;
    std::optional<platform::Task<void>> teardown_;
    std::optional<UUID> teardownID_;
    std::uint64_t packets_ = 0;
    Instant lastProgress_;
    Instant lastCreditAdvance_;
    double maximumProgressAgeMS_ = 0;
    double maximumReceiptGapMS_ = 0;
    DiagnosticAudioCounters::SendExpiry sendExpiry_;
    std::uint64_t datagramUnavailable_ = 0;
    std::uint64_t captureDiscardedFrames_ = 0;
    std::uint64_t captureOverflowFrames_ = 0;
    std::uint64_t captureEmptyReads_ = 0;
    std::uint64_t nextFrameIndex_ = 0;
    LinkQuality linkQuality_ = LinkQuality::typical;
    std::optional<Instant> readySentAt_;
    std::optional<Instant> captureStartedAt_;
    std::uint64_t progressCount_ = 0;
    bool retainingOutput_ = false;
    std::optional<platform::Task<void>> captureAuthorizationRequest_;
};

} // namespace jorvale
