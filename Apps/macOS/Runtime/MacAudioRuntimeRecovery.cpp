// MacAudioRuntime's connection recovery: its begin on a lost transport, the suspension of the media, the
// deadline watch (which also ends the recovery when the Mac's output is lost), its end and its completion
// once the media runs again. Everything here runs on the main executor.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <algorithm>
#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"
#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

using runtime::shielded;

// MARK: Connection recovery

bool MacAudioRuntime::beginConnectionRecovery(const ConnectionAttemptMachine::Transport& source,
                                              const std::string& traceID) {
    // Recovery needs an admitted owner and a known peer key, and it is refused while the service
    // is being stopped. False tells the caller that no recovery was begun.
    if (!admission_ || !admission_->owner() || !sessionPeerKey_ || pausingService_) return false;
    const std::optional<std::string> owner = admission_->owner();
    // Must be read before suspendMediaForRecovery, whose cleanup clears the epoch and ends the
    // duplex from which the audio to resume is worked out.
    const std::optional<AudioUseMode> audio = audioToResume(state_, stoppingAudio_.has_value(), epoch_.has_value());
    const auto result = connectionEvent(ConnectionInput::transportLost(audio), source, traceID);
    if (result.kind() != ConnectionInputResult::Kind::recover &&
        result.kind() != ConnectionInputResult::Kind::retireTransport) {
        return false;
    }
    state_.connectionPhase = ConnectionPhase::reconnecting;
    publish();
    state_.status = "正在重新连接";
    publish();
    // Applies only while the owner is the one noted at the top, so a peer admitted in between
    // keeps its state.
    if (admission_->owner() == owner) admission_->transition(AudioPeerAvailability::releasing);
    publish();
    suspendMediaForRecovery();
    // Both accepted results suspend the media, but only recover starts a deadline watch. For
    // retireTransport the watch task is left as it is.
    if (result.kind() == ConnectionInputResult::Kind::recover) {
        if (auto deadline = connection_.deadline()) {
            std::weak_ptr<MacAudioRuntime> weak = weak_from_this();
            auto admission = admission_;
            // The watch is bound to this very deadline and ends by itself once the connection has
            // another one or none.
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
    // The audio is already being stopped, so the cleanup only waits for that stop. Its error is
    // swallowed, so those who await the cleanup don't fail because of it.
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
    // The duplex is told to stop at once, before any await, but is finished only in the task
    // below, when the microphone has stopped and the sender has paused.
    if (duplexID) state_.duplex.stop(*duplexID);
    state_.requestedDuplexID.reset();
    cancelDuplexDeadline();
    // Stored so that endRecovery and the root task's cleanup can wait for it before they stop the
    // rest. Here the runtime is held strongly until the media is down.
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
        // Sleeps at most 100 ms at a time so that a lost output is noticed early, and never past
        // the deadline. With 250 ms left, the wakes fall at about 100, 200 and 250 ms.
        const Instant step = std::min(clock.now() + Duration::milliseconds(100), deadline);
        try {
            auto sleeping = clock.sleepUntil(step);
            co_await std::move(sleeping);
        } catch (...) {
            // The sleep throws when the watch is cancelled, which is a normal end.
            co_return;
        }
        std::optional<std::string> outputLost;
        if (auto runtime = weak.lock()) {
            auto checking = runtime->speakerOutputLost();
            // Released before the await, so the check doesn't hold the runtime; it is locked again
            // afterwards.
            runtime.reset();
            outputLost = co_await std::move(checking);
        }
        const bool cancelled = co_await platform::isCancelled();
        if (cancelled) co_return;
        auto runtime = weak.lock();
        // A different or absent deadline means that the recovery has completed, ended or begun
        // anew, and this watch has no more say in it.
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
    // Attempt, session and owner are noted now and compared after the awaits, so that a connection
    // made meanwhile isn't torn down in place of this one.
    const auto attempt = connection_.id();
    auto session = session_;
    const auto owner = admission->owner();
    if (!connection_.recovering()) co_return;
    const auto result = deadline ? connectionEvent(ConnectionInput::recoveryExpired(*deadline), std::nullopt, std::nullopt)
                                 : connectionEvent(ConnectionInput::disconnect(), std::nullopt, std::nullopt);
    // The state machine has the last word: unless it answers end, nothing is released.
    if (result.kind() != ConnectionInputResult::Kind::end) co_return;
    state_.connectionPhase = ConnectionPhase::releasing;
    publish();
    if (session) {
        // The logical end goes out before cancel closes the session; the other way round there
        // would be no session left to send it on.
        if (notify) {
            auto ending = session->endLogicalSession();
            co_await std::move(ending);
        }
        auto cancelling = session->cancel();
        co_await std::move(cancelling);
    }
    // Copied, because the root task's cleanup may reset the member during the wait. Suspending
    // must be over before the full stop begins.
    if (auto cleanup = recoveryMediaCleanup_) {
        auto waiting = cleanup->value();
        co_await std::move(waiting);
    }
    if (connection_.id() != attempt || admission->owner() != owner) co_return;
    {
        auto stop = beginStopCurrentAudio(true, std::nullopt);
        auto waiting = stop.value();
        // An error while stopping the audio must not keep the owner from being released below.
        try {
            co_await std::move(waiting);
        } catch (...) {
        }
    }
    // A session_ that has been cleared is accepted, a different one is not. Without an owner there
    // is nothing to hand back.
    if ((session_ && session_ != session) || connection_.id() != attempt || !owner || admission->owner() != owner) {
        co_return;
    }
    // When the deadline watch made this call, the task cancelled here is the one running. No await
    // follows, so the remaining steps still complete.
    if (recoveryDeadlineTask_) {
        recoveryDeadlineTask_->cancel();
        recoveryDeadlineTask_.reset();
    }
    recoveryMediaCleanup_.reset();
    state_.peerName.clear();
    connection_.finish();
    // Without the peer key beginConnectionRecovery returns false, so a late loss of the old
    // transport can't start a recovery again.
    sessionPeerKey_.reset();
    admission->finish(*owner, serviceStaysAvailable(pausingService_, state_.failure));
    state_.connectionPhase = ConnectionPhase::discovering;
    publish();
    state_.status = state_.failure ? state_.failure->message : "连接已结束，等待手动连接";
    publish();
}

void MacAudioRuntime::completeConnectionRecovery(bool afterStop) {
    // Makes the call harmless at any other time: beginFormat calls this after every
    // microphone-only start, whether or not a recovery is going on.
    const auto phase = connection_.phase();
    if (phase.kind() != ConnectionAttemptMachine::Phase::Kind::reconnecting ||
        phase.stage() != ConnectionAttemptMachine::RecoveryStage::restoringAudio) {
        return;
    }
    const auto transport = connection_.transport();
    if (!transport) return;
    // After a stop the recovery completes without audio. Otherwise there must be audio to resume
    // and no stop in progress; with nothing to resume and afterStop false, the phase stays as it
    // is.
    if (afterStop || (connection_.audioToResume() && !stoppingAudio_)) {
        const auto result = connectionEvent(ConnectionInput::mediaRestored(connection_.path()), transport, std::nullopt);
        if (result.kind() == ConnectionInputResult::Kind::ready) commitReadyConnection();
    }
}

} // namespace jorvale
