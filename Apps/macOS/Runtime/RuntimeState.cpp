/*
 * Derives the published snapshot from the runtime's state and keeps the event log bounded. The
 * audio phase is worked out first, since the speaker warning depends on it.
 */
#include "Apps/macOS/Runtime/RuntimeState.h"

namespace jorvale {

AudioPhase RuntimeState::publishedAudio() const {
    if (mode != AudioUseMode::duplex) return audioPhase;
    // Order matters: a stop hides a pending request, and a pending request hides the machine's own
    // phase.
    if (stoppingAudio) return AudioPhase::stopping;
    if (requestedDuplexID) return AudioPhase::preparing;
    return duplex.phase();
}

RuntimeSnapshot RuntimeState::snapshot() const {
    RuntimeSnapshot snapshot;
    snapshot.commandID = commandID;
    snapshot.connection = connectionPhase;
    snapshot.peerName = peerName;
    snapshot.mobileFormFactor = peerFormFactor;
    snapshot.pairingCode = pairingCode;
    snapshot.mode = mode;
    snapshot.audio = publishedAudio();
    snapshot.listening = listening;
    snapshot.supportsDuplex = supportsDuplex;
    snapshot.audioRoute = remoteRoute;
    // The warning needs running audio that includes the speaker; health left over from earlier
    // playback is not shown.
    if (snapshot.audio == AudioPhase::running && mode != AudioUseMode::microphone && speakerActive &&
        speakerPlaybackHealth) {
        snapshot.speakerPlaybackWarning = speakerPlaybackHealth->warning();
    }
    snapshot.detail = status;
    switch (mode.value()) {
    case AudioUseMode::speaker: snapshot.metrics = speakerMetrics; break;
    case AudioUseMode::duplex: snapshot.metrics = metrics + " · 下行 " + speakerMetrics; break;
    case AudioUseMode::microphone: snapshot.metrics = metrics; break;
    }
    snapshot.events = events;
    snapshot.failure = failure;
    return snapshot;
}

bool RuntimeState::appendEvent(std::string text) {
    // Only the newest entry is compared, so A, B, A is kept in full.
    if (!events.empty() && events.back() == text) return false;
    // Taken before the push: with 30 entries the list grows to 31, then loses its oldest.
    const bool full = events.size() >= kEventLimit;
    events.push_back(std::move(text));
    if (full) events.erase(events.begin());
    return true;
}

} // namespace jorvale
