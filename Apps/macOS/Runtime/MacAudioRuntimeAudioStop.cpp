// MacAudioRuntime's stop of current audio: one stop at a time (a second caller gets the running one), the
// sender's teardown, the peer's notices, the microphone's stop, the check that the Mac's output was restored,
// and the state it ends in. Everything here runs on the main executor.

#include "Apps/macOS/Runtime/MacAudioRuntime.h"

#include <utility>

#include "Apps/macOS/Runtime/MacAudioRuntimeParts.h"
#include "Apps/macOS/Runtime/RuntimeDecisions.h"

namespace jorvale {

using runtime::shielded;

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
    state_.status = audioStoppedStatus(state_.mode, endFailure);
    publish();
}

} // namespace jorvale
