// MacAudioRuntime's service: start() with its root task (the start-up route recovery awaited, the TLS
// identity loaded on a worker, the speaker sender's callbacks installed, the listener run, and the cleanup on
// every way out), the 1 s metrics tick, and stopService(). Everything here runs on the main executor.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Networking/ServerTLSIdentity.h"
#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using runtime::errorText;
using runtime::shielded;

// MARK: Service start and stop

void MacAudioRuntime::start() {
    // The task stays set until the cleanup of the previous run is through, so a start during that
    // cleanup does nothing.
    if (rootTask_) return;
    // A recovery failure is kept, because the root task reads it when it creates the admission.
    if (state_.failure && state_.failure->kind != AudioFailure::Kind::recovery) state_.failure.reset();
    state_.connectionPhase = ConnectionPhase::discovering;
    publish();
    const UUID generation = UUID::random();
    // The listener's ready callback compares this value, so one left over from an earlier start is
    // ignored.
    serviceGeneration_ = generation;
    state_.listening = true;
    publish();
    state_.status = "正在启动接收服务";
    publish();
    std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
    rootTask_ = platform::Task<void>::start(main_, [weak, generation]() -> asio::awaitable<void> {
        auto runtime = weak.lock();
        if (!runtime) co_return;
        // The runtime is held strongly for the whole run, so it lives until the service has ended;
        // the metrics loop below takes its pointer anew for each tick instead.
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
        // Awaited before anything else, since the failure it may leave behind decides how the
        // admission is created. If it throws, the service doesn't start and the error is reported
        // below.
        if (auto recovery = recoveryTask_) {
            auto waiting = recovery->value();
            co_await std::move(waiting);
            recoveryTask_.reset();
        }
        // The identity may be made now: that blocks, so it runs on a worker thread.
        SecureStore store = dependencies_.store;
        // The coroutine reads the store from the lambda's closure, so the lambda needs a name and
        // must live until the load is done; a temporary would be gone too early.
        auto load = [store]() -> asio::awaitable<std::shared_ptr<const platform::TLSIdentity>> {
            co_return ServerTLSIdentity::load(store);
        };
        auto loading = shielded(blocking_.get_executor(), load());
        std::shared_ptr<const platform::TLSIdentity> identity = co_await std::move(loading);
        // The shielded load isn't told of a cancellation, so a stop that arrived meanwhile is
        // noticed here, before the listener starts.
        co_await platform::checkCancellation();

        const bool recoveryFailure = state_.failure && state_.failure->kind == AudioFailure::Kind::recovery;
        admission_ = std::make_shared<ConnectionAdmission>(!recoveryFailure);
        auto admission = admission_;
        {
            // Installed before the listener runs, so that the first accepted connection already
            // finds the callbacks in place.
            auto installing = installSpeakerCallbacks(generation);
            co_await std::move(installing);
        }
        const std::string name = runtimeServiceName(dependencies_.serviceName, MicSession::hostName());
        std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
        auto onReady = [weak, generation](std::uint16_t port) {
            auto runtime = weak.lock();
            if (!runtime || runtime->serviceGeneration_ != generation) return;
            runtime->listenerPort_ = port;
            // The port is recorded in every phase, but the waiting text is shown only while
            // discovering, so it doesn't cover the status of a connection or a failure.
            if (runtime->state_.connectionPhase != ConnectionPhase::discovering) return;
            runtime->state_.status = "正在等待附近设备";
            runtime->publish();
            runtime->log("Bonjour TLS/TCP 服务已就绪");
        };
        auto handler = [weak, admission, generation](std::shared_ptr<SessionTransport> transport) -> asio::awaitable<void> {
            auto runtime = weak.lock();
            if (!runtime) {
                // With the runtime gone nobody would take the transport over, so it is closed
                // here.
                transport->cancel();
                co_return;
            }
            auto accepting = runtime->accept(std::move(transport), admission, generation);
            co_await std::move(accepting);
        };
        MicListener::Environment environment = dependencies_.listener;
        // A queue given from outside is left untouched. Otherwise the session threads serve, and
        // they are handed over as the owner too, so they last as long as the environment does.
        if (!environment.socketQueue) {
            environment.socketQueue = sessionThreads_->get_executor();
            environment.socketQueueOwner = sessionThreads_;
        }
        auto listening = MicListener::run(name, identity, *admission, onReady, handler, std::move(environment));
        // Waits for as long as the service listens. The admission is passed by reference, and the
        // local pointer keeps it alive even if the member is reset.
        co_await std::move(listening);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is the ordinary way to stop and leaves no failure behind.
    if (failure && !platform::isCancellation(failure)) {
        // An identity fault says so; only the listener's own failures point at the network.
        std::string text = errorText(failure);
        bool identityFault = false;
        try {
            std::rethrow_exception(failure);
        } catch (const MicError&) {
            identityFault = true;
        } catch (...) {
        }
        state_.failure = serviceStartFailure(text, identityFault);
        state_.connectionPhase = ConnectionPhase::failed;
        publish();
        state_.status = text;
        publish();
        log(text);
    }
    // Cleanup, on every way out.
    if (recoveryDeadlineTask_) {
        // The deadline watch goes first, so that it doesn't begin an endRecovery of its own during
        // the awaits that follow.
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
    // Cleared before stopMicrophone: a microphone watch compares its session with this member and
    // so ends quietly instead of reporting a failure.
    session_.reset();
    sessionCompletion_.reset();
    auto stopping = stopMicrophone();
    co_await std::move(stopping);
    // A failed phase stays, so the user still sees why the service ended.
    if (state_.connectionPhase != ConnectionPhase::failed) {
        state_.connectionPhase = ConnectionPhase::idle;
        publish();
    }
    // From here start() is accepted again. There is no await between this and the end, so a new
    // start can't slip in and have its fresh metrics task cancelled.
    rootTask_.reset();
    if (metricsTask_) {
        metricsTask_->cancel();
        metricsTask_.reset();
    }
}

asio::awaitable<void> MacAudioRuntime::metricsTask() {
    // Sleeping first puts the first figures one second after the start. A cancellation ends the
    // sleep with an exception, which also ends the loop around it.
    auto sleeping = dependencies_.continuousClock->sleepFor(Duration::seconds(1));
    co_await std::move(sleeping);
    auto sampling = shielded(main_, output_->snapshot());
    const VirtualMicOutput::Snapshot counters = co_await std::move(sampling);
    packets_ = counters.packets;
    frames_ = counters.frames;
    maxReceiveGapMS_ = counters.maximumReceiveGapMS;
    std::optional<AudioContinuity> continuity;
    // Without an epoch there is no continuity to measure, but the counters and the metrics line
    // are still updated.
    if (epoch_) continuity = AudioContinuity(*epoch_, rate_, counters.rendered, counters.original, counters.rebuffers);
    // The steady-state figure of a duplex counts from the first tick that saw it running.
    if (!uplinkBaseline_ && state_.duplex.phase() == AudioPhase::running) uplinkBaseline_ = continuity;
    std::optional<double> steadyOriginalFraction;
    if (continuity && uplinkBaseline_) {
        // Stays empty when the window yields no value, so the metrics line then gets no steady
        // figure.
        if (const auto steady = continuity->window(*uplinkBaseline_)) steadyOriginalFraction = steady->originalFraction;
    }
    state_.metrics = microphoneMetricsLine(counters, rate_, steadyOriginalFraction);
    publish();
    if (epoch_) {
        // At most one line per 5 s and epoch, only while the continuity evidence is switched on.
        microphoneEvidence_.sample(ContinuityEvidence::Stream::microphonePlayed, *epoch_, counters.original, 0, 0,
                                   counters.missing, counters.late, counters.rebuffers, 0, 0, std::nullopt, 0);
        // The live session's per-epoch receive counters (they lock themselves and take only what they accept).
        if (session_) {
            DiagnosticAudioCounters::Values received;
            // Missing and late are reported as one sum: 3 missing and 2 late give 5 discarded.
            received.discarded = counters.missing + counters.late;
            received.rebuffers = counters.rebuffers;
            session_->diagnosticCounters().submit(*epoch_, received);
        }
    }
}

asio::awaitable<void> MacAudioRuntime::stopService() {
    auto self = shared_from_this();
    // Set before the first await: it makes beginConnectionRecovery refuse, so closing the session
    // below isn't taken for a lost transport. It also goes into the availability that endRecovery
    // hands to the admission.
    pausingService_ = true;
    // A recovery in progress is ended first and, unlike on expiry, the peer is notified.
    if (admission_ && connection_.recovering()) {
        auto ending = endRecovery(admission_, true, std::nullopt);
        co_await std::move(ending);
    }
    connection_.disconnect();
    if (auto session = session_) {
        auto ending = session->endLogicalSession();
        co_await std::move(ending);
    }
    // With an owner the admission isn't changed from here.
    if (admission_ && !admission_->owner()) admission_->transition(AudioPeerAvailability::unavailable);
    // The stop is only begun here and awaited at the end, so the root task can be cancelled and
    // wound up while it runs.
    auto stop = beginStopCurrentAudio(true, std::nullopt);
    // Copied, since the root task resets the member in its own cleanup while its end is awaited
    // below.
    auto root = rootTask_;
    if (root) root->cancel();
    if (auto session = session_) {
        auto cancelling = session->cancel();
        co_await std::move(cancelling);
    }
    if (root) {
        auto ending = root->value();
        // The run has already published its own failure, so the error doesn't stop the shutdown.
        try {
            co_await std::move(ending);
        } catch (...) {
        }
    }
    // The root task's cleanup normally did this already; it matters when there was no root task or
    // its cleanup didn't get that far.
    if (metricsTask_) {
        metricsTask_->cancel();
        metricsTask_.reset();
    }
    state_.pairingCode.reset();
    publish();
    // A requested stop ends in idle, even if the run itself left the failed phase.
    state_.connectionPhase = ConnectionPhase::idle;
    publish();
    state_.status = "已停止";
    publish();
    // The error is held back until pausingService_ is cleared; thrown at once, it would leave the
    // flag set and every later recovery refused.
    auto stopped = runtime::failureOf(stop.value());
    const std::exception_ptr error = co_await std::move(stopped);
    pausingService_ = false;
    if (error) std::rethrow_exception(error);
}

} // namespace jorvale
