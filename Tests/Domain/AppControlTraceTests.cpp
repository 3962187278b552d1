/*
 * Fixes the exact text and records that tracing produces for control states, events and effects. A
 * test takes a state before and after an event, passes both with the event and its effects to
 * AppControlTrace::record, and checks the outcome, reason, fields and context. Some tests run
 * AppControlMachine::reduce to get the later state, while others pass the same state twice to see
 * how an unchanged state is classified. The expected strings are literal, so a change in wording,
 * order or letter case fails here.
 */
#include "Shared/AppCore/Sources/Domain/AppControlTrace.h"

#include <gtest/gtest.h>

#include "Shared/AppCore/Sources/Domain/AppControlMachine.h"

namespace jorvale {
namespace {

// Parsed from lower case, while the expected trace text below is upper case, so the comparisons
// also cover the conversion. The result is dereferenced unchecked during static initialization, so
// the literal must stay a valid UUID.
const UUID kID = *UUID::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
const std::string kIDText = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Leaves the mode at its default, which is why the expected state text says microphone.
AppControlState readyMac() {
    AppControlState s(AudioPlatform::mac);
    s.started = true;
    s.connection = ConnectionPhase::ready;
    s.listening = true;
    s.permission = MicrophonePermission::granted;
    return s;
}

TEST(AppControlTrace, StateTextsFollowTheFixedLayout) {
    EXPECT_EQ(readyMac().traceState(),
              "active.ready.idle.microphone.granted.waiting=.listening=true.cleanup=false.pending=none.failure=none");
    AppControlState busy = readyMac();
    busy.lifecycle = AppLifecycle::shuttingDown;
    // The waits are listed microphone first here and localNetwork first in the snapshot below, yet
    // both texts read localNetwork,microphone. The output does not follow the order given.
    busy.permissionWait = {AudioPermissionWait::microphone, AudioPermissionWait::localNetwork};
    busy.cleanupRequired = true;
    // The pending part shows the command name with its mode, selectMode.duplex, and leaves out the
    // operation id. The failure part likewise shows the kind and not the message.
    busy.pending = AudioOperation{kID, AudioCommand::selectMode(AudioUseMode::duplex)};
    busy.failure = AudioFailure(AudioFailure::Kind::recovery, "x");
    EXPECT_EQ(busy.traceState(),
              "shuttingDown.ready.idle.microphone.granted.waiting=localNetwork,microphone.listening=true"
              ".cleanup=true.pending=selectMode.duplex.failure=recovery");

    // Snapshot text has no lifecycle, cleanup or pending part, so it starts at the connection
    // phase.
    RuntimeSnapshot snapshot;
    snapshot.connection = ConnectionPhase::waitingForPeer;
    snapshot.permissionWait = {AudioPermissionWait::localNetwork, AudioPermissionWait::microphone};
    snapshot.failure = AudioFailure(AudioFailure::Kind::permissionDenied, "x");
    EXPECT_EQ(snapshot.traceState(),
              "waitingForPeer.idle.microphone.unknown.waiting=localNetwork,microphone.listening=false"
              ".failure=permissionDenied");
}

TEST(AppControlTrace, IntentWithEffectsCarriesEffectsAndContext) {
    AppControlState before(AudioPlatform::mac);
    // reduce changes the state in place, so the copy keeps the earlier state available for the
    // record.
    AppControlState after = before;
    const AppControlEvent event = AppControlEvent::intent(AppIntent::appeared());
    // The id source always returns kID, which makes the id in the expected context predictable.
    // The effects field joins the effect names with commas in order, giving observe,prepare.
    const auto effects = AppControlMachine::reduce(after, event, [] { return kID; });
    const StateTraceRecord record = AppControlTrace::record(before, event, after, effects);
    EXPECT_EQ(record, StateTraceRecord("app.control", "intent.appeared", before.traceState(), after.traceState(),
                                       StateTraceOutcome::transition, "", StateTraceContext(kID, {}, {}),
                                       {{"platform", "mac"}, {"revision", "0"}, {"effects", "observe,prepare"}},
                                       StateTraceFrequency::control, std::nullopt));
}

TEST(AppControlTrace, IntentWithEffectsAndUnchangedTextIsAccepted) {
    const AppControlState state = readyMac();
    // The same state is passed as before and after, so the effect is what this record has to show.
    // The outcome is accepted, not transition, because the state text did not change.
    const auto record = AppControlTrace::record(state, AppControlEvent::intent(AppIntent::openSettings()), state,
                                                {AppControlEffect::openSettings()});
    EXPECT_EQ(record.outcome, StateTraceOutcome::accepted);
    EXPECT_EQ(record.reason, "");
    EXPECT_EQ(record.fields.at("effects"), "openSettings");
    EXPECT_EQ(record.context, StateTraceContext());
}

TEST(AppControlTrace, SnapshotRecordsAreFrequentWithSourceFields) {
    AppControlState state = readyMac();
    state.revision = 4;
    RuntimeSnapshot snapshot;
    snapshot.revision = 4;
    snapshot.commandID = kID;
    // Revision 4 against a state already at 4 counts as stale: an equal revision is not new
    // enough. Revision 5 further down is accepted, even with the same state on both sides and no
    // effects.
    const auto stale = AppControlTrace::record(state, AppControlEvent::snapshot(snapshot), state, {});
    EXPECT_EQ(stale.event, "runtime.snapshot");
    EXPECT_EQ(stale.outcome, StateTraceOutcome::ignored);
    EXPECT_EQ(stale.reason, "staleRevision");
    EXPECT_EQ(stale.frequency, StateTraceFrequency::frequent);
    EXPECT_EQ(stale.fields.at("sourceRevision"), "4");
    EXPECT_EQ(stale.fields.at("sourceOperationID"), kIDText);
    // With no effects the field is still present but empty, unlike sourceOperationID, which is
    // left out when the snapshot has no command id.
    EXPECT_EQ(stale.fields.at("effects"), "");

    snapshot.commandID.reset();
    snapshot.revision = 5;
    const auto unstamped = AppControlTrace::record(state, AppControlEvent::snapshot(snapshot), state, {});
    EXPECT_EQ(unstamped.fields.count("sourceOperationID"), 0u);
    EXPECT_EQ(unstamped.outcome, StateTraceOutcome::accepted);
}

TEST(AppControlTrace, CompletionNamesTheCompletedCommandAndId) {
    AppControlState before = readyMac();
    // A different command id in the state shows that the context takes its operation id from the
    // completion event.
    before.commandID = UUID::random();
    // The pending id equals the completed id, so the completion matches. The recorded name is
    // connect, without the peer argument.
    before.pending = AudioOperation{kID, AudioCommand::connect("peer-9")};
    AppControlState after = before;
    const AudioFailure failure(AudioFailure::Kind::connection, "连接失败");
    const AppControlEvent event = AppControlEvent::completed(kID, failure);
    // Only the changed state is needed here; the returned effects are dropped and the record gets
    // an empty list.
    AppControlMachine::reduce(after, event, [] { return UUID::random(); });
    const auto record = AppControlTrace::record(before, event, after, {});
    EXPECT_EQ(record.event, "command.completed");
    EXPECT_EQ(record.outcome, StateTraceOutcome::failed);
    EXPECT_EQ(record.reason, "connection");
    EXPECT_EQ(record.fields.at("completedCommand"), "connect");
    EXPECT_EQ(record.context.operationID, kIDText);

    // With nothing pending the same completion matches no operation. It is recorded as stale
    // without a command name, yet the context still carries the event's id.
    const AppControlState idle = readyMac();
    const auto stale = AppControlTrace::record(idle, event, idle, {});
    EXPECT_EQ(stale.reason, "staleCompletion");
    EXPECT_EQ(stale.fields.count("completedCommand"), 0u);
    EXPECT_EQ(stale.context.operationID, kIDText);
}

TEST(AppControlTrace, ObservationFailureRecord) {
    AppControlState state = readyMac();
    const AppControlEvent event =
        AppControlEvent::observationFailed(AudioFailure(AudioFailure::Kind::audio, "订阅中断"));
    EXPECT_EQ(AppControlTrace::record(state, event, state, {}).event, "runtime.failed");
    EXPECT_EQ(AppControlTrace::record(state, event, state, {}).reason, "audio");
    // The same event now meets a terminated lifecycle, so the reason changes from the failure
    // kind, audio, to lifecycleNotActive.
    state.lifecycle = AppLifecycle::terminated;
    const auto ignored = AppControlTrace::record(state, event, state, {});
    EXPECT_EQ(ignored.outcome, StateTraceOutcome::ignored);
    EXPECT_EQ(ignored.reason, "lifecycleNotActive");
}

TEST(AppControlTrace, TraceNamesOfIntentsCommandsAndEffects) {
    // Modes become part of the trace name, but a connect argument does not, so connect("p") is
    // traced as plain connect.
    const std::vector<std::pair<AudioCommand, std::string>> commands = {
        {AudioCommand::connect("p"), "connect"},
        {AudioCommand::selectMode(AudioUseMode::microphone), "selectMode.microphone"},
        {AudioCommand::selectMode(AudioUseMode::duplex), "selectMode.duplex"},
        {AudioCommand::prepare(), "prepare"},
        {AudioCommand::requestMicrophonePermission(), "requestMicrophonePermission"},
        {AudioCommand::openAudioPermissionSettings(), "openAudioPermissionSettings"},
        {AudioCommand::pauseService(), "pauseService"},
    };
    for (const auto& [command, name] : commands) EXPECT_EQ(command.traceName(), name);
    const std::vector<std::pair<AppIntent, std::string>> intents = {
        {AppIntent::connect("p"), "connect"},
        {AppIntent::selectMode(AudioUseMode::speaker), "selectMode.speaker"},
        {AppIntent::dismissPairing(), "dismissPairing"},
        {AppIntent::requestPermission(), "requestPermission"},
        {AppIntent::openAudioPermissionSettings(), "openAudioPermissionSettings"},
    };
    for (const auto& [intent, name] : intents) EXPECT_EQ(intent.traceName(), name);
    // An execute effect takes the name of the command it carries, which is how prepare appears in
    // the effects field of the intent test above.
    EXPECT_EQ(AppControlEffect::execute(AudioOperation{kID, AudioCommand::stopAudio()}).traceName(), "stopAudio");
    EXPECT_EQ(AppControlEffect::cancelObservation().traceName(), "cancelObservation");
}

} // namespace
} // namespace jorvale
