// MacAudioRuntime's microphone playout: a format start (driver check, the output started on its own
// executor), the playout watch that restarts a stalled output and reports the duplex microphone leg ready,
// and the stop of the output. Everything here runs on the main executor; the output's calls are awaited.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePlayoutHealth.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using runtime::errorText;
using runtime::shielded;

// MARK: Microphone playout

asio::awaitable<void> MacAudioRuntime::beginFormat(std::uint32_t rate, std::uint64_t epoch) {
    // Holds the runtime alive over the awaits below, since the members are read again after each
    // of them.
    auto self = shared_from_this();
    const auto duplexID = state_.duplex.id();
    // A duplex may start its microphone only while it is still preparing. In any other phase the
    // request is stale and ends as a cancellation, before the audio now running is touched.
    if (duplexID && state_.duplex.phase() != AudioPhase::preparing) throw platform::CancellationError();
    {
        auto stopping = stopMicrophone();
        co_await std::move(stopping);
    }
    // Drawn after stopMicrophone, which puts its own random value into formatGeneration_. From
    // here on, a differing value means that another stop or format has taken over and this call
    // must leave the state alone.
    const UUID generation = UUID::random();
    formatGeneration_ = generation;
    // The stop above was awaited, so the duplex may have ended or been replaced meanwhile; the
    // check is made again before anything is published.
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
    // Kept in formatTask_ so that stopMicrophone can cancel a start in progress. The lambda
    // captures the inspector and the output instead of the runtime. The driver check comes first:
    // when it throws, the output is never started.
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
        // Catches a cancellation of this caller that arrived while the start itself succeeded; it
        // then takes the same way out as a failed start.
        co_await platform::checkCancellation();
    } catch (...) {
        // Kept for later because C++ allows no co_await inside a catch block, and the tidying up
        // below has to await the output's stop.
        error = std::current_exception();
    }
    if (!error) {
        // The output started, but a stop came in between. Its state stands, so neither the epoch
        // nor the running phase is set.
        if (formatGeneration_ != generation) throw platform::CancellationError();
        epoch_ = epoch;
        rate_ = rate;
        state_.audioPhase = AudioPhase::running;
        publish();
        state_.status = "正在接收 " + std::to_string(rate) + " Hz / ALAC S24 / 单声道";
        publish();
        log(state_.status);
        formatTask_.reset();
        // Microphone-only audio is restored once the output runs. A duplex isn't reported from
        // here: its microphone leg counts as ready only when the watch has seen original audio
        // played.
        if (!duplexID) completeConnectionRecovery(false);
        if (auto session = session_) {
            std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
            microphoneReadiness_ = platform::Task<void>::start(
                main_, [weak, epoch, duplexID, session, generation]() -> asio::awaitable<void> {
                    auto runtime = weak.lock();
                    if (!runtime) co_return;
                    auto watching = runtime->watchMicrophone(epoch, duplexID, session, generation);
                    // The strong pointer is given up before the long await, so a watch that lasts
                    // as long as the audio doesn't own the runtime.
                    runtime.reset();
                    co_await std::move(watching);
                });
        }
        co_return;
    }
    // Only the current generation may report the failure; after a newer stop or start the error is
    // just rethrown. The failure carries a fixed text for the user, the status the text of the
    // actual error.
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
    // Writes a trace record while the runtime exists and drops it otherwise.
    auto record = [&](const char* from, const char* to, StateTraceOutcome outcome, std::string reason,
                      const char* event = "restartIO") {
        if (auto runtime = weak.lock()) {
            runtime->trace(StateTraceRecord("mac.microphone", event, from, to, outcome, std::move(reason), context, {},
                                            StateTraceFrequency::control, std::nullopt));
        }
    };
    // Tells whether this watch still speaks for the live audio: same generation, same session,
    // same duplex (or none in both places), and no stop under way. It is asked again after awaits,
    // because each of them lets other work on the main executor change these.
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
            // No progress for this epoch means there is nothing left to watch, so the watch ends
            // without a failure.
            if (!progress || !current() || co_await platform::isCancelled()) co_return;
            // Once original audio was seen, rendered stays true, so the ready message goes out
            // once per watch. With original at 0, 0, 480 and 960 on successive passes, the third
            // sends it and the fourth takes this branch.
            if (previous) {
                rendered = true;
            } else if (progress->original > 0 && duplexID) {
                ControlMessage ready;
                ready.kind = ControlMessage::Kind::duplexMicrophoneReady;
                ready.session = *duplexID;
                auto sending = shielded(main, session->send(ready, 0));
                // The peer is told before the leg is marked here. If the send throws, the leg
                // stays unmarked and the failure stops the audio below.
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
                    // A failed restart doesn't end the watch. After 100 ms the loop reads the
                    // progress again, and the health verdict decides between another restart and
                    // giving up. The retrying flag skips the regular pause, so the wait is 100 ms
                    // and not 200 ms.
                    record("reconfiguring", "retrying", StateTraceOutcome::failed, "ioProcRestartFailed");
                    auto pausing = clock.sleepFor(Duration::milliseconds(100));
                    co_await std::move(pausing);
                    retrying = true;
                }
                break;
            }
            case MicrophonePlayoutHealth::Action::Kind::outputStalled:
                // Both stall verdicts leave the loop as an exception and meet the shared stop
                // after it.
                throw MicError("Mac 虚拟麦克风恢复失败，请重新开启音频。");
            case MicrophonePlayoutHealth::Action::Kind::inputStalled:
                throw MicError("麦克风持续没有收到音频，请重新开启。");
            }
            if (!retrying) {
                // A duplex that has played nothing yet is polled every 10 ms, so its readiness is
                // reported soon after the first original audio; otherwise 100 ms is enough.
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
    // Every quiet end above returns directly, so a failure is always set here.
    if (platform::isCancellation(failure)) co_return;
    auto runtime = weak.lock();
    // A stop already under way or a connection recovery deals with the audio itself; a second stop
    // from here would interfere with it.
    if (!runtime || !current() || runtime->stoppingAudio_ || runtime->connection_.recovering()) co_return;
    if (co_await platform::isCancelled()) co_return;
    record("attached", "stopping", StateTraceOutcome::failed, "microphoneUnavailable", "watch.failed");
    // The returned task is not awaited. stopMicrophone waits for this watch to end, so a watch
    // waiting for a stop that goes through it would wait for itself.
    runtime->beginStopCurrentAudio(true, AudioFailure(AudioFailure::Kind::audio, errorText(failure)));
}

asio::awaitable<void> MacAudioRuntime::stopMicrophone() {
    auto self = shared_from_this();
    // Both tasks are taken out of their members before the first await, so a second call that
    // arrives meanwhile doesn't find them again.
    auto watch = std::move(microphoneReadiness_);
    microphoneReadiness_.reset();
    if (watch) watch->cancel();
    // Changed before any await: a beginFormat still waiting and the watch both see at their next
    // check that they are outdated.
    formatGeneration_ = UUID::random();
    auto format = std::move(formatTask_);
    formatTask_.reset();
    if (format) {
        // This reaches the driver check, but not an output start already running, because that one
        // is shielded.
        format->cancel();
        // The output's stop wins over its start in progress, which then ends at once.
        auto superseding = platform::Task<void>::start(main_, output_->stop());
        // The start's error is dropped here, since beginFormat awaits the same task and reports
        // it.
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
    // Also needed when no start was in progress, as the output may be running. If this throws, the
    // epoch and the phase keep their values.
    auto stopping = output_->stop();
    co_await std::move(stopping);
    epoch_.reset();
    state_.audioPhase = AudioPhase::idle;
    publish();
}

} // namespace jorvale
