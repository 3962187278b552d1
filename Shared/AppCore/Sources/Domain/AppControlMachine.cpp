/*
 * Turns each application event into changes of the control state plus the effects the owner must
 * run. reduce() hands the event's payload to a short-lived Step, whose intent(), snapshot(),
 * completed() and observationFailed() work directly on the caller's AppControlState. Whatever
 * starts work goes through begin(), which records the operation as pending and returns it as an
 * execute effect. Intents predict the next phase at once; snapshots then correct it, and the
 * completion with the matching id settles it. Guards must run before begin(), because begin()
 * overwrites the pending operation and clears the failure.
 */
#include "Shared/AppCore/Sources/Domain/AppControlMachine.h"

namespace jorvale {
namespace {

using Effects = std::vector<AppControlEffect>;
using CommandKind = AudioCommand::Kind;
using IntentKind = AppIntent::Kind;

// Handles a single event. It holds references to the state and the id source, so it must not
// outlive the reduce() call that created it.
class Step {
public:
    Step(AppControlState& state, const std::function<UUID()>& id) : s_(state), id_(id) {}

    // Replaces whatever was pending without asking, so callers decide beforehand whether that is
    // allowed. The new id goes into both pending and commandID: completed() matches against the
    // first, snapshot() against the second, which stays set after completion.
    Effects begin(AudioCommand command) {
        AudioOperation operation{id_(), std::move(command)};
        // Copied here, before the move into the effect below empties the local operation.
        s_.pending = operation;
        s_.commandID = operation.id;
        s_.failure.reset();
        return {AppControlEffect::execute(std::move(operation))};
    }

    // Predicts the close before the runtime reports it. Audio moves to stopping only if it is busy
    // or still needs cleanup; otherwise its phase is left alone.
    void markConnectionClosing() {
        s_.connection = ConnectionPhase::releasing;
        if (s_.audio.isBusy() || s_.cleanupRequired) s_.audio = AudioPhase::stopping;
    }

    bool closingPending() const { return s_.pending && s_.pending->command.isClosing(); }
    bool pendingIs(CommandKind kind) const { return s_.pending && s_.pending->command.kind() == kind; }

    Effects intent(const AppIntent& intent) {
        if (s_.lifecycle != AppLifecycle::active) return {};
        const bool phone = s_.platform == AudioPlatform::phone;
        switch (intent.kind()) {
        // Runs once per state: started is never reset, so a second `appeared` yields nothing. The
        // observe effect is placed ahead of the prepare operation in the returned list.
        case IntentKind::appeared: {
            if (s_.started) return {};
            s_.started = true;
            s_.connection = ConnectionPhase::discovering;
            Effects effects{AppControlEffect::observe()};
            for (auto& effect : begin(AudioCommand::prepare())) effects.push_back(std::move(effect));
            return effects;
        }
        case IntentKind::connect: {
            // A missing peer id becomes an empty string and is turned away by the same guard as an
            // empty one.
            const std::string peer = intent.peerID().value_or("");
            if (!phone || peer.empty() || s_.pending || s_.connected() || connectingOrReconnecting() ||
                s_.audio.isBusy()) {
                return {};
            }
            s_.connection = ConnectionPhase::connecting;
            return begin(AudioCommand::connect(peer));
        }
        case IntentKind::selectMode: {
            const AudioUseMode mode = intent.mode().value_or(AudioUseMode::microphone);
            // A pending startAudio is the one operation a mode change may replace; any other has
            // to finish first. Choosing the current mode is a no-op.
            if (!phone || mode == s_.mode || s_.audio == AudioPhase::stopping ||
                (s_.pending && !pendingIs(CommandKind::startAudio))) {
                return {};
            }
            // The mode itself is not changed yet. completed() sets it once the command succeeds,
            // and until then snapshot() leaves mode and audio untouched.
            s_.audio = AudioPhase::stopping;
            return begin(AudioCommand::selectMode(mode));
        }
        case IntentKind::discover:
            if (!phone || s_.pending || s_.connected() || connectingOrReconnecting() || s_.audio.isBusy()) return {};
            s_.connection = ConnectionPhase::discovering;
            return begin(AudioCommand::discover());
        case IntentKind::confirmPairing:
            if (s_.connection != ConnectionPhase::pairing || s_.pending) return {};
            s_.connection = ConnectionPhase::waitingForPeer;
            return begin(AudioCommand::confirmPairing());
        case IntentKind::dismissPairing:
            // disconnect() does not look at the connection phase, so without this check dismissing
            // a pairing could drop a link that is already ready.
            if (s_.connection != ConnectionPhase::pairing && s_.connection != ConnectionPhase::waitingForPeer) return {};
            return disconnect();
        case IntentKind::disconnect: return disconnect();
        case IntentKind::toggleService:
            if (phone || closingPending()) return {};
            // Pausing may replace a pending operation that is not a close, while preparing below
            // waits until nothing is pending.
            if (s_.listening) {
                markConnectionClosing();
                return begin(AudioCommand::pauseService());
            }
            if (s_.pending) return {};
            s_.connection = ConnectionPhase::discovering;
            return begin(AudioCommand::prepare());
        case IntentKind::toggleAudio:
            if (closingPending()) return {};
            // The order of these tests matters: states that need a stop are handled before
            // canStart() is asked. For example, with a ready connection, failed audio and
            // cleanupRequired set, the first toggle begins stopAudio; its success clears the flag,
            // and the next toggle can start audio.
            if (s_.connection == ConnectionPhase::reconnecting) return stopAudio();
            if (s_.audio == AudioPhase::preparing || s_.audio == AudioPhase::running) return stopAudio();
            if (s_.audio == AudioPhase::stopping) return {};
            if (s_.cleanupRequired) return stopAudio();
            if (!s_.canStart()) return {};
            s_.audio = AudioPhase::preparing;
            return begin(AudioCommand::startAudio());
        case IntentKind::stopAudio: return stopAudio();
        case IntentKind::requestPermission:
            if (!phone || s_.pending || s_.audio.isBusy()) return {};
            return begin(AudioCommand::requestMicrophonePermission());
        case IntentKind::openSettings: return {AppControlEffect::openSettings()};
        case IntentKind::shutdown:
            // Leaving the active phase makes intent() ignore all further intents. There is no
            // closingPending() check here, so a shutdown also takes over from a disconnect or
            // pauseService in flight.
            s_.lifecycle = AppLifecycle::shuttingDown;
            markConnectionClosing();
            return begin(AudioCommand::shutdown());
        case IntentKind::openAudioPermissionSettings:
            if (!phone || s_.connection != ConnectionPhase::ready || s_.mode == AudioUseMode::speaker ||
                s_.permission != MicrophonePermission::denied || s_.audio.isBusy() || s_.cleanupRequired) {
                return {};
            }
            return {AppControlEffect::openAudioPermissionSettings()};
        }
        return {};
    }

    Effects snapshot(const RuntimeSnapshot& snapshot) {
        // Revisions must strictly increase. With revision 5 stored, a snapshot numbered 5 or lower
        // is dropped; as the count starts at 0, a snapshot numbered 0 is dropped too.
        if (snapshot.revision <= s_.revision || s_.lifecycle == AppLifecycle::terminated) return {};
        // Stored before the command id is checked, so a snapshot from an older operation still
        // advances the revision although nothing else of it is used.
        s_.revision = snapshot.revision;
        // Snapshots are stamped with the runtime's latest command id; one from before the operation begun
        // last must not overwrite what that operation predicts.
        if (s_.commandID && snapshot.commandID != s_.commandID) return {};

        const std::optional<AudioCommand> pendingCommand =
            s_.pending ? std::optional<AudioCommand>(s_.pending->command) : std::nullopt;
        const bool closing = pendingCommand && pendingCommand->isClosing();

        // During a close, only a snapshot that itself says releasing is taken. One that still says
        // ready would undo the predicted phase; the final phase is set by completed().
        if (!(closing && snapshot.connection != ConnectionPhase::releasing)) {
            s_.connection = snapshot.connection;
            s_.listening = snapshot.listening;
        }
        s_.permission = snapshot.permission;
        s_.audioSystemAvailable = snapshot.audioSystemAvailable;
        s_.audioForegroundStartAllowed = snapshot.audioForegroundStartAllowed;
        s_.permissionWait = snapshot.permissionWait;
        s_.supportsDuplex = snapshot.supportsDuplex;

        bool audioTaken = false;
        // While one of these commands is pending, the snapshot's mode and audio phase are both
        // skipped, so a report of running audio cannot cancel the predicted stopping.
        const bool protectsAudio = pendingCommand && (pendingCommand->kind() == CommandKind::stopAudio ||
                                                      pendingCommand->kind() == CommandKind::selectMode || closing);
        if (!protectsAudio) {
            s_.mode = snapshot.mode;
            // Right after a start the runtime may still report idle. Without a failure attached,
            // that keeps the predicted preparing; with one, idle is taken over.
            const bool keepsPredictedStart = pendingCommand && pendingCommand->kind() == CommandKind::startAudio &&
                                             snapshot.audio == AudioPhase::idle && !snapshot.failure;
            if (!keepsPredictedStart) s_.audio = snapshot.audio;
            audioTaken = true;
        }

        s_.failure = snapshot.failure;
        // Snapshots only raise this flag. It is lowered in completed(), when a stop, mode change
        // or close succeeds.
        if (snapshot.failure && snapshot.failure->kind == AudioFailure::Kind::recovery) s_.cleanupRequired = true;

        const bool connectionHoldsAudio = s_.connection == ConnectionPhase::ready ||
                                          s_.connection == ConnectionPhase::reconnecting ||
                                          s_.connection == ConnectionPhase::releasing;
        // Audio reported as preparing or running without a connection phase that can hold it is
        // stopped. For example, running audio with a disconnected connection and nothing pending
        // becomes stopping and begins stopAudio. The audioTaken test keeps a stop already pending
        // from being begun again.
        if (!connectionHoldsAudio && audioTaken &&
            (snapshot.audio == AudioPhase::preparing || snapshot.audio == AudioPhase::running)) {
            s_.audio = AudioPhase::stopping;
            return begin(AudioCommand::stopAudio());
        }
        return {};
    }

    Effects completed(const AppControlEvent::Completed& completion) {
        // A replaced operation's completion carries an id that no longer matches and is dropped,
        // as is a repeated completion.
        if (!s_.pending || s_.pending->id != completion.id) return {};
        // Copied because the reset on the next line destroys the pending operation.
        const AudioCommand command = s_.pending->command;
        s_.pending.reset();

        if (completion.failure) {
            const AudioFailure& failure = *completion.failure;
            s_.failure = failure;
            const CommandKind kind = command.kind();
            // If a stop, mode change or close fails, audio resources may still be held, so a new
            // start is blocked until a cleanup succeeds.
            if (failure.kind == AudioFailure::Kind::recovery || kind == CommandKind::selectMode ||
                kind == CommandKind::stopAudio || command.isClosing()) {
                s_.cleanupRequired = true;
            }
            if (failure.kind == AudioFailure::Kind::connection) {
                s_.connection = ConnectionPhase::failed;
            } else {
                s_.audio = AudioPhase::failed;
                if (failure.kind == AudioFailure::Kind::permissionDenied) s_.permission = MicrophonePermission::denied;
            }
            // A failed shutdown makes the application active again, so intents, including another
            // shutdown, are accepted.
            if (kind == CommandKind::shutdown) s_.lifecycle = AppLifecycle::active;
            return {};
        }

        switch (command.kind()) {
        case CommandKind::selectMode:
            s_.mode = command.mode().value_or(s_.mode);
            s_.audio = AudioPhase::idle;
            s_.cleanupRequired = false;
            return {};
        case CommandKind::stopAudio:
            s_.audio = AudioPhase::idle;
            s_.cleanupRequired = false;
            return {};
        // Unlike pauseService below, this leaves listening as it was.
        case CommandKind::disconnect:
            s_.connection = ConnectionPhase::disconnected;
            s_.audio = AudioPhase::idle;
            s_.cleanupRequired = false;
            return {};
        case CommandKind::pauseService:
            s_.connection = ConnectionPhase::idle;
            s_.audio = AudioPhase::idle;
            s_.listening = false;
            s_.cleanupRequired = false;
            return {};
        case CommandKind::shutdown:
            s_.lifecycle = AppLifecycle::terminated;
            s_.connection = ConnectionPhase::idle;
            s_.audio = AudioPhase::idle;
            s_.listening = false;
            s_.cleanupRequired = false;
            return {AppControlEffect::cancelObservation()};
        // The other commands only stop being pending. Their result arrives by snapshot: after a
        // successful startAudio, audio stays preparing until a snapshot reports another phase.
        default: return {};
        }
    }

    // Ignored once a shutdown has begun, since the connection is being closed anyway.
    Effects observationFailed(const AppControlEvent::ObservationFailed& event) {
        if (s_.lifecycle != AppLifecycle::active) return {};
        s_.failure = event.failure;
        s_.connection = ConnectionPhase::failed;
        if (s_.audio.isBusy()) {
            s_.audio = AudioPhase::stopping;
            return begin(AudioCommand::stopAudio());
        }
        return {};
    }

private:
    bool connectingOrReconnecting() const {
        return s_.connection == ConnectionPhase::connecting || s_.connection == ConnectionPhase::reconnecting;
    }

    // Begins a disconnect whatever the connection phase, replacing any pending operation that is
    // not itself a close.
    Effects disconnect() {
        if (closingPending()) return {};
        markConnectionClosing();
        return begin(AudioCommand::disconnect());
    }

    // Begins a stop only if there is something to stop or clear; with idle audio and none of the
    // conditions below, it does nothing.
    Effects stopAudio() {
        if (closingPending()) return {};
        if (pendingIs(CommandKind::stopAudio)) return {};
        bool stop = false;
        if (s_.audio == AudioPhase::stopping) {
            // Audio already stopping normally needs no second stop. While reconnecting, one is
            // still begun, for example in place of a pending selectMode.
            stop = s_.connection == ConnectionPhase::reconnecting;
        } else if (s_.connection == ConnectionPhase::reconnecting || s_.audio.isBusy() || s_.cleanupRequired ||
                   pendingIs(CommandKind::startAudio) ||
                   (s_.failure && s_.failure->kind == AudioFailure::Kind::permissionDenied)) {
            stop = true;
        }
        if (!stop) return {};
        s_.audio = AudioPhase::stopping;
        return begin(AudioCommand::stopAudio());
    }

    AppControlState& s_;
    const std::function<UUID()>& id_;
};

} // namespace

// The lambda's explicit Effects return type gives all payload branches the same result type, as
// std::visit requires.
std::vector<AppControlEffect> AppControlMachine::reduce(AppControlState& state, const AppControlEvent& event,
                                                        const std::function<UUID()>& id) {
    Step step(state, id);
    return std::visit(
        [&](const auto& payload) -> Effects {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Payload, AppIntent>) {
                return step.intent(payload);
            } else if constexpr (std::is_same_v<Payload, RuntimeSnapshot>) {
                return step.snapshot(payload);
            } else if constexpr (std::is_same_v<Payload, AppControlEvent::Completed>) {
                return step.completed(payload);
            } else {
                return step.observationFailed(payload);
            }
        },
        event.value());
}

} // namespace jorvale
