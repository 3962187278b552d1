// MacAudioRuntime's duplex speaker control: the peer's duplex messages, the readiness deadline, the readiness
// of the two legs, the interruption of a duplex, and the signal check of the speaker stream. Everything here
// runs on the main executor; a decline to the peer is sent on the session's strand.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"
#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

// MARK: Duplex speaker control

void MacAudioRuntime::receiveDuplex(const ControlMessage& message, const std::shared_ptr<MicSession>& session) {
    using Kind = ControlMessage::Kind;
    // A route report belongs to no duplex, so it is handled before the session id is required. It
    // counts only when both the name and the headphones flag are present.
    if (message.kind == Kind::duplexRoute && message.name && message.routeUsesHeadphones) {
        state_.remoteRoute = TevraAudioRoute(peerRouteName(*message.name), *message.routeUsesHeadphones);
        publish();
        return;
    }
    if (!message.session) return;
    const std::uint64_t id = *message.session;
    if (message.kind == Kind::duplexStop) {
        // A stop must name the running or the requested duplex. With 7 running and nothing
        // requested, a late stop for 6 matches neither and is dropped, so it cannot end 7.
        if (state_.duplex.id() != id && state_.requestedDuplexID != id) return;
        std::optional<AudioFailure> failure;
        // A missing flag compares unequal to true, so the stop then ends as a normal one with no
        // failure recorded.
        if (message.audioFailed == true) {
            failure = AudioFailure(AudioFailure::Kind::audio, message.reason.value_or("无线音频已中断"));
        }
        // The peer already knows: no notice goes back.
        beginStopCurrentAudio(false, std::move(failure));
        return;
    }
    if (message.kind != Kind::duplexStart) return;
    const bool accepted = acceptsDuplexStart(state_, id, stoppingAudio_.has_value(), cancelledDuplexRequest_);
    if (accepted && state_.duplex.begin(id)) {
        // This comparison has to come before the reset below, which would make every id look
        // unrequested. For an id that was already requested, the recorded start time is left as it
        // is.
        if (state_.requestedDuplexID != id) duplexStartedAt_ = dependencies_.continuousClock->now();
        state_.requestedDuplexID.reset();
        state_.mode = AudioUseMode::duplex;
        state_.failure.reset();
        lastDuplexID_ = id;
        uplinkBaseline_.reset();
        // If both legs are not ready within 12 seconds, the deadline interrupts this duplex;
        // markDuplexReady cancels it once they are.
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
        // A failed send is dropped: the start has already been declined here, and nothing waits
        // for this task.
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

// Keeps one deadline at a time, replacing any earlier one. The task holds the runtime weakly, so a
// pending sleep does not keep it alive, and it carries the id, so interruptDuplex can ignore an
// expiry that belongs to an earlier duplex.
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
        // The sleep may already have finished when the cancel arrives, so cancellation is checked
        // again before the duplex is interrupted.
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
    // After the first leg the deadline keeps running, because the other leg can still fail to
    // arrive.
    if (!bothReady) return;
    completeConnectionRecovery(false);
    cancelDuplexDeadline();
    log("双向无线音频已就绪");
}

// The common way to break off a duplex, used by the deadline and by the session's stop and failure
// handlers. It does nothing for another id or for a duplex already stopping; otherwise the stop
// tells a connected peer the reason and marks it as an audio failure.
void MacAudioRuntime::interruptDuplex(std::uint64_t id, const std::string& reason) {
    if (state_.duplex.id() != id && state_.requestedDuplexID != id) return;
    if (state_.duplex.phase() == AudioPhase::stopping) return;
    beginStopCurrentAudio(true, AudioFailure(AudioFailure::Kind::audio, reason));
}

void MacAudioRuntime::sampleSpeakerSignal(const SpeakerMetrics& metrics) {
    if (!state_.speakerActive || state_.connectionPhase != ConnectionPhase::ready || stoppingAudio_) return;
    const std::optional<std::uint64_t> parsed = speakerMetricsEpoch(metrics.epoch);
    if (!parsed) return;
    const std::uint64_t epoch = *parsed;
    const Instant now = dependencies_.continuousClock->now();
    auto& health = state_.speakerPlaybackHealth;
    // A new epoch gets a new health record, so silence or signal measured for the previous stream
    // does not count towards this one.
    const bool fresh = !health || health->epoch() != epoch;
    if (fresh) health.emplace(epoch, now, 0);
    const bool signal = waveform_->hasSpeakerSignal(epoch);
    health->sample(now, 0, false, signal);
    const char* from = fresh || !speakerSignalDetected_ ? "unknown" : (*speakerSignalDetected_ ? "present" : "silent");
    const char* to = signal ? "present" : "silent";
    // Only changes are traced, and the first sample of an epoch always is. Samples of signal,
    // signal, silence in a new epoch trace unknown to present, then nothing, then present to
    // silent.
    if (!fresh && speakerSignalDetected_ == signal) return;
    std::optional<std::string> connectionID;
    if (session_) connectionID = session_->traceID();
    trace(StateTraceRecord("mac.speakerHealth", "source.signal", from, to, StateTraceOutcome::transition, "",
                           StateTraceContext(std::nullopt, connectionID, epoch),
                           StateTraceFields{{"sentFrames", std::to_string(metrics.frames)}},
                           StateTraceFrequency::control, std::nullopt));
    speakerSignalDetected_ = signal;
}

} // namespace jorvale
