// MacAudioRuntime's construction and teardown, the published state and the event log, the port the
// features use, and the commands it executes (start audio, stop audio, disconnect). The other operations on
// the same state live beside this file, one per concern:
//   MacAudioRuntimeService.cpp     service start, root task, metrics, service stop
//   MacAudioRuntimeAcceptance.cpp  accepting a connection, admission, readiness, pairing confirmation
//   MacAudioRuntimeHandlers.cpp    the session's event handlers
//   MacAudioRuntimeMicrophone.cpp  microphone format start, playout watch and stop
//   MacAudioRuntimeDuplex.cpp      duplex speaker control
//   MacAudioRuntimeSpeaker.cpp     the speaker sender's callbacks and the checks of the Mac's output
//   MacAudioRuntimeRecovery.cpp    connection recovery
//   MacAudioRuntimeAudioStop.cpp   stopping current audio

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <array>
#include <latch>
#include <memory>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Apps/macOS/Audio/SharedSpeakerBridge.h"
#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Security/SecureRandom.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Protocol/PeerName.h"

namespace jorvale {
namespace {

// Every one of the pool's threads takes the nice value where the user may give it (root, or an RLIMIT_NICE
// that allows it; otherwise they keep theirs). Each task holds its thread until every thread has taken
// one, so no thread takes two.
void raisePoolPriority(asio::thread_pool& pool, std::size_t threads, int nice) {
    auto arrived = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(pool, [arrived, nice] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
            arrived->arrive_and_wait();
        });
    }
}

} // namespace

using runtime::errorText;

struct MacAudioRuntime::Private {};

std::string runtime::errorText(const std::exception_ptr& error) {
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

std::string peerRouteName(std::string_view name) {
    // Cut at a character boundary: never inside a UTF-8 sequence or a character the user sees as one.
    return PeerName::prefix(name, 120);
}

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
    // lives on the sender's strand, so everything it holds ends with the runtime's threads (a task on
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
    raisePoolPriority(*sessionThreads_, kSessionThreads, kSpeakerPathNice);
    microphoneEvidence_ = ContinuityEvidence(dependencies_.continuityEvidence);
    snapshots_ = std::make_unique<RuntimeSnapshots>(main_);
    // The output's strand shares the sessions' thread, so a decoded packet reaches it without waking another
    // thread; its device calls block, the main executor never does.
    output_ = VirtualMicOutput::create(sessionThreads_->get_executor(), dependencies_.output);
    waveform_ = std::make_shared<AudioWaveformMonitor>();
    auto speaker = dependencies_.speaker ? dependencies_.speaker(speakerStrand_, main_)
                                         : liveSpeaker(speakerStrand_, main_,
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
    sessionThreads_->stop();
    sessionThreads_->join();
    sessionThreads_->destroyQueued();
    sender_.reset();
    route_.reset();
    output_.reset();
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
    if (!mayRequestDuplex(state_, session_ != nullptr)) {
        throw AudioFailure(AudioFailure::Kind::audio, "请先连接支持双向音频的移动设备。");
    }
    std::optional<std::uint64_t> drawn;
    while (!drawn) {
        std::array<std::uint8_t, 8> bytes{};
        platform::SecureRandom::fill(bytes);
        std::uint64_t random = 0;
        for (auto b : bytes) random = (random << 8) | b;
        drawn = duplexRequestID(random);
    }
    const std::uint64_t id = *drawn;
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
        auto stopped = runtime::failureOf(stop.value());
        const std::exception_ptr error = co_await std::move(stopped);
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

} // namespace jorvale
