/*
 * Turns user actions and runtime reports into events for AppControlMachine, and the effects it
 * returns into asynchronous tasks. An action passes through the three child reducers and then
 * through step, which copies the control values out of the state, lets the machine change the copy
 * and writes it back. The tasks hold the runtime port and copied values rather than the state, and
 * they report by sending RuntimeUpdated, RuntimeFailed, CommandFinished or SettingsFailed, which
 * come back as new actions. Presentation values of a snapshot bypass the machine and have to be
 * applied before it runs.
 */
#include "Shared/AppCore/Sources/Features/AudioAppFeature.h"

#include <exception>
#include <utility>
#include <vector>

#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Domain/AppControlMachine.h"
#include "Shared/AppCore/Sources/Domain/AppControlTrace.h"
#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"

namespace jorvale::features {
namespace {

using Action = AudioAppFeature::Action;
using CommandKind = AudioCommand::Kind;

// Leaves the target alone when the values are equal, so a repeated snapshot costs a comparison
// rather than a copy of lists such as peers or events.
template <typename T, typename V>
void assignIfChanged(T& target, V&& value) {
    if (!(target == value)) target = std::forward<V>(value);
}

// Chooses the kind for an exception that is not already an AudioFailure: one thrown during
// startAudio is reported as audio, one during stopAudio as recovery. The switch has no default, so
// a compiler can warn about a command kind that was added but not sorted here.
AudioFailure::Kind failureKind(const AudioCommand& command) {
    switch (command.kind()) {
    case CommandKind::connect:
    case CommandKind::prepare:
    case CommandKind::discover:
    case CommandKind::confirmPairing: return AudioFailure::Kind::connection;
    case CommandKind::startAudio:
    case CommandKind::requestMicrophonePermission:
    case CommandKind::openSystemSettings:
    case CommandKind::openAudioPermissionSettings: return AudioFailure::Kind::audio;
    case CommandKind::selectMode:
    case CommandKind::stopAudio:
    case CommandKind::disconnect:
    case CommandKind::pauseService:
    case CommandKind::shutdown: break;
    }
    return AudioFailure::Kind::recovery;
}

Effect<Action> commandTask(AudioRuntimePort runtime, AudioOperation operation) {
    return Effect<Action>::run([runtime, operation](Send<Action> send) -> asio::awaitable<void> {
               // Stays empty when the operation succeeds, so CommandFinished without a failure
               // means success.
               std::optional<AudioFailure> failure;
               try {
                   AudioUseCases useCases(runtime);
                   co_await useCases.perform(operation);
               } catch (const platform::CancellationError&) {
                   co_return;
               } catch (const AudioFailure& thrown) {
                   failure = thrown;
               } catch (const std::exception& error) {
                   failure = AudioFailure(failureKind(operation.command), error.what());
               }
               // An operation can also finish or fail in another way after it was cancelled, and
               // that late result is dropped here. Otherwise the report carries the operation's
               // id, which ties it to its command.
               if (send.isCancelled()) co_return;
               send(AudioAppFeature::CommandFinished{operation.id, std::move(failure)});
           })
        .cancellable(cancelID(AudioAppFeature::CancelIDs::command), true);
}

// Forwards snapshots one at a time until the observation is cancelled or the stream ends.
// Cancellation shows up either as an exception from next or through the flag on send, and both end
// silently; an empty value without cancellation is the only way to RuntimeFailed.
Effect<Action> observationTask(AudioRuntimePort runtime) {
    return Effect<Action>::run([runtime](Send<Action> send) -> asio::awaitable<void> {
               RuntimeSnapshotStream snapshots = runtime.snapshots();
               for (;;) {
                   std::optional<RuntimeSnapshot> next;
                   try {
                       next = co_await snapshots.next();
                   } catch (const platform::CancellationError&) {
                       co_return;
                   }
                   // This must come before the test for an empty value. If a cancelled stream
                   // ended with one, the reverse order would report a deliberate stop as a runtime
                   // failure.
                   if (send.isCancelled()) co_return;
                   if (!next) break;
                   send(AudioAppFeature::RuntimeUpdated{std::move(*next)});
               }
               // The stream ended although nobody cancelled the observation: the runtime stopped publishing.
               // The machine takes this in only while the application is active.
               send(AudioAppFeature::RuntimeFailed{AudioAppFeature::snapshotsEndedFailure()});
           })
        .cancellable(cancelID(AudioAppFeature::CancelIDs::observation), false);
}

// Performs a command that has no operation id and therefore never produces CommandFinished. It
// leaves the command in progress untouched and reports trouble through SettingsFailed instead.
Effect<Action> settingsTask(AudioRuntimePort runtime, AudioCommand command) {
    return Effect<Action>::run([runtime, command](Send<Action> send) -> asio::awaitable<void> {
        std::optional<AudioFailure> failure;
        try {
            AudioUseCases useCases(runtime);
            co_await useCases.perform(command);
        } catch (const AudioFailure& thrown) {
            failure = thrown;
        } catch (const std::exception& error) {
            failure = AudioFailure(AudioFailure::Kind::audio, error.what());
        }
        // Success sends nothing, so an action arrives only when there is a failure to show.
        if (!failure || send.isCancelled()) co_return;
        send(AudioAppFeature::SettingsFailed{std::move(*failure)});
    });
}

// Presentation fields of a snapshot the machine is about to see.
void applyPresentation(AudioAppFeature::State& state, const RuntimeSnapshot& s) {
    // state.revision still belongs to an earlier snapshot here. With 7 stored, snapshots 7 and 6
    // are dropped and 8 goes on.
    if (s.revision <= state.revision || state.lifecycle == AppLifecycle::terminated) return;
    // The diagnostics are refreshed even from a snapshot stamped by another command; only the
    // connection and audio fields below wait for the matching one.
    assignIfChanged(state.diagnostics.metrics, s.metrics);
    assignIfChanged(state.diagnostics.events, s.events);
    assignIfChanged(state.diagnostics.detail, s.detail);
    // A snapshot without an id was not stamped by an older operation: it does not freeze the fields.
    const bool current = !state.commandID || !s.commandID || *s.commandID == *state.commandID;
    // While state.commandID is B, a snapshot stamped A stops here, and one stamped B or carrying
    // no id goes on.
    if (!current) return;
    auto& connection = state.connection;
    assignIfChanged(connection.peers, s.peers);
    assignIfChanged(connection.peerName, s.peerName);
    assignIfChanged(connection.peerPlatform, s.peerPlatform);
    assignIfChanged(connection.connectingPeerID, s.connectingPeerID);
    assignIfChanged(connection.pairingCode, s.pairingCode);
    // connection.phase is still the old phase, since setControl runs later. The device list is
    // therefore closed on entering ready or pairing, and a repeated ready snapshot does not close
    // a list opened since.
    if (s.connection != connection.phase &&
        (s.connection == ConnectionPhase::ready || s.connection == ConnectionPhase::pairing)) {
        connection.showingDevices = false;
    }
    assignIfChanged(state.audio.route, s.audioRoute);
    assignIfChanged(state.audio.speakerPlaybackWarning, s.speakerPlaybackWarning);
}

// Describes an action that bypasses the machine. The reason and fields stay empty, and the command
// id is the only identifier in the context.
StateTraceRecord ownRecord(const AppControlState& before, const AppControlState& after,
                           const std::optional<UUID>& commandID, std::string event, StateTraceOutcome outcome) {
    return StateTraceRecord("app.control", std::move(event), before.traceState(), after.traceState(), outcome, "",
                            StateTraceContext(commandID, std::nullopt, std::nullopt), {},
                            StateTraceFrequency::control, std::nullopt);
}

} // namespace

// The text tells the user in Chinese that the receiving service has stopped updating its state and
// that Jorvale should be quit and reopened.
AudioFailure AudioAppFeature::snapshotsEndedFailure() {
    return AudioFailure(AudioFailure::Kind::connection, "接收服务已停止更新状态，请退出后重新打开 Jorvale。");
}

Effect<Action> AudioAppFeature::reduce(State& state, const Action& action, const DependencyValues& dependencies) const {
    Effect<Action> effect;
    // These wrap a child's action in the parent's type, so whatever a child's effect sends returns
    // through this reducer.
    auto embedConnection = [](ConnectionFeature::Action a) { return Action(Connection{std::move(a)}); };
    auto embedAudio = [](AudioFeature::Action a) { return Action(Audio{std::move(a)}); };
    auto embedDiagnostics = [](DiagnosticsFeature::Action a) { return Action(Diagnostics{std::move(a)}); };
    effect.merge(scope(ConnectionFeature(), state.connection, action, dependencies, connectionAction, embedConnection));
    effect.merge(scope(AudioFeature(), state.audio, action, dependencies, audioAction, embedAudio));
    effect.merge(
        scope(DiagnosticsFeature(), state.diagnostics, action, dependencies, diagnosticsAction, embedDiagnostics));
    // step runs last and sees the state as the child reducers left it. Moving it ahead of them
    // would make it decide on values from before the action.
    effect.merge(step(state, action, dependencies));
    return effect;
}

// Picks one machine event for the action, or returns early through without when the machine has no
// part in it. On the machine path it then reduces a copy of the control state, writes that back,
// turns the effects into tasks and traces the step.
Effect<Action> AudioAppFeature::step(State& state, const Action& action, const DependencyValues& dependencies) const {
    const AudioRuntimePort runtime = audioRuntime(dependencies);
    // Kept unchanged for the trace as the starting point. The child reducers have already run, so
    // their changes are part of it.
    const AppControlState before = state.control();
    std::optional<AppControlEvent> event;

    // Handled without the machine: the effect and the event name of the own record.
    auto without = [&](Effect<Action> result, std::string name, StateTraceOutcome outcome) {
        // The control state is read again here, so the record sees what the branch assigned first,
        // such as the failure from SettingsFailed.
        runtime.trace(ownRecord(before, state.control(), state.commandID, std::move(name), outcome));
        return result;
    };

    if (std::holds_alternative<Appeared>(action)) {
        event = AppControlEvent::intent(AppIntent::appeared());
    } else if (std::holds_alternative<Shutdown>(action)) {
        event = AppControlEvent::intent(AppIntent::shutdown());
    } else if (const auto* updated = std::get_if<RuntimeUpdated>(&action)) {
        // This has to happen before the machine runs. Once setControl has stored this snapshot's
        // revision, the same snapshot would count as old and its fields would be skipped.
        applyPresentation(state, updated->snapshot);
        event = AppControlEvent::snapshot(updated->snapshot);
    } else if (const auto* failed = std::get_if<RuntimeFailed>(&action)) {
        event = AppControlEvent::observationFailed(failed->failure);
    } else if (const auto* finished = std::get_if<CommandFinished>(&action)) {
        event = AppControlEvent::completed(finished->id, finished->failure);
    } else if (const auto* settings = std::get_if<SettingsFailed>(&action)) {
        state.failure = settings->failure;
        return without(Effect<Action>::none(), "settings.failed", StateTraceOutcome::failed);
    } else if (const auto* diagnostics = diagnosticsAction(action)) {
        // The child reducer has had its turn with these actions, so only the trace is left to do.
        const bool show = std::holds_alternative<DiagnosticsFeature::ShowSettings>(*diagnostics);
        return without(Effect<Action>::none(), show ? "diagnostics.showSettings" : "diagnostics.dismissSettings",
                       StateTraceOutcome::accepted);
    } else if (const auto* audio = audioAction(action)) {
        // The last branch catches every audio action not named before it. A new one would stop the
        // audio until it gets a branch of its own.
        event = std::visit(
            [](const auto& a) -> AppControlEvent {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, AudioFeature::SelectMode>) {
                    return AppControlEvent::intent(AppIntent::selectMode(a.mode));
                } else if constexpr (std::is_same_v<A, AudioFeature::Toggle>) {
                    return AppControlEvent::intent(AppIntent::toggleAudio());
                } else if constexpr (std::is_same_v<A, AudioFeature::RequestPermission>) {
                    return AppControlEvent::intent(AppIntent::requestPermission());
                } else if constexpr (std::is_same_v<A, AudioFeature::OpenSettings>) {
                    return AppControlEvent::intent(AppIntent::openSettings());
                } else if constexpr (std::is_same_v<A, AudioFeature::OpenAudioPermissionSettings>) {
                    return AppControlEvent::intent(AppIntent::openAudioPermissionSettings());
                } else {
                    return AppControlEvent::intent(AppIntent::stopAudio());
                }
            },
            *audio);
    } else if (const auto* connection = connectionAction(action)) {
        using C = ConnectionFeature;
        if (std::holds_alternative<C::ShowDevices>(*connection) || std::holds_alternative<C::Refresh>(*connection)) {
            event = AppControlEvent::intent(AppIntent::discover());
        } else if (std::holds_alternative<C::DismissDevices>(*connection)) {
            // Closing the device list during a connection attempt also gives up the attempt,
            // through a disconnect. In any other phase it is only traced.
            if (state.connection.phase != ConnectionPhase::connecting) {
                return without(Effect<Action>::none(), "connection.dismissDevices", StateTraceOutcome::accepted);
            }
            event = AppControlEvent::intent(AppIntent::disconnect());
        } else if (std::holds_alternative<C::DismissPairing>(*connection)) {
            event = AppControlEvent::intent(AppIntent::dismissPairing());
        } else if (const auto* select = std::get_if<C::SelectPeer>(connection)) {
            // Only a listed peer that is not available is turned away. An id missing from the list
            // still goes to the machine as a connect intent.
            for (const auto& peer : state.connection.peers) {
                if (peer.id() == select->id && peer.availability != AudioPeerAvailability::available) {
                    return without(Effect<Action>::none(), "control.event", StateTraceOutcome::accepted);
                }
            }
            event = AppControlEvent::intent(AppIntent::connect(select->id));
        } else if (const auto* check = std::get_if<C::CheckPeer>(connection)) {
            // check is copied into the task because action is a reference that may be gone when
            // the coroutine runs. The task sends no action of its own.
            auto effect = Effect<Action>::run([runtime, check = *check](Send<Action>) -> asio::awaitable<void> {
                co_await runtime.checkPeer(check.id, check.manual);
            });
            return without(std::move(effect), "control.event", StateTraceOutcome::accepted);
        } else if (std::holds_alternative<C::ConfirmPairing>(*connection)) {
            event = AppControlEvent::intent(AppIntent::confirmPairing());
        } else if (std::holds_alternative<C::Disconnect>(*connection)) {
            event = AppControlEvent::intent(AppIntent::disconnect());
        } else {
            // Connection actions not named above all end up here, so a new one would toggle the
            // service until it is given a branch.
            event = AppControlEvent::intent(AppIntent::toggleService());
        }
    }

    AppControlState working = state.control();
    const std::function<UUID()> ids = uuid(dependencies);
    // event must hold a value here, so a new action has to set it in the chain above or return
    // through without. The machine changes only working, and setControl then carries the result
    // into the state.
    const std::vector<AppControlEffect> effects = AppControlMachine::reduce(working, *event, ids);
    state.setControl(working);

    // A code left over from a pairing that ended is never shown.
    if (state.connection.pairingCode && state.connection.phase != ConnectionPhase::pairing &&
        state.connection.phase != ConnectionPhase::waitingForPeer) {
        // The test has to follow setControl because it depends on the phase the machine has just
        // chosen. It also removes a code that applyPresentation took from this very snapshot.
        state.connection.pairingCode.reset();
    }

    Effect<Action> result;
    for (const auto& effect : effects) {
        switch (effect.kind()) {
        // Only an execute effect has its operation dereferenced, so the machine must supply one
        // with it.
        case AppControlEffect::Kind::execute: result.merge(commandTask(runtime, *effect.operation())); break;
        case AppControlEffect::Kind::observe: result.merge(observationTask(runtime)); break;
        case AppControlEffect::Kind::openSettings:
            result.merge(settingsTask(runtime, AudioCommand::openSystemSettings()));
            break;
        case AppControlEffect::Kind::openAudioPermissionSettings:
            result.merge(settingsTask(runtime, AudioCommand::openAudioPermissionSettings()));
            break;
        case AppControlEffect::Kind::cancelObservation:
            // This is the id observationTask registers under, so the snapshot loop is stopped
            // while tasks under the command id are not addressed.
            result.merge(Effect<Action>::cancel(cancelID(CancelIDs::observation)));
            break;
        }
    }

    StateTraceRecord record = AppControlTrace::record(before, *event, state.control(), effects);
    // Snapshots arrive continually, and one that neither moves the machine nor causes an effect is
    // not traced. A snapshot that only changes metrics leaves no record, while one that starts a
    // command does.
    const bool quietSnapshot =
        record.event == "runtime.snapshot" && record.outcome != StateTraceOutcome::transition && effects.empty();
    if (!quietSnapshot) runtime.trace(record);
    return result;
}

// Gathers values spread over the root, connection and audio states into the one value the machine
// works on. It must mirror setControl: a field forgotten here reaches the machine with its
// default, and one forgotten there loses the machine's change.
AppControlState AudioAppFeature::State::control() const {
    AppControlState c(platform);
    c.started = started;
    c.lifecycle = lifecycle;
    c.connection = connection.phase;
    c.audio = audio.phase;
    c.audioSystemAvailable = audioSystemAvailable;
    c.audioForegroundStartAllowed = audioForegroundStartAllowed;
    c.mode = audio.mode;
    c.permission = audio.permission;
    c.permissionWait = permissionWait;
    c.supportsDuplex = audio.supportsDuplex;
    c.listening = connection.listening;
    c.revision = revision;
    c.pending = pending;
    c.commandID = commandID;
    c.cleanupRequired = cleanupRequired;
    c.failure = failure;
    return c;
}

// The platform is not written back, since it is only an input to control(). Presentation values
// such as peers and metrics are not part of the control state and stay as they are.
void AudioAppFeature::State::setControl(const AppControlState& c) {
    assignIfChanged(started, c.started);
    assignIfChanged(lifecycle, c.lifecycle);
    assignIfChanged(revision, c.revision);
    assignIfChanged(connection.phase, c.connection);
    assignIfChanged(connection.listening, c.listening);
    assignIfChanged(audio.phase, c.audio);
    assignIfChanged(audioSystemAvailable, c.audioSystemAvailable);
    assignIfChanged(audioForegroundStartAllowed, c.audioForegroundStartAllowed);
    assignIfChanged(audio.mode, c.mode);
    assignIfChanged(audio.permission, c.permission);
    assignIfChanged(permissionWait, c.permissionWait);
    assignIfChanged(audio.supportsDuplex, c.supportsDuplex);
    assignIfChanged(pending, c.pending);
    assignIfChanged(commandID, c.commandID);
    assignIfChanged(cleanupRequired, c.cleanupRequired);
    assignIfChanged(failure, c.failure);
}

} // namespace jorvale::features
