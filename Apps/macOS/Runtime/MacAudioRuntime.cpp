#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Apps/macOS/Audio/SharedSpeakerBridge.h"
#include "Apps/macOS/Networking/ServerTLSIdentity.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Security/SecureRandom.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePlayoutHealth.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Protocol/LinkReadinessError.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/PeerName.h"

namespace jorvale {

struct MacAudioRuntime::Private {};

// What the handlers of one accepted connection share.
struct MacAudioRuntime::Wiring {
    std::string traceID;
    std::optional<ConnectionAttemptMachine::Transport> admittedTransport;
    UUID generation;
    std::shared_ptr<ConnectionAdmission> admission;
    std::weak_ptr<MicSession> session;
    const MicSession* sessionAddress = nullptr;
    // The session as the speaker sender sees it (one port per connection, so the sender compares it).
    std::shared_ptr<SpeakerSenderSession> speakerPort;
    // Finished once the run of this connection and its end are done.
    platform::AsyncStream<bool>::Continuation completion;
    std::optional<platform::AsyncStream<bool>> completed;
};

namespace {

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MicError& e) {
        return e.message();
    } catch (const AudioFailure& e) {
        return e.message;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

std::string hostDisplayName() {
    std::string name = MicSession::hostName();
    return name == "Mac" ? std::string() : name;
}

// Awaits `f(session)` run on the session's strand.
template <typename T, typename F>
asio::awaitable<T> onSessionStrand(std::shared_ptr<MicSession> session, F f) {
    auto body = [](std::shared_ptr<MicSession> s, F g) -> asio::awaitable<T> { co_return g(*s); };
    auto run = session->onStrand(body(session, std::move(f)));
    co_return co_await std::move(run);
}

template <typename F>
asio::awaitable<void> onSessionStrandVoid(std::shared_ptr<MicSession> session, F f) {
    auto body = [](std::shared_ptr<MicSession> s, F g) -> asio::awaitable<void> {
        g(*s);
        co_return;
    };
    auto run = session->onStrand(body(session, std::move(f)));
    co_await std::move(run);
}

} // namespace

std::string peerRouteName(std::string_view name) {
    // Cut at a character boundary: never inside a UTF-8 sequence or a character the user sees as one.
    return PeerName::prefix(name, 120);
}

namespace {

// Awaits work that runs on another thread without passing this coroutine's cancellation into it: a
// cancellation that crosses threads into an operation that is just finishing is not safe with the Asio in
// use. Such work is ended by its owner's own stop (the output's stop, the session's cancel) instead.
template <typename T>
asio::awaitable<T> shielded(asio::any_io_executor executor, asio::awaitable<T> work) {
    auto task = platform::Task<T>::start(executor, std::move(work));
    auto waiting = task.value();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(waiting);
    } else {
        co_return co_await std::move(waiting);
    }
}

std::string modeWord(AudioUseMode mode) {
    switch (mode.value()) {
    case AudioUseMode::microphone: return "麦克风";
    case AudioUseMode::speaker: return "扬声器";
    case AudioUseMode::duplex: return "无线音频";
    }
    return "无线音频";
}

} // namespace

namespace {

MacAudioRuntime::Dependencies::Speaker liveSpeaker(const asio::any_io_executor& speaker,
                                                   const asio::any_io_executor& main, platform::UserDefaults& defaults) {
    // The shared-mix trial switch picks both the route target and the capture.
    SharedSpeakerBridge::SenderConfiguration configuration = SharedSpeakerBridge::makeSenderConfiguration(defaults, speaker);
    MacAudioRuntime::Dependencies::Speaker parts;
    parts.route = SpeakerRouteClient::make(speaker, std::nullopt, configuration.route);
    MacSpeakerSender::CaptureFactory capture = configuration.route == SpeakerRouteTarget::standard
                                                   ? MacSpeakerSender::defaultCaptureFactory(speaker, defaults)
                                                   : std::move(configuration.captureFactory);
    parts.sender = MacSpeakerSender::make(makeSpeakerSenderRoute(parts.route), std::move(capture),
                                          MacSpeakerSender::Dependencies::live(speaker, main));
    return parts;
}

} // namespace

std::shared_ptr<MacAudioRuntime> MacAudioRuntime::create(Dependencies dependencies) {
    auto runtime = std::make_shared<MacAudioRuntime>(std::move(dependencies), Private{});
    // The output route an earlier run left switched is restored before the service loads anything. The run
    // lives on the sender's strand, so everything it holds ends with the runtime's speaker threads (a task on
    // the main executor holding the sender would outlive them when the runtime is dropped mid-run). Its failure
    // reaches the runtime through a weak handle and is dropped once the runtime is gone.
    std::weak_ptr<MacAudioRuntime> weak = runtime;
    auto sender = runtime->sender_;
    asio::any_io_executor main = runtime->main_;
    runtime->recoveryTask_ = platform::Task<void>::start(sender->executor(), [weak, sender, main]() -> asio::awaitable<void> {
        std::exception_ptr error;
        try {
            auto recovering = sender->recoverPreviousRoute();
            co_await std::move(recovering);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error || platform::isCancellation(error)) co_return;
        // Posted before the task ends, so the start that awaits the recovery sees the failure.
        asio::post(main, [weak, text = errorText(error)] {
            auto r = weak.lock();
            if (!r) return;
            r->state_.failure = AudioFailure(AudioFailure::Kind::recovery, "恢复上次输出失败，请重试恢复输出。");
            r->state_.audioPhase = AudioPhase::failed;
            r->publish();
            r->log("恢复上次输出：" + text);
        });
    });
    return runtime;
}

MacAudioRuntime::MacAudioRuntime(Dependencies dependencies, Private)
    : dependencies_(std::move(dependencies)), main_(dependencies_.main) {
    if (!dependencies_.trace) dependencies_.trace = [](const StateTraceRecord& r) { StateTraceLogger::record(r); };
    if (!dependencies_.driverInspector) dependencies_.driverInspector = std::make_shared<DriverInspector>();
    snapshots_ = std::make_unique<RuntimeSnapshots>(main_);
    // The output's strand runs on a thread of its own: its device calls block, the main executor never does.
    output_ = VirtualMicOutput::create(outputThread_.get_executor(), dependencies_.output);
    waveform_ = std::make_shared<AudioWaveformMonitor>();
    auto speaker = dependencies_.speaker ? dependencies_.speaker(speakerThreads_.get_executor(), main_)
                                         : liveSpeaker(speakerThreads_.get_executor(), main_,
                                                       dependencies_.speakerDefaults != nullptr
                                                           ? *dependencies_.speakerDefaults
                                                           : platform::UserDefaults::standard());
    sender_ = std::move(speaker.sender);
    route_ = std::move(speaker.route);
}

MacAudioRuntime::~MacAudioRuntime() {
    if (rootTask_) rootTask_->cancel();
    if (metricsTask_) metricsTask_->cancel();
    if (microphoneReadiness_) microphoneReadiness_->cancel();
    if (duplexDeadline_) duplexDeadline_->cancel();
    if (recoveryTask_) recoveryTask_->cancel();
    blocking_.join();
    sessionThreads_.stop();
    sessionThreads_.join();
    speakerThreads_.stop();
    speakerThreads_.join();
    sender_.reset();
    route_.reset();
    output_.reset();
    outputThread_.join();
}

void MacAudioRuntime::trace(const StateTraceRecord& record) const { dependencies_.trace(record); }

StateTraceContext MacAudioRuntime::commandContext(const std::optional<std::string>& connectionID) const {
    StateTraceContext context(state_.commandID, connectionID, std::nullopt);
    return context;
}

// MARK: State

void MacAudioRuntime::publish() {
    state_.stoppingAudio = stoppingAudio_.has_value();
    refreshAudioGate();
    snapshots_->publish(state_.snapshot(), true);
}

void MacAudioRuntime::log(std::string text) {
    if (state_.appendEvent(std::move(text))) publish();
}

void MacAudioRuntime::refreshAudioGate() {
    const MicSession* live = session_ && acceptsMedia(session_.get()) ? session_.get() : nullptr;
    audioGate_->set(live, epoch_);
}

AudioRuntimePort MacAudioRuntime::port() {
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    asio::any_io_executor main = main_;
    auto snapshots = [weak] {
        auto runtime = weak.lock();
        if (!runtime) return RuntimeSnapshotStream::finished();
        runtime->publish();
        return runtime->snapshots().stream(false);
    };
    auto onMain = [weak, main](AudioCommand command, std::optional<UUID> id) -> asio::awaitable<void> {
        auto body = [](std::weak_ptr<MacAudioRuntime> w, AudioCommand c, std::optional<UUID> i) -> asio::awaitable<void> {
            auto runtime = w.lock();
            if (!runtime) throw platform::CancellationError();
            auto executing = runtime->execute(std::move(c), i);
            co_await std::move(executing);
        };
        auto run = asio::co_spawn(main, body(weak, std::move(command), id), asio::use_awaitable);
        co_await std::move(run);
    };
    auto execute = [onMain](AudioCommand command) { return onMain(std::move(command), std::nullopt); };
    AudioRuntimePort::ExecuteOperation executeOperation = [onMain](AudioOperation operation) {
        return onMain(std::move(operation.command), operation.id);
    };
    AudioRuntimePort::Trace traceRecord = [weak](StateTraceRecord record) {
        if (auto runtime = weak.lock()) runtime->trace(record);
    };
    return AudioRuntimePort(snapshots, execute, true, executeOperation, traceRecord);
}

// MARK: Commands

asio::awaitable<void> MacAudioRuntime::execute(AudioCommand command, std::optional<UUID> operationID) {
    auto self = shared_from_this();
    if (operationID) state_.commandID = operationID;
    std::optional<std::string> connectionID;
    if (session_) connectionID = session_->traceID();
    trace(StateTraceRecord("platform.runtime", "execute." + command.traceName(), "requested", "executing",
                           StateTraceOutcome::begin, "", commandContext(connectionID), {}, StateTraceFrequency::control,
                           std::nullopt));
    switch (command.kind()) {
    case AudioCommand::Kind::prepare: {
        if (stoppingAudio_) {
            auto running = stoppingAudio_->value();
            co_await std::move(running);
        }
        start();
        break;
    }
    case AudioCommand::Kind::confirmPairing: {
        auto confirming = confirm();
        co_await std::move(confirming);
        break;
    }
    case AudioCommand::Kind::startAudio: {
        auto starting = startDuplex();
        co_await std::move(starting);
        break;
    }
    case AudioCommand::Kind::stopAudio: {
        auto stopping = stopAudioCommand();
        co_await std::move(stopping);
        break;
    }
    case AudioCommand::Kind::disconnect: {
        auto ending = disconnectCommand();
        co_await std::move(ending);
        break;
    }
    case AudioCommand::Kind::pauseService:
    case AudioCommand::Kind::shutdown: {
        log(command.kind() == AudioCommand::Kind::pauseService ? "操作：暂停服务" : "生命周期：退出并停止服务");
        auto stopping = stopService();
        co_await std::move(stopping);
        break;
    }
    default: break;
    }
}

asio::awaitable<void> MacAudioRuntime::startDuplex() {
    if (state_.connectionPhase != ConnectionPhase::ready || !state_.supportsDuplex ||
        state_.mode != AudioUseMode::duplex || state_.duplex.id() || state_.requestedDuplexID || !session_) {
        throw AudioFailure(AudioFailure::Kind::audio, "请先连接支持双向音频的移动设备。");
    }
    std::uint64_t random = 0;
    do {
        std::array<std::uint8_t, 8> bytes{};
        platform::SecureRandom::fill(bytes);
        random = 0;
        for (auto b : bytes) random = (random << 8) | b;
    } while (random == std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t id = random + 1;
    duplexStartedAt_ = dependencies_.continuousClock->now();
    state_.requestedDuplexID = id;
    state_.failure.reset();
    watchDuplex(id, Duration::seconds(45));
    publish();
    ControlMessage request;
    request.kind = ControlMessage::Kind::duplexRequest;
    request.session = id;
    auto session = session_;
    std::exception_ptr error;
    try {
        auto sending = session->send(request, 0);
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The request never reached the peer: it is withdrawn with the write's error.
        interruptDuplex(id, errorText(error));
        std::rethrow_exception(error);
    }
}

asio::awaitable<void> MacAudioRuntime::stopAudioCommand() {
    const auto attempt = connection_.id();
    const auto result = connectionEvent(ConnectionInput::stopAudio(), std::nullopt, std::nullopt);
    if (result.kind() == ConnectionInputResult::Kind::stopAudio) {
        auto unchanged = [&] { return connection_.id() == attempt && !connection_.isEnding(); };
        if (auto cleanup = recoveryMediaCleanup_) {
            auto waiting = cleanup->value();
            co_await std::move(waiting);
        }
        if (!unchanged()) co_return;
        auto stop = beginStopCurrentAudio(true, std::nullopt);
        if (auto session = session_) {
            auto stopping = session->stopLogicalAudio();
            co_await std::move(stopping);
        }
        if (!unchanged()) co_return;
        log("操作：停止音频，保留设备连接");
        std::exception_ptr error;
        try {
            auto waiting = stop.value();
            co_await std::move(waiting);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (admission_ && connection_.recovering()) {
                auto ending = endRecovery(admission_, true, std::nullopt);
                co_await std::move(ending);
            }
            std::rethrow_exception(error);
        }
        const auto phase = connection_.phase();
        if (connection_.id() == attempt && phase.kind() == ConnectionAttemptMachine::Phase::Kind::reconnecting &&
            phase.stage() == ConnectionAttemptMachine::RecoveryStage::restoringAudio) {
            completeConnectionRecovery(true);
        }
        co_return;
    }
    if (connection_.phase().kind() == ConnectionAttemptMachine::Phase::Kind::finished && state_.failure &&
        state_.failure->kind == AudioFailure::Kind::recovery) {
        auto stop = beginStopCurrentAudio(true, std::nullopt);
        auto waiting = stop.value();
        co_await std::move(waiting);
    }
}

asio::awaitable<void> MacAudioRuntime::disconnectCommand() {
    if (admission_ && connection_.recovering()) {
        auto ending = endRecovery(admission_, true, std::nullopt);
        co_await std::move(ending);
        co_return;
    }
    const auto attempt = connection_.id();
    auto session = session_;
    const auto result = connectionEvent(ConnectionInput::disconnect(), std::nullopt, std::nullopt);
    if (result.kind() != ConnectionInputResult::Kind::end) co_return;
    state_.connectionPhase = ConnectionPhase::releasing;
    publish();
    if (session) {
        auto ending = session->endLogicalSession();
        co_await std::move(ending);
    }
    if (connection_.id() != attempt) co_return;
    log("操作：断开设备连接");
    if (session && session == session_ && admission_) {
        markReleasing(session->traceID(), *admission_);
        auto cancelling = session->cancel();
        co_await std::move(cancelling);
    }
    if (connection_.id() != attempt) co_return;
    auto stop = beginStopCurrentAudio(true, std::nullopt);
    auto waiting = stop.value();
    co_await std::move(waiting);
}

// MARK: Service start and stop

void MacAudioRuntime::start() {
    if (rootTask_) return;
    if (state_.failure && state_.failure->kind != AudioFailure::Kind::recovery) state_.failure.reset();
    state_.connectionPhase = ConnectionPhase::discovering;
    publish();
    const UUID generation = UUID::random();
    serviceGeneration_ = generation;
    state_.listening = true;
    publish();
    state_.status = "正在启动接收服务";
    publish();
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    rootTask_ = platform::Task<void>::start(main_, [weak, generation]() -> asio::awaitable<void> {
        auto runtime = weak.lock();
        if (!runtime) co_return;
        auto running = runtime->rootTask(generation);
        co_await std::move(running);
    });
    metricsTask_ = platform::Task<void>::start(main_, [weak]() -> asio::awaitable<void> {
        auto runtime = weak.lock();
        if (!runtime) co_return;
        runtime.reset();
        auto body = [](std::weak_ptr<MacAudioRuntime> w) -> asio::awaitable<void> {
            for (;;) {
                auto r = w.lock();
                if (!r) co_return;
                auto tick = r->metricsTask();
                r.reset();
                co_await std::move(tick);
            }
        };
        auto loop = body(weak);
        co_await std::move(loop);
    });
}

asio::awaitable<void> MacAudioRuntime::rootTask(UUID generation) {
    std::exception_ptr failure;
    try {
        if (auto recovery = recoveryTask_) {
            auto waiting = recovery->value();
            co_await std::move(waiting);
            recoveryTask_.reset();
        }
        // The identity may be made now: that blocks, so it runs on a worker thread.
        SecureStore store = dependencies_.store;
        auto load = [store]() -> asio::awaitable<std::shared_ptr<const platform::TLSIdentity>> {
            co_return ServerTLSIdentity::load(store);
        };
        auto loading = shielded(blocking_.get_executor(), load());
        std::shared_ptr<const platform::TLSIdentity> identity = co_await std::move(loading);
        co_await platform::checkCancellation();

        const bool recoveryFailure = state_.failure && state_.failure->kind == AudioFailure::Kind::recovery;
        admission_ = std::make_shared<ConnectionAdmission>(!recoveryFailure);
        auto admission = admission_;
        {
            auto installing = installSpeakerCallbacks(generation);
            co_await std::move(installing);
        }
        std::string name = dependencies_.serviceName.value_or(hostDisplayName());
        if (name.empty()) name = "Jorvale Mac";
        std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
        auto onReady = [weak, generation](std::uint16_t port) {
            auto runtime = weak.lock();
            if (!runtime || runtime->serviceGeneration_ != generation) return;
            runtime->listenerPort_ = port;
            if (runtime->state_.connectionPhase != ConnectionPhase::discovering) return;
            runtime->state_.status = "正在等待附近设备";
            runtime->publish();
            runtime->log("Bonjour TLS/TCP 服务已就绪");
        };
        auto handler = [weak, admission, generation](std::shared_ptr<SessionTransport> transport) -> asio::awaitable<void> {
            auto runtime = weak.lock();
            if (!runtime) {
                transport->cancel();
                co_return;
            }
            auto accepting = runtime->accept(std::move(transport), admission, generation);
            co_await std::move(accepting);
        };
        auto listening = MicListener::run(name, identity, *admission, onReady, handler, dependencies_.listener);
        co_await std::move(listening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !platform::isCancellation(failure)) {
        // An identity fault says so; only the listener's own failures point at the network.
        std::string text = errorText(failure);
        state_.failure = AudioFailure(AudioFailure::Kind::connection, "无法开始连接，请检查本地网络权限后重试。");
        try {
            std::rethrow_exception(failure);
        } catch (const MicError&) {
            state_.failure = AudioFailure(AudioFailure::Kind::connection, "无法建立本机 TLS 身份：" + text);
        } catch (...) {
        }
        state_.connectionPhase = ConnectionPhase::failed;
        publish();
        state_.status = text;
        publish();
        log(text);
    }
    // Cleanup, on every way out.
    if (recoveryDeadlineTask_) {
        recoveryDeadlineTask_->cancel();
        recoveryDeadlineTask_.reset();
    }
    connection_.disconnect();
    if (auto cleanup = recoveryMediaCleanup_) {
        auto waiting = cleanup->value();
        co_await std::move(waiting);
        recoveryMediaCleanup_.reset();
    }
    {
        auto stopping = shielded(main_, sender_->stop("扬声器已停止", false, false));
        co_await std::move(stopping);
    }
    connection_.finish();
    sessionPeerKey_.reset();
    state_.listening = false;
    listenerPort_.reset();
    publish();
    admission_.reset();
    session_.reset();
    sessionCompletion_.reset();
    auto stopping = stopMicrophone();
    co_await std::move(stopping);
    if (state_.connectionPhase != ConnectionPhase::failed) {
        state_.connectionPhase = ConnectionPhase::idle;
        publish();
    }
    rootTask_.reset();
    if (metricsTask_) {
        metricsTask_->cancel();
        metricsTask_.reset();
    }
}

asio::awaitable<void> MacAudioRuntime::metricsTask() {
    auto sleeping = dependencies_.continuousClock->sleepFor(Duration::seconds(1));
    co_await std::move(sleeping);
    auto sampling = shielded(main_, output_->snapshot());
    const VirtualMicOutput::Snapshot counters = co_await std::move(sampling);
    packets_ = counters.packets;
    frames_ = counters.frames;
    maxReceiveGapMS_ = counters.maximumReceiveGapMS;
    const double gap = rate_ != 0 ? double(counters.longestGap) * 1000.0 / double(rate_) : 0.0;
    char gapText[32];
    std::snprintf(gapText, sizeof gapText, "%.1f", gap);
    std::optional<AudioContinuity> continuity;
    if (epoch_) continuity = AudioContinuity(*epoch_, rate_, counters.rendered, counters.original, counters.rebuffers);
    // The steady-state figure of a duplex counts from the first tick that saw it running.
    if (!uplinkBaseline_ && state_.duplex.phase() == AudioPhase::running) uplinkBaseline_ = continuity;
    std::string window;
    if (continuity && uplinkBaseline_) {
        if (const auto steady = continuity->window(*uplinkBaseline_)) {
            char fraction[32];
            std::snprintf(fraction, sizeof fraction, "%.2f", steady->originalFraction * 100.0);
            window = std::string(" · 稳态原始音频 ") + fraction + "%";
        }
    }
    state_.metrics = "上行原始帧 " + std::to_string(counters.original) + " · 重缓冲 " +
                     std::to_string(counters.rebuffers) + " · 最长缺口 " + gapText + " ms" + window;
    publish();
    if (epoch_) {
        // At most one line per 5 s and epoch, only while the continuity evidence is switched on.
        microphoneEvidence_.sample(ContinuityEvidence::Stream::microphonePlayed, *epoch_, counters.original, 0, 0,
                                   counters.missing, counters.late, counters.rebuffers, 0, 0, std::nullopt, 0);
        // The live session's per-epoch receive counters (they lock themselves and take only what they accept).
        if (session_) {
            DiagnosticAudioCounters::Values received;
            received.discarded = counters.missing + counters.late;
            received.rebuffers = counters.rebuffers;
            session_->diagnosticCounters().submit(*epoch_, received);
        }
    }
}

asio::awaitable<void> MacAudioRuntime::stopService() {
    auto self = shared_from_this();
    pausingService_ = true;
    if (admission_ && connection_.recovering()) {
        auto ending = endRecovery(admission_, true, std::nullopt);
        co_await std::move(ending);
    }
    connection_.disconnect();
    if (auto session = session_) {
        auto ending = session->endLogicalSession();
        co_await std::move(ending);
    }
    if (admission_ && !admission_->owner()) admission_->transition(AudioPeerAvailability::unavailable);
    auto stop = beginStopCurrentAudio(true, std::nullopt);
    auto root = rootTask_;
    if (root) root->cancel();
    if (auto session = session_) {
        auto cancelling = session->cancel();
        co_await std::move(cancelling);
    }
    if (root) {
        auto ending = root->value();
        try {
            co_await std::move(ending);
        } catch (...) {
        }
    }
    if (metricsTask_) {
        metricsTask_->cancel();
        metricsTask_.reset();
    }
    state_.pairingCode.reset();
    publish();
    state_.connectionPhase = ConnectionPhase::idle;
    publish();
    state_.status = "已停止";
    publish();
    std::exception_ptr error;
    try {
        auto waiting = stop.value();
        co_await std::move(waiting);
    } catch (...) {
        error = std::current_exception();
    }
    pausingService_ = false;
    if (error) std::rethrow_exception(error);
}

// MARK: Acceptance

asio::awaitable<void> MacAudioRuntime::accept(std::shared_ptr<SessionTransport> transport,
                                              std::shared_ptr<ConnectionAdmission> admission, UUID generation) {
    auto self = shared_from_this();
    std::shared_ptr<MicSession> session;
    try {
        MicSession::Configuration configuration;
        configuration.waveform = waveform_;
        configuration.switches = dependencies_.sessionSwitches;
        MicSession::Dependencies dependencies =
            dependencies_.sessionDependencies ? dependencies_.sessionDependencies(sessionThreads_.get_executor())
                                              : MicSession::Dependencies::live(sessionThreads_.get_executor());
        dependencies.mainExecutor = main_;
        dependencies.store = dependencies_.store;

        session = MicSession::create(std::move(configuration), std::move(dependencies));
    } catch (...) {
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
    auto [completed, completion] = platform::AsyncStream<bool>::make();
    wiring->completion = completion;
    wiring->completed.emplace(std::move(completed));

    std::exception_ptr error;
    try {
        auto installing = session->setHandlers(handlers(wiring));
        co_await std::move(installing);
        // The run ends through the session's own cancel (service stop, disconnect, recovery end).
        auto running = shielded(main_, session->run(transport, false, std::nullopt));
        co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    const std::string& traceID = wiring->traceID;
    if (error && admission->owner() == traceID) {
        bool linkReadiness = false;
        try {
            std::rethrow_exception(error);
        } catch (const LinkReadinessError&) {
            linkReadiness = true;
        } catch (...) {
        }
        auto reading = onSessionStrand<bool>(session, [](MicSession& s) { return s.endedByTransportLoss(); });
        const bool byLoss = co_await std::move(reading);
        if (admission->owner() == traceID) {
            if (connection_.recovering() && !byLoss && !linkReadiness) {
                connectionEvent(ConnectionInput::disconnect(), std::nullopt, std::nullopt);
            }
            log("连接结束：" + errorText(error));
        }
    }
    if (admission->owner() != traceID) {
        wiring->completion.finish();
        co_return;
    }
    {
        const auto phase = connection_.phase();
        using Stage = ConnectionAttemptMachine::RecoveryStage;
        if (phase.kind() == ConnectionAttemptMachine::Phase::Kind::reconnecting &&
            (phase.stage() == Stage::restoringAudio || phase.stage() == Stage::verifying)) {
            connection_.recoveryStage(Stage::releasing);
            suspendMediaForRecovery();
        }
    }
    if (connection_.recovering()) {
        if (auto cleanup = recoveryMediaCleanup_) {
            auto waiting = cleanup->value();
            co_await std::move(waiting);
        }
        if (connection_.recovering() && admission->owner() == traceID) {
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
        try {
            co_await std::move(waiting);
        } catch (...) {
        }
    }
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
        const bool available =
            !pausingService_ && (!state_.failure || state_.failure->kind != AudioFailure::Kind::recovery);
        admission->finish(traceID, available);
        state_.connectionPhase = ConnectionPhase::discovering;
        publish();
        state_.status = state_.failure && state_.failure->kind == AudioFailure::Kind::recovery
                            ? "请在 Mac 恢复音频"
                            : "连接已结束，等待手动连接";
        publish();
    }
    wiring->completion.finish();
}

void MacAudioRuntime::trackSession(const std::shared_ptr<MicSession>& session, const std::shared_ptr<Wiring>& wiring) {
    session_ = session;
    auto stream = std::make_shared<platform::AsyncStream<bool>>(std::move(*wiring->completed));
    wiring->completed.reset();
    sessionCompletion_ = platform::Task<void>::start(main_, [stream]() -> asio::awaitable<void> {
        for (;;) {
            auto next = stream->next();
            auto value = co_await std::move(next);
            if (!value) co_return;
        }
    });
}

ConnectionInputResult MacAudioRuntime::connectionEvent(const ConnectionInput& input,
                                                       const std::optional<ConnectionAttemptMachine::Transport>& transport,
                                                       const std::optional<std::string>& traceID) {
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
    const AdmissionDecision refusal{admission.status(), false, std::nullopt};
    auto session = wiring->session.lock();
    if (!session || serviceGeneration_ != wiring->generation || pausingService_) co_return refusal;
    if (request == AdmissionRequest::status) co_return admission.respond(AdmissionRequest::status, wiring->traceID);
    if (resume && resume->resuming) {
        // The session asks only after the peer's signature over this channel verified with the key it
        // claims; the resume is then taken only by the peer that paired the logical session, byte for byte.
        AdmissionDecision resumeRefusal = refusal;
        resumeRefusal.status.availability = AudioPeerAvailability::unavailable;
        const bool phaseAllows = connection_.recovering() || connection_.phase() == ConnectionAttemptMachine::Phase::ready();
        if (connection_.id() != resume->id || !resume->isFromPeer(sessionPeerKey_) || !phaseAllows) {
            co_return resumeRefusal;
        }
        const auto oldOwner = admission.owner();
        if (!oldOwner) co_return refusal;
        if (session_ && sessionCompletion_) {
            if (connection_.phase() == ConnectionAttemptMachine::Phase::ready()) {
                if (auto transport = connection_.transport()) beginConnectionRecovery(*transport, session_->traceID());
            }
            if (connection_.phase() ==
                ConnectionAttemptMachine::Phase::reconnecting(ConnectionAttemptMachine::RecoveryStage::releasing)) {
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
        if (co_await platform::isCancelled() || serviceGeneration_ != wiring->generation || pausingService_ ||
            connection_.id() != resume->id || admission.owner() != oldOwner || session_ ||
            connection_.phase() !=
                ConnectionAttemptMachine::Phase::reconnecting(ConnectionAttemptMachine::RecoveryStage::waiting) ||
            !connection_.deadline() || !(dependencies_.recoveryClock.now() < *connection_.deadline())) {
            co_return fresh;
        }
        AdmissionDecision decision = admission.transfer(*oldOwner, wiring->traceID);
        if (!decision.accepted) co_return decision;
        const bool resumeAudio = resume->audio && resume->audio == connection_.audioToResume();
        if (!resumeAudio) connection_.stopAudio();
        decision.resumeAudioAllowed = resumeAudio;
        connection_.recoveryStage(ConnectionAttemptMachine::RecoveryStage::dialing);
        wiring->admittedTransport = connection_.transport();
        connection_.recoveryStage(ConnectionAttemptMachine::RecoveryStage::verifying);
        trackSession(session, wiring);
        co_return decision;
    }
    AdmissionDecision decision = admission.respond(AdmissionRequest::join, wiring->traceID);
    if (!decision.accepted) co_return decision;
    connection_.begin(resume ? resume->id : UUID::random());
    wiring->admittedTransport = connection_.transport();
    if (resume) {
        sessionPeerKey_ = resume->peerKey;
    } else {
        sessionPeerKey_.reset();
    }
    trackSession(session, wiring);
    peerGeneration_ = UUID::random();
    state_.connectionPhase = ConnectionPhase::connecting;
    publish();
    co_return decision;
}

bool MacAudioRuntime::acceptsTransport(const ConnectionAttemptMachine::Transport& transport, const std::string& event,
                                       const std::string& traceID) {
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
    if (session_.get() != session || session == nullptr || connection_.isEnding()) return false;
    if (state_.connectionPhase == ConnectionPhase::connecting || state_.connectionPhase == ConnectionPhase::ready) {
        return true;
    }
    const auto phase = connection_.phase();
    return phase.kind() == ConnectionAttemptMachine::Phase::Kind::reconnecting &&
           (phase.stage() == ConnectionAttemptMachine::RecoveryStage::restoringAudio ||
            phase.stage() == ConnectionAttemptMachine::RecoveryStage::verifying) &&
           connection_.audioToResume().has_value();
}

void MacAudioRuntime::markReleasing(const std::string& traceID, ConnectionAdmission& admission) {
    if (admission.owner() == traceID) admission.transition(AudioPeerAvailability::releasing);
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
    if (recoveryDeadlineTask_) {
        recoveryDeadlineTask_->cancel();
        recoveryDeadlineTask_.reset();
    }
    recoveryMediaCleanup_.reset();
    state_.connectionPhase = ConnectionPhase::ready;
    publish();
    if (state_.audioPhase == AudioPhase::running || state_.duplex.phase() == AudioPhase::running) return;
    state_.status = "已连接，可以开启无线音频";
    publish();
}

asio::awaitable<void> MacAudioRuntime::confirm() {
    auto session = session_;
    if (!session) co_return;
    const UUID generation = peerGeneration_;
    auto confirming = session->confirm();
    co_await std::move(confirming);
    co_await platform::checkCancellation();
    if (peerGeneration_ != generation) co_return;
    if (state_.connectionPhase != ConnectionPhase::ready) {
        state_.connectionPhase = ConnectionPhase::waitingForPeer;
        publish();
    }
}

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
        if (!runtime || !w || !w->admittedTransport) return {};
        if (!runtime->acceptsTransport(*w->admittedTransport, event, w->traceID)) return {};
        return {runtime, w};
    };

    h.admitSession = [weak, weakWiring](AdmissionRequest request,
                                        std::optional<ResumeAdmission> resume) -> asio::awaitable<AdmissionDecision> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        if (!runtime || !w) co_return AdmissionDecision{PeerAdmission{}, false, std::nullopt};
        auto admitting = runtime->admit(w, request, std::move(resume));
        co_return co_await std::move(admitting);
    };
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
        if (!runtime || !w) throw platform::CancellationError();
        auto stopping = runtime->verifiedAudioStop(w);
        co_await std::move(stopping);
    };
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
        if (!runtime || !w || w->admission->owner() != w->traceID) return;
        if (w->admittedTransport && runtime->connection_.owns(*w->admittedTransport)) {
            runtime->connectionEvent(ConnectionInput::transportClosed(), w->admittedTransport, w->traceID);
        }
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
        if (!runtime || !session || !runtime->acceptsMedia(session.get())) return;
        runtime->receiveDuplex(message, session);
    };
    h.onSpeakerControl = [weak, weakWiring, main = main_](ControlMessage message) -> asio::awaitable<void> {
        auto runtime = weak.lock();
        auto w = weakWiring.lock();
        if (!runtime || !w) co_return;
        // The checks read main-thread state; the sender takes the message on its own strand.
        auto controlling = shielded(main, runtime->speakerControl(w, std::move(message)));
        runtime.reset();
        co_await std::move(controlling);
    };
    h.onSpeakerExpired = [sender = sender_](SpeakerExpiry expiry) -> asio::awaitable<void> {
        auto booking = sender->expired(expiry);
        co_await std::move(booking);
    };
    h.onSpeakerDatagramSubmitted = [sender = sender_](std::uint64_t epoch, std::uint64_t through) -> asio::awaitable<void> {
        auto recording = sender->datagramSubmitted(epoch, through);
        co_await std::move(recording);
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
        if (auto duplexID = runtime->state_.duplex.id()) {
            runtime->interruptDuplex(*duplexID, "移动设备已结束麦克风链路");
            co_return;
        }
        auto stopping = runtime->stopMicrophone();
        co_await std::move(stopping);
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
        runtime->state_.failure = AudioFailure(AudioFailure::Kind::audio, reason);
        runtime->state_.status = reason;
        runtime->publish();
        runtime->state_.audioPhase = AudioPhase::failed;
        runtime->publish();
    };
    return h;
}

asio::awaitable<void> MacAudioRuntime::verifiedAudioStop(std::shared_ptr<Wiring> wiring) {
    if (!wiring->admittedTransport) throw platform::CancellationError();
    if (!acceptsTransport(*wiring->admittedTransport, "peer.audioStopped", wiring->traceID)) {
        throw platform::CancellationError();
    }
    const auto result = connectionEvent(ConnectionInput::stopAudio(), wiring->admittedTransport, std::nullopt);
    if (result.kind() != ConnectionInputResult::Kind::stopAudio) throw platform::CancellationError();
    std::exception_ptr error;
    try {
        auto stop = beginStopCurrentAudio(true, std::nullopt);
        auto waiting = stop.value();
        co_await std::move(waiting);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        if (acceptsTransport(*wiring->admittedTransport, "peer.audioStopped", wiring->traceID)) {
            completeConnectionRecovery(true);
        }
        co_return;
    }
    if (connection_.owns(*wiring->admittedTransport) && connection_.recovering()) {
        auto ending = endRecovery(wiring->admission, true, std::nullopt);
        co_await std::move(ending);
    }
    std::rethrow_exception(error);
}

asio::awaitable<void> MacAudioRuntime::onReady(std::shared_ptr<Wiring> wiring) {
    auto session = wiring->session.lock();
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
    if (connection_.recovering() && !connection_.audioToResume()) {
        std::exception_ptr stopError;
        try {
            auto stop = beginStopCurrentAudio(true, std::nullopt);
            auto waiting = stop.value();
            co_await std::move(waiting);
        } catch (...) {
            stopError = std::current_exception();
        }
        if (stopError) {
            auto ending = endRecovery(wiring->admission, true, std::nullopt);
            co_await std::move(ending);
            co_return;
        }
        if (session_ != session || !acceptsTransport(*wiring->admittedTransport, "transport.verified", wiring->traceID) ||
            !connection_.recovering()) {
            co_return;
        }
    }
    const auto result =
        connectionEvent(ConnectionInput::verified(facts.path, true), wiring->admittedTransport, wiring->traceID);
    if (result.kind() != ConnectionInputResult::Kind::ready &&
        result.kind() != ConnectionInputResult::Kind::restoreAudio) {
        co_return;
    }
    if (wiring->admission->owner() == wiring->traceID &&
        wiring->admission->status().availability == AudioPeerAvailability::connecting) {
        wiring->admission->transition(AudioPeerAvailability::occupied);
    }
    state_.peerFormFactor = facts.formFactor;
    state_.supportsDuplex = facts.supportsDuplex;
    state_.pairingCode.reset();
    publish();
    if (result.kind() == ConnectionInputResult::Kind::ready) {
        commitReadyConnection();
    } else {
        state_.status = "已重新连接，正在恢复无线音频";
        publish();
    }
    publish();
}

// MARK: Microphone playout

asio::awaitable<void> MacAudioRuntime::beginFormat(std::uint32_t rate, std::uint64_t epoch) {
    auto self = shared_from_this();
    const auto duplexID = state_.duplex.id();
    if (duplexID && state_.duplex.phase() != AudioPhase::preparing) throw platform::CancellationError();
    {
        auto stopping = stopMicrophone();
        co_await std::move(stopping);
    }
    const UUID generation = UUID::random();
    formatGeneration_ = generation;
    if (duplexID && (state_.duplex.id() != duplexID || state_.duplex.phase() != AudioPhase::preparing)) {
        throw platform::CancellationError();
    }
    state_.failure.reset();
    if (!duplexID) state_.mode = AudioUseMode::microphone;
    state_.audioPhase = AudioPhase::preparing;
    publish();
    packets_ = 0;
    frames_ = 0;
    maxReceiveGapMS_ = 0;
    auto inspector = dependencies_.driverInspector;
    auto output = output_;
    formatTask_ = platform::Task<void>::start(main_, [inspector, output, rate, epoch]() -> asio::awaitable<void> {
        auto checking = inspector->requireReady(AudioDriverKind::microphone);
        co_await std::move(checking);
        auto starting = shielded(output->executor(), output->start(rate, epoch));
        co_await std::move(starting);
    });
    std::exception_ptr error;
    try {
        auto waiting = formatTask_->value();
        co_await std::move(waiting);
        co_await platform::checkCancellation();
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        if (formatGeneration_ != generation) throw platform::CancellationError();
        epoch_ = epoch;
        rate_ = rate;
        state_.audioPhase = AudioPhase::running;
        publish();
        state_.status = "正在接收 " + std::to_string(rate) + " Hz / ALAC S24 / 单声道";
        publish();
        log(state_.status);
        formatTask_.reset();
        if (!duplexID) completeConnectionRecovery(false);
        if (auto session = session_) {
            std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
            microphoneReadiness_ = platform::Task<void>::start(
                main_, [weak, epoch, duplexID, session, generation]() -> asio::awaitable<void> {
                    auto runtime = weak.lock();
                    if (!runtime) co_return;
                    auto watching = runtime->watchMicrophone(epoch, duplexID, session, generation);
                    runtime.reset();
                    co_await std::move(watching);
                });
        }
        co_return;
    }
    if (formatGeneration_ == generation) {
        formatTask_.reset();
        state_.failure = AudioFailure(AudioFailure::Kind::audio, "无法使用虚拟麦克风，请检查驱动是否已安装。");
        state_.audioPhase = AudioPhase::failed;
        publish();
        state_.status = errorText(error);
        publish();
        auto stopping = output_->stop();
        co_await std::move(stopping);
        log(state_.status);
    }
    std::rethrow_exception(error);
}

asio::awaitable<void> MacAudioRuntime::watchMicrophone(std::uint64_t epoch, std::optional<std::uint64_t> duplexID,
                                                       std::shared_ptr<MicSession> session, UUID generation) {
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    auto output = output_;
    const asio::any_io_executor main = main_;
    platform::Clock& clock = *dependencies_.continuousClock;
    const Instant started = clock.now();
    MicrophonePlayoutHealth health;
    bool rendered = false;
    bool previous = false;
    const StateTraceContext context(std::nullopt, session->traceID(), epoch);
    auto record = [&](const char* from, const char* to, StateTraceOutcome outcome, std::string reason,
                      const char* event = "restartIO") {
        if (auto runtime = weak.lock()) {
            runtime->trace(StateTraceRecord("mac.microphone", event, from, to, outcome, std::move(reason), context, {},
                                            StateTraceFrequency::control, std::nullopt));
        }
    };
    auto current = [&]() -> bool {
        auto runtime = weak.lock();
        return runtime && runtime->formatGeneration_ == generation && runtime->session_ == session &&
               runtime->state_.duplex.id() == duplexID && runtime->state_.duplex.phase() != AudioPhase::stopping;
    };
    std::exception_ptr failure;
    try {
        for (;;) {
            if (co_await platform::isCancelled()) co_return;
            auto reading = shielded(main, output->progress(epoch));
            const std::optional<VirtualMicOutput::Progress> progress = co_await std::move(reading);
            if (!progress || !current() || co_await platform::isCancelled()) co_return;
            if (previous) {
                rendered = true;
            } else if (progress->original > 0 && duplexID) {
                ControlMessage ready;
                ready.kind = ControlMessage::Kind::duplexMicrophoneReady;
                ready.session = *duplexID;
                auto sending = shielded(main, session->send(ready, 0));
                co_await std::move(sending);
                if (co_await platform::isCancelled() || !current()) co_return;
                if (auto runtime = weak.lock()) runtime->markDuplexReady(DuplexSessionMachine::Leg::microphone, *duplexID);
                rendered = true;
            } else {
                rendered = progress->original > 0;
            }
            const auto verdict = health.observe(progress->received, progress->rendered, progress->original,
                                                progress->configurationChanged, clock.now() - started);
            bool retrying = false;
            switch (verdict.kind()) {
            case MicrophonePlayoutHealth::Action::Kind::none: break;
            case MicrophonePlayoutHealth::Action::Kind::restartOutput: {
                const auto reason = *verdict.reason();
                record("attached", "reconfiguring", StateTraceOutcome::begin,
                       reason == MicrophonePlayoutHealth::RestartReason::hardwareChanged ? "hardwareChanged"
                                                                                         : "localPlayoutStalled");
                std::exception_ptr restartError;
                try {
                    auto restarting = shielded(main, output->restartIO(epoch));
                    co_await std::move(restarting);
                } catch (...) {
                    restartError = std::current_exception();
                }
                if (!restartError) {
                    if (co_await platform::isCancelled() || !current()) co_return;
                    record("reconfiguring", "attached", StateTraceOutcome::end, "");
                } else if (platform::isCancellation(restartError)) {
                    co_return;
                } else {
                    record("reconfiguring", "retrying", StateTraceOutcome::failed, "ioProcRestartFailed");
                    auto pausing = clock.sleepFor(Duration::milliseconds(100));
                    co_await std::move(pausing);
                    retrying = true;
                }
                break;
            }
            case MicrophonePlayoutHealth::Action::Kind::outputStalled:
                throw MicError("Mac 虚拟麦克风恢复失败，请重新开启音频。");
            case MicrophonePlayoutHealth::Action::Kind::inputStalled:
                throw MicError("麦克风持续没有收到音频，请重新开启。");
            }
            if (!retrying) {
                const Duration pause =
                    rendered || !duplexID ? Duration::milliseconds(100) : Duration::milliseconds(10);
                auto sleeping = clock.sleepFor(pause);
                co_await std::move(sleeping);
            }
            if (co_await platform::isCancelled()) co_return;
            previous = rendered;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (platform::isCancellation(failure)) co_return;
    auto runtime = weak.lock();
    if (!runtime || !current() || runtime->stoppingAudio_ || runtime->connection_.recovering()) co_return;
    if (co_await platform::isCancelled()) co_return;
    record("attached", "stopping", StateTraceOutcome::failed, "microphoneUnavailable", "watch.failed");
    runtime->beginStopCurrentAudio(true, AudioFailure(AudioFailure::Kind::audio, errorText(failure)));
}

asio::awaitable<void> MacAudioRuntime::stopMicrophone() {
    auto self = shared_from_this();
    auto watch = std::move(microphoneReadiness_);
    microphoneReadiness_.reset();
    if (watch) watch->cancel();
    formatGeneration_ = UUID::random();
    auto format = std::move(formatTask_);
    formatTask_.reset();
    if (format) {
        format->cancel();
        // The output's stop wins over its start in progress, which then ends at once.
        auto superseding = platform::Task<void>::start(main_, output_->stop());
        auto ending = format->value();
        try {
            co_await std::move(ending);
        } catch (...) {
        }
        auto superseded = superseding.value();
        try {
            co_await std::move(superseded);
        } catch (...) {
        }
    }
    if (watch) {
        auto ending = watch->value();
        try {
            co_await std::move(ending);
        } catch (...) {
        }
    }
    auto stopping = output_->stop();
    co_await std::move(stopping);
    epoch_.reset();
    state_.audioPhase = AudioPhase::idle;
    publish();
}

// MARK: Connection recovery

bool MacAudioRuntime::beginConnectionRecovery(const ConnectionAttemptMachine::Transport& source,
                                              const std::string& traceID) {
    if (!admission_ || !admission_->owner() || !sessionPeerKey_ || pausingService_) return false;
    const std::optional<std::string> owner = admission_->owner();
    std::optional<AudioUseMode> audio;
    if (!stoppingAudio_ && (state_.audioPhase == AudioPhase::running || state_.duplex.phase() == AudioPhase::running ||
                            state_.speakerActive || epoch_)) {
        audio = state_.mode;
    }
    const auto result = connectionEvent(ConnectionInput::transportLost(audio), source, traceID);
    if (result.kind() != ConnectionInputResult::Kind::recover &&
        result.kind() != ConnectionInputResult::Kind::retireTransport) {
        return false;
    }
    state_.connectionPhase = ConnectionPhase::reconnecting;
    publish();
    state_.status = "正在重新连接";
    publish();
    if (admission_->owner() == owner) admission_->transition(AudioPeerAvailability::releasing);
    publish();
    suspendMediaForRecovery();
    if (result.kind() == ConnectionInputResult::Kind::recover) {
        if (auto deadline = connection_.deadline()) {
            std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
            auto admission = admission_;
            const Instant watched = *deadline;
            recoveryDeadlineTask_ = platform::Task<void>::start(main_, [weak, admission, watched]() -> asio::awaitable<void> {
                auto runtime = weak.lock();
                if (!runtime) co_return;
                auto watching = runtime->watchRecoveryDeadline(admission, watched);
                runtime.reset();
                co_await std::move(watching);
            });
        }
    }
    return true;
}

void MacAudioRuntime::suspendMediaForRecovery() {
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    if (stoppingAudio_) {
        auto stop = *stoppingAudio_;
        recoveryMediaCleanup_ = platform::Task<void>::start(main_, [stop]() -> asio::awaitable<void> {
            auto waiting = stop.value();
            try {
                co_await std::move(waiting);
            } catch (...) {
            }
        });
        return;
    }
    peerGeneration_ = UUID::random();
    const auto duplexID = state_.duplex.id();
    if (duplexID) state_.duplex.stop(*duplexID);
    state_.requestedDuplexID.reset();
    cancelDuplexDeadline();
    recoveryMediaCleanup_ = platform::Task<void>::start(main_, [weak, duplexID]() -> asio::awaitable<void> {
        auto runtime = weak.lock();
        if (!runtime) co_return;
        auto stopping = runtime->stopMicrophone();
        co_await std::move(stopping);
        // The sender stops sending but keeps the Mac's output on the virtual speaker for the peer's return.
        auto pausing = shielded(runtime->main_, runtime->sender_->pauseForReconnect());
        co_await std::move(pausing);
        if (duplexID) runtime->state_.duplex.finish(*duplexID, false);
        runtime->state_.audioPhase = AudioPhase::idle;
        runtime->publish();
    });
}

asio::awaitable<void> MacAudioRuntime::watchRecoveryDeadline(std::shared_ptr<ConnectionAdmission> admission,
                                                             Instant deadline) {
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    const ConnectionRecoveryClock clock = dependencies_.recoveryClock;
    for (;;) {
        if (co_await platform::isCancelled()) co_return;
        const Instant step = std::min(clock.now() + Duration::milliseconds(100), deadline);
        try {
            auto sleeping = clock.sleepUntil(step);
            co_await std::move(sleeping);
        } catch (...) {
            co_return;
        }
        std::optional<std::string> outputLost;
        if (auto runtime = weak.lock()) {
            auto checking = runtime->speakerOutputLost();
            runtime.reset();
            outputLost = co_await std::move(checking);
        }
        const bool cancelled = co_await platform::isCancelled();
        if (cancelled) co_return;
        auto runtime = weak.lock();
        if (!runtime || runtime->connection_.deadline() != deadline) co_return;
        const bool expired = clock.now() >= deadline;
        if (expired || outputLost) {
            // A lost output ends the recovery at once, as a disconnect.
            auto ending = runtime->endRecovery(admission, false, expired ? std::optional<Instant>(deadline) : std::nullopt);
            co_await std::move(ending);
            co_return;
        }
    }
}

asio::awaitable<void> MacAudioRuntime::endRecovery(std::shared_ptr<ConnectionAdmission> admission, bool notify,
                                                   std::optional<Instant> deadline) {
    auto self = shared_from_this();
    const auto attempt = connection_.id();
    auto session = session_;
    const auto owner = admission->owner();
    if (!connection_.recovering()) co_return;
    const auto result = deadline ? connectionEvent(ConnectionInput::recoveryExpired(*deadline), std::nullopt, std::nullopt)
                                 : connectionEvent(ConnectionInput::disconnect(), std::nullopt, std::nullopt);
    if (result.kind() != ConnectionInputResult::Kind::end) co_return;
    state_.connectionPhase = ConnectionPhase::releasing;
    publish();
    if (session) {
        if (notify) {
            auto ending = session->endLogicalSession();
            co_await std::move(ending);
        }
        auto cancelling = session->cancel();
        co_await std::move(cancelling);
    }
    if (auto cleanup = recoveryMediaCleanup_) {
        auto waiting = cleanup->value();
        co_await std::move(waiting);
    }
    if (connection_.id() != attempt || admission->owner() != owner) co_return;
    {
        auto stop = beginStopCurrentAudio(true, std::nullopt);
        auto waiting = stop.value();
        try {
            co_await std::move(waiting);
        } catch (...) {
        }
    }
    if ((session_ && session_ != session) || connection_.id() != attempt || !owner || admission->owner() != owner) {
        co_return;
    }
    if (recoveryDeadlineTask_) {
        recoveryDeadlineTask_->cancel();
        recoveryDeadlineTask_.reset();
    }
    recoveryMediaCleanup_.reset();
    state_.peerName.clear();
    connection_.finish();
    sessionPeerKey_.reset();
    const bool available = !pausingService_ && (!state_.failure || state_.failure->kind != AudioFailure::Kind::recovery);
    admission->finish(*owner, available);
    state_.connectionPhase = ConnectionPhase::discovering;
    publish();
    state_.status = state_.failure ? state_.failure->message : "连接已结束，等待手动连接";
    publish();
}

void MacAudioRuntime::completeConnectionRecovery(bool afterStop) {
    const auto phase = connection_.phase();
    if (phase.kind() != ConnectionAttemptMachine::Phase::Kind::reconnecting ||
        phase.stage() != ConnectionAttemptMachine::RecoveryStage::restoringAudio) {
        return;
    }
    const auto transport = connection_.transport();
    if (!transport) return;
    if (afterStop || (connection_.audioToResume() && !stoppingAudio_)) {
        const auto result = connectionEvent(ConnectionInput::mediaRestored(connection_.path()), transport, std::nullopt);
        if (result.kind() == ConnectionInputResult::Kind::ready) commitReadyConnection();
    }
}

// MARK: Duplex speaker control

void MacAudioRuntime::receiveDuplex(const ControlMessage& message, const std::shared_ptr<MicSession>& session) {
    using Kind = ControlMessage::Kind;
    if (message.kind == Kind::duplexRoute && message.name && message.routeUsesHeadphones) {
        state_.remoteRoute = TevraAudioRoute(peerRouteName(*message.name), *message.routeUsesHeadphones);
        publish();
        return;
    }
    if (!message.session) return;
    const std::uint64_t id = *message.session;
    if (message.kind == Kind::duplexStop) {
        if (state_.duplex.id() != id && state_.requestedDuplexID != id) return;
        std::optional<AudioFailure> failure;
        if (message.audioFailed == true) {
            failure = AudioFailure(AudioFailure::Kind::audio, message.reason.value_or("无线音频已中断"));
        }
        // The peer already knows: no notice goes back.
        beginStopCurrentAudio(false, std::move(failure));
        return;
    }
    if (message.kind != Kind::duplexStart) return;
    const bool accepted = !stoppingAudio_ && cancelledDuplexRequest_ != id && id != 0 && !state_.duplex.id();
    if (accepted && state_.duplex.begin(id)) {
        if (state_.requestedDuplexID != id) duplexStartedAt_ = dependencies_.continuousClock->now();
        state_.requestedDuplexID.reset();
        state_.mode = AudioUseMode::duplex;
        state_.failure.reset();
        lastDuplexID_ = id;
        uplinkBaseline_.reset();
        watchDuplex(id, Duration::seconds(12));
        publish();
        return;
    }
    // Declined: the peer is told through the session that asked.
    ControlMessage decline;
    decline.kind = Kind::duplexStop;
    decline.session = id;
    decline.reason = "Mac 已取消本次开启";
    // On the session's strand: the task holds the session, so it must end with the session threads.
    platform::Task<void>::start(session->executor(), [session, decline]() -> asio::awaitable<void> {
        try {
            auto sending = session->send(decline, 0);
            co_await std::move(sending);
        } catch (...) {
        }
    });
}

void MacAudioRuntime::cancelDuplexDeadline() {
    if (duplexDeadline_) {
        duplexDeadline_->cancel();
        duplexDeadline_.reset();
    }
}

void MacAudioRuntime::watchDuplex(std::uint64_t id, Duration timeout) {
    cancelDuplexDeadline();
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    platform::Clock* clock = dependencies_.continuousClock;
    duplexDeadline_ = platform::Task<void>::start(main_, [weak, id, timeout, clock]() -> asio::awaitable<void> {
        try {
            auto sleeping = clock->sleepFor(timeout);
            co_await std::move(sleeping);
        } catch (...) {
            co_return;
        }
        const bool cancelled = co_await platform::isCancelled();
        if (cancelled) co_return;
        if (auto runtime = weak.lock()) runtime->interruptDuplex(id, "等待双向音频就绪超时");
    });
}

void MacAudioRuntime::markDuplexReady(DuplexSessionMachine::Leg leg, std::uint64_t id) {
    std::optional<Duration> elapsed;
    if (duplexStartedAt_) elapsed = dependencies_.continuousClock->now() - *duplexStartedAt_;
    const bool bothReady = state_.duplex.markReady(leg, id, elapsed);
    publish();
    if (!bothReady) return;
    completeConnectionRecovery(false);
    cancelDuplexDeadline();
    log("双向无线音频已就绪");
}

void MacAudioRuntime::interruptDuplex(std::uint64_t id, const std::string& reason) {
    if (state_.duplex.id() != id && state_.requestedDuplexID != id) return;
    if (state_.duplex.phase() == AudioPhase::stopping) return;
    beginStopCurrentAudio(true, AudioFailure(AudioFailure::Kind::audio, reason));
}

void MacAudioRuntime::sampleSpeakerSignal(const SpeakerMetrics& metrics) {
    if (!state_.speakerActive || state_.connectionPhase != ConnectionPhase::ready || stoppingAudio_) return;
    std::uint64_t epoch = 0;
    const char* first = metrics.epoch.data();
    const char* last = first + metrics.epoch.size();
    const auto parsed = std::from_chars(first, last, epoch);
    if (metrics.epoch.empty() || parsed.ec != std::errc() || parsed.ptr != last) return;
    const Instant now = dependencies_.continuousClock->now();
    auto& health = state_.speakerPlaybackHealth;
    const bool fresh = !health || health->epoch() != epoch;
    if (fresh) health.emplace(epoch, now, 0);
    const bool signal = waveform_->hasSpeakerSignal(epoch);
    health->sample(now, 0, false, signal);
    const char* from = fresh || !speakerSignalDetected_ ? "unknown" : (*speakerSignalDetected_ ? "present" : "silent");
    const char* to = signal ? "present" : "silent";
    if (!fresh && speakerSignalDetected_ == signal) return;
    std::optional<std::string> connectionID;
    if (session_) connectionID = session_->traceID();
    trace(StateTraceRecord("mac.speakerHealth", "source.signal", from, to, StateTraceOutcome::transition, "",
                           StateTraceContext(std::nullopt, connectionID, epoch),
                           StateTraceFields{{"sentFrames", std::to_string(metrics.frames)}},
                           StateTraceFrequency::control, std::nullopt));
    speakerSignalDetected_ = signal;
}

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
        const std::string progress = metrics.receivedFrames
                                         ? "已接收 " + std::to_string(*metrics.receivedFrames) + " 帧"
                                         : "播放游标 " + std::to_string(metrics.playedFrames);
        runtime->state_.speakerMetrics = "发送 " + std::to_string(metrics.packets) + " 包 · " + progress + " · 待确认 " +
                                         std::to_string(metrics.outstandingFrames.value_or(0)) + " 帧";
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
    state_.mode = AudioUseMode::speaker;
    switch (phase.kind) {
    case Kind::failed:
        state_.failure = AudioFailure(AudioFailure::Kind::audio, phase.text);
        state_.audioPhase = AudioPhase::failed;
        break;
    case Kind::recoveryRequired:
        state_.failure = AudioFailure(AudioFailure::Kind::recovery, phase.text);
        state_.audioPhase = AudioPhase::failed;
        break;
    case Kind::preparing:
        state_.failure.reset();
        state_.audioPhase = AudioPhase::preparing;
        break;
    case Kind::running:
        state_.failure.reset();
        state_.audioPhase = AudioPhase::running;
        publish();
        completeConnectionRecovery(false);
        return;
    case Kind::stopped: state_.audioPhase = AudioPhase::idle; break;
    }
    publish();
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

// MARK: Stopping current audio

platform::Task<void> MacAudioRuntime::beginStopCurrentAudio(bool notifyDuplex, std::optional<AudioFailure> endFailure) {
    if (stoppingAudio_) return *stoppingAudio_;
    std::optional<std::uint64_t> duplexID = state_.duplex.id();
    if (!duplexID) duplexID = state_.requestedDuplexID;
    const std::optional<std::uint64_t> epoch = epoch_;
    if (state_.requestedDuplexID) cancelledDuplexRequest_ = state_.requestedDuplexID;
    state_.requestedDuplexID.reset();
    cancelDuplexDeadline();
    if (duplexID) state_.duplex.stop(*duplexID);
    auto session = session_;
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    stoppingAudio_ = platform::Task<void>::start(
        main_, [weak, notifyDuplex, endFailure, duplexID, epoch, session]() -> asio::awaitable<void> {
            auto runtime = weak.lock();
            if (!runtime) co_return;
            auto stopping = runtime->stopCurrentAudio(notifyDuplex, endFailure, duplexID, epoch, session);
            co_await std::move(stopping);
        });
    publish();
    return *stoppingAudio_;
}

asio::awaitable<void> MacAudioRuntime::stopCurrentAudio(bool notifyDuplex, std::optional<AudioFailure> endFailure,
                                                        std::optional<std::uint64_t> duplexID,
                                                        std::optional<std::uint64_t> epoch,
                                                        std::shared_ptr<MicSession> session) {
    state_.audioPhase = AudioPhase::stopping;
    publish();
    std::optional<platform::Task<void>> speakerTeardown;
    if (session) {
        // The sender's teardown begins at once; it is awaited with the stop below.
        const bool notifySpeaker = state_.connectionPhase == ConnectionPhase::ready;
        auto reading = shielded(main_, sender_->snapshot());
        const MacSpeakerSender::Snapshot sender = co_await std::move(reading);
        // Only a sender streaming for this same session; another session's stream is that session's to end.
        if (sender.hasSession && sender.sessionIdentity == session.get()) {
            auto beginning = shielded(main_, sender_->beginStopping("扬声器已停止", notifySpeaker, false, false));
            speakerTeardown = co_await std::move(beginning);
        }
    }
    if (duplexID && session && state_.connectionPhase == ConnectionPhase::ready && notifyDuplex) {
        ControlMessage notice;
        notice.kind = ControlMessage::Kind::duplexStop;
        notice.session = *duplexID;
        if (endFailure) notice.reason = endFailure->message;
        notice.audioFailed = endFailure.has_value();
        try {
            auto sending = session->send(notice, 0);
            co_await std::move(sending);
        } catch (...) {
        }
    }
    {
        auto stopping = stopMicrophone();
        co_await std::move(stopping);
    }
    {
        // Returns once the teardown, with the restore of the Mac's previous output, has finished.
        auto stopping =
            shielded(main_, sender_->stop("扬声器已停止", state_.connectionPhase == ConnectionPhase::ready, false));
        co_await std::move(stopping);
    }
    if (session && state_.connectionPhase == ConnectionPhase::ready &&
        (state_.mode == AudioUseMode::microphone || epoch)) {
        ControlMessage notice;
        notice.kind = ControlMessage::Kind::stop;
        notice.session = epoch;
        try {
            auto sending = session->send(notice, 0);
            co_await std::move(sending);
        } catch (...) {
        }
    }
    if (duplexID) state_.duplex.finish(*duplexID, endFailure.has_value());
    std::optional<std::string> unrestored;
    {
        auto checking = speakerOutputUnrestored();
        unrestored = co_await std::move(checking);
    }
    if (unrestored) {
        // The Mac's output was not restored: the user has to recover it before audio runs again.
        stoppingAudio_.reset();
        const AudioFailure failure(AudioFailure::Kind::recovery, *unrestored);
        state_.failure = failure;
        state_.audioPhase = AudioPhase::failed;
        publish();
        throw failure;
    }
    stoppingAudio_.reset();
    state_.failure = endFailure;
    if (!pausingService_ && admission_ && !admission_->owner()) {
        admission_->transition(AudioPeerAvailability::available);
    }
    state_.audioPhase = AudioPhase::idle;
    publish();
    state_.status = endFailure ? endFailure->message : modeWord(state_.mode) + "已停止，Mac 输出已恢复";
    publish();
}

} // namespace jorvale
