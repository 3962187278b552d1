/*
 * Tests the pure state machine that controls connection and audio. Each table row gives a starting
 * state, one event, the expected change, the effects and the trace result, and a single
 * parameterised test runs them all through the reducer. Three longer tests then chain events to
 * check replaced operations, lasting cleanup and snapshot stamping. Two values tie everything
 * together: the revision, which must rise, and the command id, which must match the latest
 * operation begun. Expected states are made by changing a copy of the starting state, so a field
 * left out of a row must stay unchanged.
 */
#include "Shared/AppCore/Sources/Domain/AppControlMachine.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Shared/AppCore/Sources/Domain/AppControlTrace.h"

namespace jorvale {
namespace {

// Puts the number in the last byte and leaves the rest zero, so different numbers give different
// ids that are easy to tell apart in failure output.
UUID uuid(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

// The id the machine receives whenever it begins an operation.
const UUID kNew = uuid(0xAA);
// The id of the current operation in the starting states. Snapshots and completions carrying it
// are accepted as matching.
const UUID kOld = uuid(0x01);
// Stands for some other operation, so events that carry it must be treated as stale.
const UUID kOther = uuid(0x02);

// The baseline for most rows. Revision 10 makes a snapshot at 11 new and one at 10 stale. The
// command id is set while nothing is pending, as after a finished operation. The other values
// equal the defaults of snapshotFor, so an unmodified matching snapshot alters nothing but the
// revision.
AppControlState macReady() {
    AppControlState s(AudioPlatform::mac);
    s.started = true;
    s.connection = ConnectionPhase::ready;
    s.listening = true;
    s.mode = AudioUseMode::duplex;
    s.supportsDuplex = true;
    s.permission = MicrophonePermission::granted;
    s.revision = 10;
    s.commandID = kOld;
    return s;
}

// Differs from the Mac baseline in platform and mode alone. Microphone mode can start audio here,
// whereas the same mode on the Mac is ignored.
AppControlState phoneReady() {
    AppControlState s = macReady();
    s.platform = AudioPlatform::phone;
    s.mode = AudioUseMode::microphone;
    return s;
}

// Takes the state by value and returns the changed copy, so calls can be nested inside a table row
// without affecting any other row.
template <typename Change>
AppControlState with(AppControlState s, Change change) {
    change(s);
    return s;
}

// Sets the pending operation and the current command to the same id, which is the relation the
// machine keeps while an operation runs. It doesn't set the predicted phases; rows add those
// themselves, for example audio preparing for a pending start.
AppControlState withPending(AppControlState s, AudioCommand command) {
    s.pending = AudioOperation{kOld, std::move(command)};
    s.commandID = kOld;
    return s;
}

// Builds a snapshot of a ready, listening duplex runtime and applies the change last, so a row
// overrides only what it needs. The check before the call matters because calling an empty
// std::function throws.
RuntimeSnapshot snapshotFor(std::uint64_t revision, std::optional<UUID> commandID,
                            const std::function<void(RuntimeSnapshot&)>& change = {}) {
    RuntimeSnapshot s;
    s.revision = revision;
    s.commandID = commandID;
    s.connection = ConnectionPhase::ready;
    s.listening = true;
    s.mode = AudioUseMode::duplex;
    s.supportsDuplex = true;
    s.permission = MicrophonePermission::granted;
    if (change) change(s);
    return s;
}

// The kind decides both the state change and the trace reason: this one is traced as "connection",
// the next as "audio". The message is carried along in the failure.
const AudioFailure kConnectionFailure(AudioFailure::Kind::connection, "连接失败");
const AudioFailure kAudioFailure(AudioFailure::Kind::audio, "音频失败");
const AudioFailure kRecoveryFailure(AudioFailure::Kind::recovery, "恢复失败");
const AudioFailure kPermissionFailure(AudioFailure::Kind::permissionDenied, "没有麦克风权限");

// One step of the machine with everything it should produce. The starting state is also the basis
// for the expected one, so each row states differences only.
struct Row {
    const char* name;
    AppControlState before;
    AppControlEvent event;
    // Applied to `before` to give the expected state; operations begun carry kNew.
    std::function<void(AppControlState&)> change;
    // Trace names of the effects, in order.
    std::vector<std::string> effects;
    StateTraceOutcome outcome;
    std::string reason;
};

// GoogleTest finds this through the argument's namespace and prints the row's name instead of its
// raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The expected side of beginning an operation: it becomes pending, its id becomes current, and an
// earlier failure is cleared. Rows that start with a failure and begin an operation therefore
// expect none afterwards.
void begins(AppControlState& s, AudioCommand command) {
    s.pending = AudioOperation{kNew, std::move(command)};
    s.commandID = kNew;
    s.failure.reset();
}

// For ignored events the whole state must stay equal, including revision and pending operation. It
// also serves accepted intents that ask for an effect without changing state.
const auto kNoChange = [](AppControlState&) {};
using O = StateTraceOutcome;

// Rows are grouped by event type, and neighbours often differ in one condition to show which guard
// decides. They read constants such as kOld that are defined above the instantiation and are
// therefore initialised before the table is built.
std::vector<Row> rows() {
    return {
        // Intents.
        {"AppearedStartsObservingAndPrepares", AppControlState(AudioPlatform::mac),
         AppControlEvent::intent(AppIntent::appeared()),
         [](AppControlState& s) {
             // First appearance gives two effects in a fixed order, observing before preparing.
             // Only the second carries an operation, so a single id is requested.
             s.started = true;
             s.connection = ConnectionPhase::discovering;
             begins(s, AudioCommand::prepare());
         },
         {"observe", "prepare"}, O::transition, ""},
        {"SecondAppearedIsIgnored", macReady(), AppControlEvent::intent(AppIntent::appeared()), kNoChange, {},
         O::ignored, "alreadyStarted"},
        {"ConnectIgnoredOnMac", with(macReady(), [](auto& s) { s.connection = ConnectionPhase::idle; }),
         AppControlEvent::intent(AppIntent::connect("peer")), kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"DiscoverIgnoredOnMac", with(macReady(), [](auto& s) { s.connection = ConnectionPhase::idle; }),
         AppControlEvent::intent(AppIntent::discover()), kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"SelectModeIgnoredOnMac", macReady(), AppControlEvent::intent(AppIntent::selectMode(AudioUseMode::speaker)),
         kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"RequestPermissionIgnoredOnMac", macReady(), AppControlEvent::intent(AppIntent::requestPermission()),
         kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"ToggleServiceIgnoredOnPhone", phoneReady(), AppControlEvent::intent(AppIntent::toggleService()), kNoChange,
         {}, O::ignored, "guardRejectedOrIdempotent"},
        {"ConnectOnPhonePredictsConnecting",
         with(phoneReady(), [](auto& s) { s.connection = ConnectionPhase::discovering; }),
         AppControlEvent::intent(AppIntent::connect("peer-1")),
         [](AppControlState& s) {
             // The phase is predicted as soon as the intent arrives, without waiting for the
             // runtime. An empty peer name, in the next row, begins nothing.
             s.connection = ConnectionPhase::connecting;
             begins(s, AudioCommand::connect("peer-1"));
         },
         {"connect"}, O::transition, ""},
        {"ConnectWithEmptyPeerIgnored", with(phoneReady(), [](auto& s) { s.connection = ConnectionPhase::idle; }),
         AppControlEvent::intent(AppIntent::connect("")), kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"ToggleServiceWhileListeningReplacesPendingStart",
         with(withPending(macReady(), AudioCommand::startAudio()), [](auto& s) { s.audio = AudioPhase::preparing; }),
         AppControlEvent::intent(AppIntent::toggleService()),
         [](AppControlState& s) {
             // Pausing the service may replace a pending start, unlike most intents, which are
             // ignored while something is pending. Audio was preparing, so it is predicted to stop
             // as well.
             s.connection = ConnectionPhase::releasing;
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::pauseService());
         },
         {"pauseService"}, O::transition, ""},
        {"ToggleServiceWhileListeningKeepsIdleAudio", macReady(), AppControlEvent::intent(AppIntent::toggleService()),
         [](AppControlState& s) {
             // With idle audio and no cleanup due there is nothing to stop, so only the connection
             // phase is predicted.
             s.connection = ConnectionPhase::releasing;
             begins(s, AudioCommand::pauseService());
         },
         {"pauseService"}, O::transition, ""},
        {"ToggleServiceWithCleanupStopsAudioToo", with(macReady(), [](auto& s) { s.cleanupRequired = true; }),
         AppControlEvent::intent(AppIntent::toggleService()),
         [](AppControlState& s) {
             // Audio is idle here too, but outstanding cleanup makes the pause count as an audio
             // stop. The flag itself stays set until the operation completes.
             s.connection = ConnectionPhase::releasing;
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::pauseService());
         },
         {"pauseService"}, O::transition, ""},
        {"ToggleServiceNotListeningWithPendingIgnored",
         with(withPending(macReady(), AudioCommand::confirmPairing()), [](auto& s) { s.listening = false; }),
         AppControlEvent::intent(AppIntent::toggleService()), kNoChange, {}, O::ignored, "operationInFlight"},
        {"ToggleServiceNotListeningPrepares",
         with(macReady(), [](auto& s) {
             // With the service off, the same intent turns it on. The row above shows that this
             // direction is blocked by a pending operation, while pausing is not.
             s.listening = false;
             s.connection = ConnectionPhase::idle;
         }),
         AppControlEvent::intent(AppIntent::toggleService()),
         [](AppControlState& s) {
             s.connection = ConnectionPhase::discovering;
             begins(s, AudioCommand::prepare());
         },
         {"prepare"}, O::transition, ""},
        {"SecondDisconnectIgnored",
         with(withPending(macReady(), AudioCommand::disconnect()),
              [](auto& s) { s.connection = ConnectionPhase::releasing; }),
         AppControlEvent::intent(AppIntent::disconnect()), kNoChange, {}, O::ignored, "operationInFlight"},
        {"ShutdownReplacesPendingDisconnect",
         with(withPending(macReady(), AudioCommand::disconnect()),
              [](auto& s) { s.connection = ConnectionPhase::releasing; }),
         AppControlEvent::intent(AppIntent::shutdown()),
         [](AppControlState& s) {
             // Shutdown overrides a disconnect already under way, although a second disconnect is
             // ignored. The connection is releasing already, so only the lifecycle and the
             // operation change.
             s.lifecycle = AppLifecycle::shuttingDown;
             begins(s, AudioCommand::shutdown());
         },
         {"shutdown"}, O::transition, ""},
        {"DismissPairingWhileConnectingIgnored",
         with(phoneReady(), [](auto& s) { s.connection = ConnectionPhase::connecting; }),
         AppControlEvent::intent(AppIntent::dismissPairing()), kNoChange, {}, O::ignored,
         "guardRejectedOrIdempotent"},
        {"DismissPairingWhileWaitingDisconnects",
         with(macReady(), [](auto& s) { s.connection = ConnectionPhase::waitingForPeer; }),
         AppControlEvent::intent(AppIntent::dismissPairing()),
         [](AppControlState& s) {
             // Dismissing counts as a disconnect once pairing is waiting for the peer. During
             // connecting, the row before, it has no effect.
             s.connection = ConnectionPhase::releasing;
             begins(s, AudioCommand::disconnect());
         },
         {"disconnect"}, O::transition, ""},
        {"ConfirmPairingWaitsForPeer", with(macReady(), [](auto& s) { s.connection = ConnectionPhase::pairing; }),
         AppControlEvent::intent(AppIntent::confirmPairing()),
         [](AppControlState& s) {
             // Local confirmation isn't the end of pairing: the phase moves to waiting, and
             // becoming ready is left to a later snapshot.
             s.connection = ConnectionPhase::waitingForPeer;
             begins(s, AudioCommand::confirmPairing());
         },
         {"confirmPairing"}, O::transition, ""},
        {"ToggleAudioStartsDuplexOnMac", macReady(), AppControlEvent::intent(AppIntent::toggleAudio()),
         [](AppControlState& s) {
             // Starting needs a mode that the platform accepts. Duplex works on the Mac, while
             // microphone mode on the same otherwise ready state is ignored two rows below.
             s.audio = AudioPhase::preparing;
             begins(s, AudioCommand::startAudio());
         },
         {"startAudio"}, O::transition, ""},
        {"ToggleAudioStopsRunningAudio", with(macReady(), [](auto& s) { s.audio = AudioPhase::running; }),
         AppControlEvent::intent(AppIntent::toggleAudio()),
         [](AppControlState& s) {
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::transition, ""},
        {"ToggleAudioInMicrophoneModeOnMacIgnored",
         with(macReady(), [](auto& s) { s.mode = AudioUseMode::microphone; }),
         AppControlEvent::intent(AppIntent::toggleAudio()), kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"ToggleAudioWhileReconnectingStops",
         with(macReady(), [](auto& s) { s.connection = ConnectionPhase::reconnecting; }),
         AppControlEvent::intent(AppIntent::toggleAudio()),
         [](AppControlState& s) {
             // Audio is idle, yet the toggle stops rather than starts, because the connection is
             // being re-established. Starting needs a ready connection.
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::transition, ""},
        {"ToggleAudioWithCleanupStops", with(macReady(), [](auto& s) { s.cleanupRequired = true; }),
         AppControlEvent::intent(AppIntent::toggleAudio()),
         [](AppControlState& s) {
             // While cleanup is due, the toggle can only stop. The flag remains in the expected
             // state and is cleared by the stop's completion, not by its beginning.
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::transition, ""},
        {"ToggleAudioWhileConnectingIgnored",
         with(phoneReady(), [](auto& s) { s.connection = ConnectionPhase::connecting; }),
         AppControlEvent::intent(AppIntent::toggleAudio()), kNoChange, {}, O::ignored, "connectionNotReady"},
        {"ToggleAudioReadyOnPhoneStarts", phoneReady(), AppControlEvent::intent(AppIntent::toggleAudio()),
         [](AppControlState& s) {
             s.audio = AudioPhase::preparing;
             begins(s, AudioCommand::startAudio());
         },
         {"startAudio"}, O::transition, ""},
        {"ToggleAudioReadyButForegroundBlockedIgnored",
         with(phoneReady(), [](auto& s) { s.audioForegroundStartAllowed = false; }),
         AppControlEvent::intent(AppIntent::toggleAudio()), kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"ToggleAudioPermissionDeniedIgnored",
         with(phoneReady(), [](auto& s) {
             // Two obstacles hold at once, denied permission and an unfinished connection. The
             // trace must name the permission, which fixes the order in which reasons are chosen.
             s.permission = MicrophonePermission::denied;
             s.connection = ConnectionPhase::connecting;
         }),
         AppControlEvent::intent(AppIntent::toggleAudio()), kNoChange, {}, O::ignored, "permissionDenied"},
        {"ToggleAudioWithPendingIgnored", withPending(phoneReady(), AudioCommand::requestMicrophonePermission()),
         AppControlEvent::intent(AppIntent::toggleAudio()), kNoChange, {}, O::ignored, "operationInFlight"},
        {"ToggleAudioWhileStoppingIgnored",
         with(withPending(phoneReady(), AudioCommand::stopAudio()), [](auto& s) { s.audio = AudioPhase::stopping; }),
         AppControlEvent::intent(AppIntent::toggleAudio()), kNoChange, {}, O::ignored, "cleanupInProgress"},
        {"StopAudioWithPermissionFailureStops",
         with(macReady(), [](auto& s) { s.failure = kPermissionFailure; }),
         AppControlEvent::intent(AppIntent::stopAudio()),
         [](AppControlState& s) {
             // A stop is normally pointless with idle audio, but a permission failure still allows
             // one, and beginning it clears that failure. An ordinary audio failure in the next
             // row does not.
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::transition, ""},
        {"StopAudioWithAudioFailureIgnored", with(macReady(), [](auto& s) { s.failure = kAudioFailure; }),
         AppControlEvent::intent(AppIntent::stopAudio()), kNoChange, {}, O::ignored, "guardRejectedOrIdempotent"},
        {"StopAudioReplacesPendingStart",
         with(withPending(macReady(), AudioCommand::startAudio()), [](auto& s) { s.audio = AudioPhase::interrupted; }),
         AppControlEvent::intent(AppIntent::stopAudio()),
         [](AppControlState& s) {
             // A pending start doesn't block a stop, even after the audio phase has moved on to
             // interrupted. The start is replaced, and its later completion will carry an outdated
             // id.
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::transition, ""},
        {"StopAudioWhileStoppingAndReconnectingStopsAgain",
         with(macReady(), [](auto& s) {
             // Nothing is pending although audio is stopping, so another stop is allowed. The
             // phase is already right, which leaves only the operation to change.
             s.audio = AudioPhase::stopping;
             s.connection = ConnectionPhase::reconnecting;
         }),
         AppControlEvent::intent(AppIntent::stopAudio()), [](AppControlState& s) { begins(s, AudioCommand::stopAudio()); },
         {"stopAudio"}, O::transition, ""},
        {"StopAudioDuringPendingStopIgnored",
         with(withPending(macReady(), AudioCommand::stopAudio()), [](auto& s) {
             // Here a stop is already pending, so a second one isn't sent even though audio is
             // still shown as running.
             s.audio = AudioPhase::running;
         }),
         AppControlEvent::intent(AppIntent::stopAudio()), kNoChange, {}, O::ignored, "operationInFlight"},
        {"SelectModeReplacesPendingStart",
         with(withPending(phoneReady(), AudioCommand::startAudio()), [](auto& s) { s.audio = AudioPhase::preparing; }),
         AppControlEvent::intent(AppIntent::selectMode(AudioUseMode::speaker)),
         [](AppControlState& s) {
             // Changing mode also replaces a pending start. The new mode isn't predicted: the
             // state keeps microphone until the operation completes.
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::selectMode(AudioUseMode::speaker));
         },
         {"selectMode.speaker"}, O::transition, ""},
        {"SelectModeOfTheCurrentModeIgnored", phoneReady(),
         AppControlEvent::intent(AppIntent::selectMode(AudioUseMode::microphone)), kNoChange, {}, O::ignored,
         "guardRejectedOrIdempotent"},
        {"OpenSettingsAsksTheOwner", macReady(), AppControlEvent::intent(AppIntent::openSettings()), kNoChange,
         {"openSettings"}, O::accepted, ""},
        {"OpenAudioPermissionSettingsOnDeniedPhone",
         with(phoneReady(), [](auto& s) { s.permission = MicrophonePermission::denied; }),
         AppControlEvent::intent(AppIntent::openAudioPermissionSettings()), kNoChange,
         {"openAudioPermissionSettings"}, O::accepted, ""},
        {"OpenAudioPermissionSettingsIgnoredOnMac",
         with(macReady(), [](auto& s) { s.permission = MicrophonePermission::denied; }),
         AppControlEvent::intent(AppIntent::openAudioPermissionSettings()), kNoChange, {}, O::ignored,
         "guardRejectedOrIdempotent"},
        {"IntentWhileShuttingDownIgnored", with(macReady(), [](auto& s) { s.lifecycle = AppLifecycle::shuttingDown; }),
         AppControlEvent::intent(AppIntent::openSettings()), kNoChange, {}, O::ignored, "lifecycleNotActive"},

        // Snapshots.
        {"StaleRevisionIgnored", macReady(),
         AppControlEvent::snapshot(snapshotFor(10, kOld, [](auto& s) { s.connection = ConnectionPhase::failed; })),
         kNoChange, {}, O::ignored, "staleRevision"},
        {"OtherOperationOnlyRecordsRevision", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, kOther, [](auto& s) { s.connection = ConnectionPhase::failed; })),
         [](AppControlState& s) { s.revision = 11; }, {}, O::ignored, "staleOperation"},
        {"UnstampedSnapshotAfterAnOperationOnlyRecordsRevision", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, std::nullopt)), [](AppControlState& s) { s.revision = 11; }, {},
         O::ignored, "staleOperation"},
        {"SnapshotBeforeAnyOperationIsTakenIn",
         with(macReady(), [](auto& s) { s.commandID.reset(); }),
         AppControlEvent::snapshot(snapshotFor(11, std::nullopt, [](auto& s) { s.listening = false; })),
         [](AppControlState& s) {
             // With no operation begun yet, a snapshot without an id matches the machine's own
             // empty id. Once an operation has begun, as in the row above, such a snapshot moves
             // the revision and nothing else.
             s.revision = 11;
             s.listening = false;
         },
         {}, O::transition, ""},
        {"PendingStartKeepsPredictedPreparing",
         with(withPending(macReady(), AudioCommand::startAudio()), [](auto& s) { s.audio = AudioPhase::preparing; }),
         AppControlEvent::snapshot(snapshotFor(11, kOld)), [](AppControlState& s) { s.revision = 11; }, {},
         O::accepted, ""},
        {"PendingStartTakesIdleWithFailure",
         with(withPending(macReady(), AudioCommand::startAudio()), [](auto& s) { s.audio = AudioPhase::preparing; }),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) { s.failure = kAudioFailure; })),
         [](AppControlState& s) {
             // Idle audio together with a failure means that the start has ended badly, so the
             // predicted preparing gives way. Without a failure, in the row above, idle may just
             // predate the start and is not taken. The operation stays pending in both rows until
             // its completion arrives.
             s.revision = 11;
             s.audio = AudioPhase::idle;
             s.failure = kAudioFailure;
         },
         {}, O::transition, ""},
        {"PendingDisconnectKeepsPredictionsAgainstReady",
         with(withPending(macReady(), AudioCommand::disconnect()),
              [](auto& s) {
                  // Both phases are predictions made when the disconnect began, ahead of any
                  // report from the runtime.
                  s.connection = ConnectionPhase::releasing;
                  s.audio = AudioPhase::stopping;
              }),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // The snapshot still says ready, so it describes the time before the disconnect took
             // hold. Its audio, mode and listening values are dropped, while the permission is
             // taken because a disconnect doesn't predict it.
             s.listening = false;
             s.mode = AudioUseMode::speaker;
             s.audio = AudioPhase::running;
             s.permission = MicrophonePermission::denied;
         })),
         [](AppControlState& s) {
             s.revision = 11;
             s.permission = MicrophonePermission::denied;
         },
         {}, O::transition, ""},
        {"PendingDisconnectTakesReleasingButNotAudio",
         with(withPending(macReady(), AudioCommand::disconnect()),
              [](auto& s) {
                  s.connection = ConnectionPhase::releasing;
                  s.audio = AudioPhase::stopping;
              }),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // Now the runtime confirms the release, so its listening value is accepted. Audio
             // idle and the speaker mode are still held back: the state keeps stopping and duplex
             // until the operation completes.
             s.connection = ConnectionPhase::releasing;
             s.listening = false;
             s.mode = AudioUseMode::speaker;
             s.audio = AudioPhase::idle;
         })),
         [](AppControlState& s) {
             s.revision = 11;
             s.listening = false;
         },
         {}, O::transition, ""},
        {"DisconnectedWhileRunningStopsAudio", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // Nobody asked for a stop here. The snapshot itself reveals audio left running
             // without a connection.
             s.connection = ConnectionPhase::disconnected;
             s.audio = AudioPhase::running;
         })),
         [](AppControlState& s) {
             // The snapshot is taken in first and then a stop is begun with a new id. From that
             // point, further snapshots stamped kOld are stale.
             s.revision = 11;
             s.connection = ConnectionPhase::disconnected;
             s.audio = AudioPhase::stopping;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::transition, ""},
        {"ReconnectingWhileRunningKeepsAudio", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // Reconnecting counts as a temporary loss, so audio keeps running and no stop is
             // issued, in contrast to the disconnected case above.
             s.connection = ConnectionPhase::reconnecting;
             s.audio = AudioPhase::running;
         })),
         [](AppControlState& s) {
             s.revision = 11;
             s.connection = ConnectionPhase::reconnecting;
             s.audio = AudioPhase::running;
         },
         {}, O::transition, ""},
        {"ReleasingWhileRunningKeepsAudio", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // The audio phase used here is preparing. Releasing doesn't trigger a stop either, so
             // both reported phases are taken as they are.
             s.connection = ConnectionPhase::releasing;
             s.audio = AudioPhase::preparing;
         })),
         [](AppControlState& s) {
             s.revision = 11;
             s.connection = ConnectionPhase::releasing;
             s.audio = AudioPhase::preparing;
         },
         {}, O::transition, ""},
        {"PendingDisconnectStillTakesSystemFlagsAndWaits",
         with(withPending(macReady(), AudioCommand::disconnect()),
              [](auto& s) {
                  s.connection = ConnectionPhase::releasing;
                  s.audio = AudioPhase::stopping;
              }),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // The connection stays at the helper's default of ready, so the predicted release is
             // kept. The flags below describe the system and its abilities, not the progress of
             // the disconnect, and apply regardless.
             s.audioSystemAvailable = false;
             s.audioForegroundStartAllowed = false;
             s.permissionWait = {AudioPermissionWait::localNetwork};
             s.supportsDuplex = false;
         })),
         [](AppControlState& s) {
             s.revision = 11;
             s.audioSystemAvailable = false;
             s.audioForegroundStartAllowed = false;
             s.permissionWait = {AudioPermissionWait::localNetwork};
             s.supportsDuplex = false;
         },
         {}, O::transition, ""},
        {"DisconnectedWhileStoppingTakesStopping", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
             // Audio is already stopping, so the disconnection must not begin another stop. The
             // phases are copied and no effect results.
             s.connection = ConnectionPhase::disconnected;
             s.audio = AudioPhase::stopping;
         })),
         [](AppControlState& s) {
             s.revision = 11;
             s.connection = ConnectionPhase::disconnected;
             s.audio = AudioPhase::stopping;
         },
         {}, O::transition, ""},
        {"RecoveryFailureRequiresCleanup", macReady(),
         AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) { s.failure = kRecoveryFailure; })),
         [](AppControlState& s) {
             // A recovery failure means that audio resources may need releasing, so it sets the
             // cleanup flag although the audio phase is idle.
             s.revision = 11;
             s.failure = kRecoveryFailure;
             s.cleanupRequired = true;
         },
         {}, O::transition, ""},
        {"SnapshotWithoutFailureKeepsCleanup",
         with(macReady(), [](auto& s) {
             s.cleanupRequired = true;
             s.failure = kRecoveryFailure;
         }),
         AppControlEvent::snapshot(snapshotFor(11, kOld)),
         [](AppControlState& s) {
             // The failure follows the snapshot and disappears, but the cleanup flag stays. A
             // snapshot that merely lacks a failure is no proof that the cleanup was done.
             s.revision = 11;
             s.failure.reset();
         },
         {}, O::transition, ""},
        {"SnapshotAfterTerminationIgnored", with(macReady(), [](auto& s) { s.lifecycle = AppLifecycle::terminated; }),
         AppControlEvent::snapshot(snapshotFor(11, kOld)), kNoChange, {}, O::ignored, "terminated"},

        // Completions.
        {"ConnectFailureMarksConnectionFailed",
         with(withPending(phoneReady(), AudioCommand::connect("p")),
              [](auto& s) { s.connection = ConnectionPhase::connecting; }),
         AppControlEvent::completed(kOld, kConnectionFailure),
         [](AppControlState& s) {
             // A failed completion ends the operation and keeps the failure. The command id isn't
             // cleared, so later snapshots from the same operation still match.
             s.pending.reset();
             s.failure = kConnectionFailure;
             s.connection = ConnectionPhase::failed;
         },
         {}, O::failed, "connection"},
        {"SelectModeAudioFailureRequiresCleanup",
         with(withPending(phoneReady(), AudioCommand::selectMode(AudioUseMode::speaker)),
              [](auto& s) { s.audio = AudioPhase::stopping; }),
         AppControlEvent::completed(kOld, kAudioFailure),
         [](AppControlState& s) {
             // The mode stays microphone because the switch failed. Audio may be half changed, so
             // cleanup is required before another start.
             s.pending.reset();
             s.failure = kAudioFailure;
             s.audio = AudioPhase::failed;
             s.cleanupRequired = true;
         },
         {}, O::failed, "audio"},
        {"StartPermissionFailureDeniesPermission", withPending(phoneReady(), AudioCommand::startAudio()),
         AppControlEvent::completed(kOld, kPermissionFailure),
         [](AppControlState& s) {
             // The failure also corrects the stored permission to denied. Unlike an audio failure,
             // it leaves nothing to clean up, so that flag stays false.
             s.pending.reset();
             s.failure = kPermissionFailure;
             s.audio = AudioPhase::failed;
             s.permission = MicrophonePermission::denied;
         },
         {}, O::failed, "permissionDenied"},
        {"FailedShutdownReturnsToActive",
         with(withPending(macReady(), AudioCommand::shutdown()),
              [](auto& s) {
                  s.lifecycle = AppLifecycle::shuttingDown;
                  s.connection = ConnectionPhase::releasing;
              }),
         AppControlEvent::completed(kOld, kAudioFailure),
         [](AppControlState& s) {
             // A shutdown that fails brings the lifecycle back to active, so intents are accepted
             // again and it can be retried. The connection phase isn't rolled back and remains
             // releasing.
             s.pending.reset();
             s.failure = kAudioFailure;
             s.audio = AudioPhase::failed;
             s.cleanupRequired = true;
             s.lifecycle = AppLifecycle::active;
         },
         {}, O::failed, "audio"},
        {"ShutdownTerminatesAndCancelsObservation",
         with(withPending(macReady(), AudioCommand::shutdown()),
              [](auto& s) {
                  s.lifecycle = AppLifecycle::shuttingDown;
                  s.connection = ConnectionPhase::releasing;
                  s.audio = AudioPhase::stopping;
                  s.cleanupRequired = true;
              }),
         AppControlEvent::completed(kOld, std::nullopt),
         [](AppControlState& s) {
             // Success ends everything at once: phases go to idle, listening and cleanup are
             // cleared, and observation is cancelled because later snapshots would be ignored
             // anyway.
             s.pending.reset();
             s.lifecycle = AppLifecycle::terminated;
             s.connection = ConnectionPhase::idle;
             s.audio = AudioPhase::idle;
             s.listening = false;
             s.cleanupRequired = false;
         },
         {"cancelObservation"}, O::transition, ""},
        {"PauseServiceCompletes",
         with(withPending(macReady(), AudioCommand::pauseService()),
              [](auto& s) { s.connection = ConnectionPhase::releasing; }),
         AppControlEvent::completed(kOld, std::nullopt),
         [](AppControlState& s) {
             // Pausing ends in idle with listening off, whereas the disconnect in the next row
             // ends in disconnected and leaves listening on.
             s.pending.reset();
             s.connection = ConnectionPhase::idle;
             s.listening = false;
         },
         {}, O::transition, ""},
        {"DisconnectCompletes",
         with(withPending(macReady(), AudioCommand::disconnect()),
              [](auto& s) {
                  s.connection = ConnectionPhase::releasing;
                  s.cleanupRequired = true;
                  s.audio = AudioPhase::stopping;
              }),
         AppControlEvent::completed(kOld, std::nullopt),
         [](AppControlState& s) {
             // Completion of a disconnect counts as a finished audio stop: the phase returns to
             // idle and the cleanup flag is cleared, though the command wasn't stopAudio.
             s.pending.reset();
             s.connection = ConnectionPhase::disconnected;
             s.audio = AudioPhase::idle;
             s.cleanupRequired = false;
         },
         {}, O::transition, ""},
        {"SelectModeCompletesWithTheMode",
         with(withPending(phoneReady(), AudioCommand::selectMode(AudioUseMode::duplex)),
              [](auto& s) { s.audio = AudioPhase::stopping; }),
         AppControlEvent::completed(kOld, std::nullopt),
         [](AppControlState& s) {
             // The mode comes from the pending command, so it has to be read before the operation
             // is cleared. The completion event itself carries only an id and an optional failure.
             s.pending.reset();
             s.mode = AudioUseMode::duplex;
             s.audio = AudioPhase::idle;
         },
         {}, O::transition, ""},
        {"PrepareCompletionOnlyClearsPending",
         with(withPending(macReady(), AudioCommand::prepare()), [](auto& s) { s.failure = kAudioFailure; }),
         AppControlEvent::completed(kOld, std::nullopt), [](AppControlState& s) { s.pending.reset(); }, {},
         O::transition, ""},
        {"StaleCompletionIgnored", withPending(macReady(), AudioCommand::startAudio()),
         AppControlEvent::completed(kOther, kAudioFailure), kNoChange, {}, O::ignored, "staleCompletion"},
        {"CompletionWithNothingPendingIgnored", macReady(), AppControlEvent::completed(kOld, std::nullopt), kNoChange,
         {}, O::ignored, "staleCompletion"},

        // Observation failures.
        {"ObservationFailureWhileShuttingDownIgnored",
         with(macReady(), [](auto& s) { s.lifecycle = AppLifecycle::shuttingDown; }),
         AppControlEvent::observationFailed(kConnectionFailure), kNoChange, {}, O::ignored, "lifecycleNotActive"},
        {"ObservationFailureWhileStoppingStopsAgain", with(macReady(), [](auto& s) { s.audio = AudioPhase::stopping; }),
         AppControlEvent::observationFailed(kConnectionFailure),
         [](AppControlState& s) {
             // Losing observation while audio is stopping leaves its end unknown, so a new stop is
             // begun. That clears the failure from the state, which is why the failure shows only
             // in the trace outcome and reason.
             s.connection = ConnectionPhase::failed;
             begins(s, AudioCommand::stopAudio());
         },
         {"stopAudio"}, O::failed, "connection"},
        {"ObservationFailureWhileIdleMarksFailed", macReady(), AppControlEvent::observationFailed(kAudioFailure),
         [](AppControlState& s) {
             // With idle audio no stop is needed and the failure stays visible. The connection is
             // marked failed even though the failure is of the audio kind.
             s.failure = kAudioFailure;
             s.connection = ConnectionPhase::failed;
         },
         {}, O::failed, "audio"},
    };
}

class AppControlMachineTable : public testing::TestWithParam<Row> {};

TEST_P(AppControlMachineTable, StepGivesStateEffectsAndTrace) {
    const Row& row = GetParam();
    // The reducer changes its argument in place, so it works on a copy. The untouched starting
    // state is needed again for the expectation and for the trace.
    AppControlState state = row.before;
    int idCalls = 0;
    // Ids come from a callback rather than from inside the reducer, which keeps results repeatable
    // and lets the test count how many were requested.
    const auto effects = AppControlMachine::reduce(state, row.event, [&] {
        ++idCalls;
        return kNew;
    });

    AppControlState expected = row.before;
    row.change(expected);
    EXPECT_EQ(state, expected) << "got      " << state << "\nexpected " << expected;

    std::vector<std::string> names;
    int executes = 0;
    for (const auto& effect : effects) {
        names.push_back(effect.traceName());
        if (effect.kind() == AppControlEffect::Kind::execute) {
            ++executes;
            // Stops the test before the optional is dereferenced below.
            ASSERT_TRUE(effect.operation());
            EXPECT_EQ(effect.operation()->id, kNew);
            // What the caller is told to execute must be exactly what the state waits for.
            // Otherwise its completion would not match and the operation would stay pending.
            EXPECT_EQ(state.pending, effect.operation());
        }
    }
    EXPECT_EQ(names, row.effects);
    // Ignored events and effects such as observe or openSettings must not consume an id, so their
    // count is zero.
    EXPECT_EQ(idCalls, executes) << "one fresh id per operation begun";

    // The trace is derived from the states before and after, the event and the effects, so a wrong
    // step can also show up as a wrong outcome or reason.
    const StateTraceRecord trace = AppControlTrace::record(row.before, row.event, state, effects);
    EXPECT_EQ(trace.outcome, row.outcome) << trace;
    EXPECT_EQ(trace.reason, row.reason) << trace;
}

// Row names become test names, so they must be unique and limited to characters GoogleTest
// accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Steps, AppControlMachineTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(AppControlMachine, LateCompletionOfAReplacedOperationIsIgnored) {
    AppControlState state = macReady();
    UUID next = uuid(0x10);
    // Captures by reference, so assigning `next` between steps gives each operation its own id:
    // 0x10 for the start and 0x11 for the pause.
    const auto id = [&] { return next; };
    AppControlMachine::reduce(state, AppControlEvent::intent(AppIntent::toggleAudio()), id);
    // Copied now because the pending operation is overwritten by the pause in the next step.
    const UUID startID = state.pending->id;
    next = uuid(0x11);
    AppControlMachine::reduce(state, AppControlEvent::intent(AppIntent::toggleService()), id);
    ASSERT_EQ(state.pending->command, AudioCommand::pauseService());
    const AppControlState before = state;
    // The late failure of the start must not mark audio as failed, since the pause now owns the
    // outcome.
    EXPECT_TRUE(AppControlMachine::reduce(state, AppControlEvent::completed(startID, kAudioFailure), id).empty());
    EXPECT_EQ(state, before);
    // Snapshots stamped with the replaced start no longer apply.
    AppControlMachine::reduce(state, AppControlEvent::snapshot(snapshotFor(50, startID)), id);
    EXPECT_EQ(state.connection, ConnectionPhase::releasing);
    // The revision jumps from 10 to 50 even though the content was dropped, so a later snapshot at
    // 50 or below counts as stale whatever its id.
    EXPECT_EQ(state.revision, 50u);
}

// Follows the cleanup flag through a whole cycle: set by a recovery failure, kept by a healthy
// snapshot, and cleared once a stop completes.
TEST(AppControlMachine, CleanupFromRecoveryLastsUntilAStopCompletes) {
    AppControlState state = macReady();
    const auto id = [] { return kNew; };
    AppControlMachine::reduce(state, AppControlEvent::snapshot(snapshotFor(11, kOld, [](auto& s) {
                                  s.failure = kRecoveryFailure;
                              })),
                              id);
    // Revision 12 has to exceed the 11 before it, or the snapshot would be ignored and the check
    // that cleanup persists would prove nothing.
    AppControlMachine::reduce(state, AppControlEvent::snapshot(snapshotFor(12, kOld)), id);
    EXPECT_TRUE(state.cleanupRequired);
    // The connection is ready and nothing is pending, so the cleanup flag alone blocks a start
    // here. The toggle below therefore yields a stop.
    EXPECT_FALSE(state.canStart());
    const auto effects = AppControlMachine::reduce(state, AppControlEvent::intent(AppIntent::toggleAudio()), id);
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].traceName(), "stopAudio");
    AppControlMachine::reduce(state, AppControlEvent::completed(kNew, std::nullopt), id);
    EXPECT_FALSE(state.cleanupRequired);
    EXPECT_EQ(state.audio, AudioPhase::idle);
}

// The runtime's side of the contract the machine relies on: it adopts the id of each operation it is asked
// to execute before running the command and stamps every snapshot it publishes with the latest such id.
struct StampingRuntime {
    // Empty until the first operation is executed, so early snapshots go out without a stamp.
    std::optional<UUID> currentCommand;
    std::uint64_t revision = 0;

    void execute(const AppControlEffect& effect) {
        // Effects without an operation, such as observe, leave the current id as it was.
        if (effect.operation()) currentCommand = effect.operation()->id;
    }
    RuntimeSnapshot publish(const std::function<void(RuntimeSnapshot&)>& change) {
        RuntimeSnapshot snapshot;
        // Incremented before use, so revisions begin at 1 and rise with each publication, also for
        // snapshots that arrive late.
        snapshot.revision = ++revision;
        snapshot.commandID = currentCommand;
        change(snapshot);
        return snapshot;
    }
};

TEST(AppControlMachine, TakesInOnlySnapshotsStampedAfterTheLatestOperationBegan) {
    AppControlState state(AudioPlatform::mac);
    StampingRuntime runtime;
    std::uint8_t counter = 0x20;
    // Each operation gets a new id, beginning with 0x21, so one operation's stamp can't match
    // another's.
    const auto id = [&] { return uuid(++counter); };

    // Before any operation an unstamped snapshot is taken in.
    AppControlMachine::reduce(state, AppControlEvent::snapshot(runtime.publish([](auto& s) { s.detail = "a"; })), id);
    EXPECT_EQ(state.revision, 1u);

    const auto appeared = AppControlMachine::reduce(state, AppControlEvent::intent(AppIntent::appeared()), id);
    // The effects are observe and then prepare, so index 1 is the one that carries an operation.
    ASSERT_EQ(appeared.size(), 2u);
    // Published before the runtime began `prepare`: still unstamped when it arrives.
    const RuntimeSnapshot inTransit = runtime.publish([](auto& s) { s.connection = ConnectionPhase::idle; });
    // The order is the point of the test: revision 2 was published before this call and has no
    // stamp, while revision 3 is published after it and carries the id of prepare.
    runtime.execute(appeared[1]);
    const RuntimeSnapshot ready = runtime.publish([](auto& s) {
        s.connection = ConnectionPhase::ready;
        s.listening = true;
        s.mode = AudioUseMode::duplex;
        s.supportsDuplex = true;
    });

    // Revision 2 is newer than 1, so the revision check alone would let it through. The missing id
    // is what rejects its idle phase.
    AppControlMachine::reduce(state, AppControlEvent::snapshot(inTransit), id);
    EXPECT_EQ(state.connection, ConnectionPhase::discovering) << "the prediction survives the old snapshot";
    AppControlMachine::reduce(state, AppControlEvent::snapshot(ready), id);
    EXPECT_EQ(state.connection, ConnectionPhase::ready);
    EXPECT_TRUE(state.listening);
    AppControlMachine::reduce(state, AppControlEvent::completed(appeared[1].operation()->id, std::nullopt), id);
    EXPECT_FALSE(state.pending);
    EXPECT_TRUE(state.canStart());

    // After the completion the id stays current: later snapshots of the same operation still apply.
    AppControlMachine::reduce(state, AppControlEvent::snapshot(runtime.publish([](auto& s) {
                                  // The fields are repeated because each publication begins from a
                                  // default snapshot, not from the previous one. Leaving them out
                                  // would report the defaults as the new state.
                                  s.connection = ConnectionPhase::ready;
                                  s.listening = true;
                                  s.mode = AudioUseMode::duplex;
                                  s.supportsDuplex = true;
                                  s.audio = AudioPhase::interrupted;
                              })),
                              id);
    EXPECT_EQ(state.audio, AudioPhase::interrupted);

    // A start begun now makes the runtime's earlier stamp stale until the runtime adopts the new id.
    const auto start = AppControlMachine::reduce(state, AppControlEvent::intent(AppIntent::toggleAudio()), id);
    // The toggle begins a start from interrupted audio, since the earlier operation has completed
    // and the connection is ready.
    ASSERT_EQ(start.size(), 1u);
    AppControlMachine::reduce(state, AppControlEvent::snapshot(runtime.publish([](auto& s) {
                                  s.connection = ConnectionPhase::failed;
                              })),
                              id);
    // The failed phase was stamped with the id of prepare while the start is already current, so
    // it is dropped along with its idle audio, and the prediction holds.
    EXPECT_EQ(state.connection, ConnectionPhase::ready);
    EXPECT_EQ(state.audio, AudioPhase::preparing);
    // From here on the runtime stamps snapshots with the start's id, so the next one can replace
    // preparing with running.
    runtime.execute(start[0]);
    AppControlMachine::reduce(state, AppControlEvent::snapshot(runtime.publish([](auto& s) {
                                  s.connection = ConnectionPhase::ready;
                                  s.mode = AudioUseMode::duplex;
                                  s.audio = AudioPhase::running;
                              })),
                              id);
    EXPECT_EQ(state.audio, AudioPhase::running);
}

} // namespace
} // namespace jorvale
