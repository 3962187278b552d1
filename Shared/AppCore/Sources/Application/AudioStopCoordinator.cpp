/*
 * Decides whether a system audio event calls for a stop, and runs that stop as one fixed sequence.
 * receive() only reports a cause; the caller passes it to begin(), which starts run() as a task or
 * joins the one already running. The three share the pending reason, which may change while run()
 * is suspended, so run() reads it again for each peer signal and once more at the end. The pending
 * state is cleared just before the client's finish callback.
 */
#include "Shared/AppCore/Sources/Application/AudioStopCoordinator.h"

#include <exception>
#include <utility>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

std::optional<AudioSystemStopCause> AudioStopReason::cause() const {
    if (auto* cause = std::get_if<AudioSystemStopCause>(&value_)) return *cause;
    return std::nullopt;
}

std::optional<AudioFailure> AudioStopReason::failure() const {
    if (auto* failure = std::get_if<AudioFailure>(&value_)) return *failure;
    return std::nullopt;
}

// The result serves as event name in begin() and as the closing record's reason in run().
std::string AudioStopReason::traceName() const {
    if (auto* cause = std::get_if<AudioSystemStopCause>(&value_)) return std::string(cause->caseName());
    if (auto* failure = std::get_if<AudioFailure>(&value_)) return std::string(failure->kind.caseName());
    return "requested";
}

std::optional<std::string> AudioStopReason::message() const {
    if (auto* cause = std::get_if<AudioSystemStopCause>(&value_)) return std::string(cause->message());
    if (auto* failure = std::get_if<AudioFailure>(&value_)) return failure->message;
    return std::nullopt;
}

bool AudioStopReason::operator==(const AudioStopReason& other) const { return value_ == other.value_; }

StateTraceFields AudioStopPeerSignal::traceFields() const {
    switch (kind_) {
    case Kind::microphone: return {{"leg", "microphone"}, {"mediaEpoch", std::to_string(epoch_)}};
    case Kind::playback: return {{"leg", "playback"}, {"mediaEpoch", std::to_string(epoch_)}};
    case Kind::duplex: return {{"leg", "duplex"}, {"mediaEpoch", std::to_string(epoch_)}};
    case Kind::logicalSession: return {{"leg", "logicalSession"}};
    }
    return {};
}

std::vector<AudioStopPeerSignal> AudioStopPeerSignal::activeLegs(std::optional<std::uint64_t> microphone,
                                                                 std::optional<std::uint64_t> playback,
                                                                 std::optional<std::uint64_t> duplex,
                                                                 bool notifyDuplex) {
    std::vector<AudioStopPeerSignal> legs;
    // With microphone 4, duplex 7 and notifyDuplex false, the result is the microphone leg alone;
    // the duplex epoch is left out.
    if (duplex && notifyDuplex) legs.push_back(AudioStopPeerSignal::duplex(*duplex));
    if (microphone) legs.push_back(AudioStopPeerSignal::microphone(*microphone));
    if (playback) legs.push_back(AudioStopPeerSignal::playback(*playback));
    return legs;
}

AudioStopCoordinator::AudioStopCoordinator(asio::any_io_executor executor, Trace trace)
    : executor_(std::move(executor)), trace_(std::move(trace)) {}

void AudioStopCoordinator::record(std::string event, std::string from, std::string to, StateTraceOutcome outcome,
                                  std::string reason, StateTraceContext context, StateTraceFields fields) const {
    trace_(StateTraceRecord("ios.audioStop", std::move(event), std::move(from), std::move(to), outcome,
                            std::move(reason), std::move(context), std::move(fields), StateTraceFrequency::control,
                            std::nullopt));
}

// The caller's own ids win and the running stop fills only the gaps. A context with an operation
// id but no epoch keeps its id and takes the epoch given to begin(). With no stop pending it comes
// back unchanged.
StateTraceContext AudioStopCoordinator::correlated(const StateTraceContext& context) const {
    StateTraceContext result = context;
    if (pendingContext_) {
        if (!result.operationID) result.operationID = pendingContext_->operationID;
        if (!result.connectionID) result.connectionID = pendingContext_->connectionID;
        if (!result.epoch) result.epoch = pendingContext_->epoch;
    }
    return result;
}

std::optional<AudioSystemStopCause> AudioStopCoordinator::receive(const AudioSystemEvent& event, bool hasAudioIntent,
                                                                  const StateTraceContext& context, AudioUseMode mode,
                                                                  AudioPhase phase) {
    using Kind = AudioSystemEvent::Kind;
    // Taken before system_ folds the event, so these fields are built from the state the event
    // met. The two availability fields added near the end are read after the fold.
    StateTraceFields fields = system_.diagnosticFields(event, mode, phase);
    const std::optional<AudioSystemStopCause> cause = system_.receive(event, mode, phase);
    // A reset during a stop caused by the loss of media services changes the pending reason, so
    // that stop ends as a reset. Pending stops with another reason keep it.
    if (event.kind() == Kind::mediaServicesReset && pending_ &&
        *pending_ == AudioStopReason::system(AudioSystemStopCause::mediaServicesLost)) {
        pending_ = AudioStopReason::system(AudioSystemStopCause::mediaServicesReset);
    }
    const bool isPending = pending_.has_value();
    // A pending stop normally absorbs further causes. One that retains the route does not: the
    // cause is returned, and the caller's begin() can then join with preservingRoute false and
    // replace the reason. The record in that case goes from "stopping" to "stopping".
    const bool starts = cause && hasAudioIntent && (!isPending || retainingRoute_);
    const std::string from = isPending ? "stopping" : (hasAudioIntent ? "active" : "idle");
    const std::string to = starts ? "stopping" : from;

    std::string reason;
    StateTraceOutcome outcome = StateTraceOutcome::ignored;
    switch (event.kind()) {
    case Kind::interruptionEnded:
        reason = event.flag() ? "manualResumeRequired" : "interruptionEnded";
        break;
    case Kind::routeChanged:
        reason = starts ? "routeChanged" : (isPending ? "cleanupInProgress" : "boundIOUnchanged");
        break;
    case Kind::invalidInterruption: reason = "invalidNotification"; break;
    case Kind::interruptionBegan:
    case Kind::mediaServicesLost:
    case Kind::mediaServicesReset:
        // The order of the tests picks the reason: a pending stop is named before a missing cause.
        // With nothing pending, no cause gives "duplicate", and a cause without audio intent gives
        // "noAudioIntent".
        if (starts) {
            reason = std::string(cause->caseName());
        } else if (isPending) {
            reason = "cleanupInProgress";
        } else if (!cause) {
            reason = "duplicate";
        } else {
            reason = "noAudioIntent";
        }
        break;
    case Kind::applicationActivity:
    case Kind::protectedDataAvailable:
    case Kind::microphonePermission:
    case Kind::localNetworkWaiting:
        // These events update system state, so they count as accepted even when no stop starts.
        outcome = StateTraceOutcome::accepted;
        if (isPending) {
            reason = "cleanupInProgress";
        } else if (!cause) {
            reason = "systemStateUpdated";
        } else {
            reason = std::string(cause->caseName());
        }
        break;
    }
    if (starts) outcome = StateTraceOutcome::accepted;
    fields["mediaServicesAvailable"] = system_.isAvailable() ? "true" : "false";
    fields["foregroundStartAllowed"] = system_.allowsForegroundStart() ? "true" : "false";
    record(std::string(event.traceName()), from, to, outcome, std::move(reason), correlated(context),
           std::move(fields));
    // A cause that starts nothing is only traced; the caller gets none and has no stop to begin.
    if (starts) return cause;
    return std::nullopt;
}

platform::Task<void> AudioStopCoordinator::begin(const AudioStopReason& reason, bool userInitiated,
                                                 bool preservingRoute, const StateTraceContext& context,
                                                 const std::function<AudioStopWork()>& seal) {
    // This runs before the join test, so a joining call also clears the route. The reason is
    // replaced only while the running stop retains the route; after that the flag is false, and a
    // second such call leaves the reason alone.
    if (!preservingRoute) {
        if (retainingRoute_) pending_ = reason;
        retainingRoute_ = false;
        system_.clearRoute();
    }
    if (task_) {
        // A user's stop overrides a system cause, so the sequence ends in "idle" instead of
        // "interrupted". A pending failure is kept, because it is not a system reason.
        if (userInitiated && pending_ && pending_->isSystem()) pending_ = AudioStopReason::requested();
        record(userInitiated ? "userStop" : reason.traceName(), "stopping", "stopping", StateTraceOutcome::ignored,
               "cleanup.join", correlated(context));
        return *task_;
    }
    // Set before seal() runs, so client code called from there already sees isStopping() as true.
    pending_ = reason;
    pendingContext_ = context;
    retainingRoute_ = preservingRoute;
    record(reason.traceName(), "active", "stopping", StateTraceOutcome::begin, "cleanup.begin", context);
    AudioStopWork work = seal();
    // `reason` and `context` are captured by value because the parameters are references that need
    // not live as long as the task.
    task_ = platform::Task<void>::start(
        executor_, [this, work = std::move(work), reason, context]() mutable -> asio::awaitable<void> {
            auto stopping = run(std::move(work), reason, context);
            co_await std::move(stopping);
        });
    return *task_;
}

asio::awaitable<void> AudioStopCoordinator::run(AudioStopWork work, AudioStopReason reason,
                                                StateTraceContext context) {
    std::optional<AudioStopPeerSignal> quiesced;
    // The peer is quieted before the local drains. The signal it answers is remembered and skipped
    // in the loop below; the match includes the epoch, so an answer for playback 3 does not
    // suppress playback 4.
    if (work.quiescePeerPlayback) {
        auto quiesce = (*work.quiescePeerPlayback)();
        quiesced = co_await std::move(quiesce);
    }
    if (work.capture) {
        auto drained = work.capture->value();
        try {
            co_await std::move(drained);
        } catch (...) {
            // The capture task does not fail; a cancelled one has ended all the same.
        }
    }
    record("capture.drained", "stopping", "stopping", StateTraceOutcome::end, "", context);
    {
        auto stopping = work.stopPlayback();
        co_await std::move(stopping);
    }
    {
        auto settling = work.waitForStartup();
        co_await std::move(settling);
    }
    // Asked once, after capture, playback and startup have settled. A failure does not end the
    // sequence: the peer is still told, and the result shapes the closing record.
    const bool failed = work.cleanupFailed();
    if (failed) {
        record("resources.drained", "stopping", "stopping", StateTraceOutcome::failed, "releaseFailed", context);
    } else {
        record("resources.drained", "stopping", "stopping", StateTraceOutcome::end, "", context);
    }
    for (const auto& signal : work.peerSignals) {
        if (quiesced && signal == *quiesced) continue;
        // Read anew for each signal because sending suspends. If the user stops after the first of
        // two signals went out with a system cause, the second carries `requested`.
        AudioStopReason current = pending_ ? *pending_ : reason;
        std::exception_ptr error;
        try {
            auto sending = work.signalPeer(signal, current);
            co_await std::move(sending);
        } catch (...) {
            error = std::current_exception();
        }
        StateTraceOutcome outcome = StateTraceOutcome::end;
        // A cancelled send is recorded as ignored and another error as failed; either way the loop
        // goes on to the next leg.
        if (error) outcome = platform::isCancellation(error) ? StateTraceOutcome::ignored : StateTraceOutcome::failed;
        record("peer.stop", "stopping", "stopping", outcome, "", context, signal.traceFields());
    }
    // The reason is copied before the state is cleared, and the state is cleared before finish(),
    // so a begin() made from that callback starts a new stop instead of joining this one. Nothing
    // suspends between here and finish(), so no other handler on the executor can see a
    // half-cleared state.
    AudioStopReason finalReason = pending_ ? *pending_ : reason;
    pending_.reset();
    pendingContext_.reset();
    retainingRoute_ = false;
    task_.reset();
    // Failed cleanup outranks the reason: a requested stop whose release failed ends in
    // "recoveryRequired", not "idle".
    std::string to = failed ? "recoveryRequired" : (finalReason.isRequested() ? "idle" : "interrupted");
    record("cleanup.end", "stopping", std::move(to), failed ? StateTraceOutcome::failed : StateTraceOutcome::end,
           finalReason.traceName(), context);
    work.finish(finalReason);
}

} // namespace jorvale
