#pragma once
// The root reducer of the application store. Child steps (connection, audio, diagnostics) run first; then
// this feature turns the action into one control event, folds it through AppControlMachine on the
// projection `control()`, writes the result back, maps the machine's effects to store effects (commands
// under the cancel id `command` with cancel-in-flight, snapshot observation under `observation`), and
// delivers at most one "app.control" trace through the runtime port before any effect runs.
//
// Snapshot presentation fields (peers, peer name, pairing code, route, ...) are taken from a newer snapshot
// when the state has no command id, when the snapshot carries the state's id, or when the snapshot carries
// no id at all: a snapshot without an id is not stamped by an older operation, so it never freezes them.
// An observation whose snapshot stream ends without being cancelled is reported as a runtime failure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AppControlState.h"
#include "Shared/AppCore/Sources/Domain/AppLifecycle.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioOperation.h"
#include "Shared/AppCore/Sources/Domain/AudioPermissionWait.h"
#include "Shared/AppCore/Sources/Domain/AudioPlatform.h"
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"
#include "Shared/AppCore/Sources/Features/AudioFeature.h"
#include "Shared/AppCore/Sources/Features/ConnectionFeature.h"
#include "Shared/AppCore/Sources/Features/DiagnosticsFeature.h"
#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::features {

struct AudioAppFeature {
    struct State {
        explicit State(AudioPlatform platform) : platform(platform) {}

        AudioPlatform platform;
        ConnectionFeature::State connection;
        AudioFeature::State audio;
        DiagnosticsFeature::State diagnostics;
        bool started = false;
        std::uint64_t revision = 0;
        std::optional<AudioOperation> pending;
        std::optional<UUID> commandID;
        AppLifecycle lifecycle = AppLifecycle::active;
        bool cleanupRequired = false;
        bool audioSystemAvailable = true;
        bool audioForegroundStartAllowed = true;
        std::set<AudioPermissionWait> permissionWait;
        std::optional<AudioFailure> failure;

        bool operator==(const State&) const = default;

        // The control machine's view of this state, and its write-back.
        AppControlState control() const;
        void setControl(const AppControlState& control);

        // Derived texts and flags for the windows.
        std::string title() const;
        std::string subtitle() const;
        bool connected() const;
        bool canStart() const;
    };

    struct Appeared { bool operator==(const Appeared&) const = default; };
    struct Shutdown { bool operator==(const Shutdown&) const = default; };
    struct RuntimeUpdated {
        RuntimeSnapshot snapshot;
        bool operator==(const RuntimeUpdated&) const = default;
    };
    struct RuntimeFailed {
        AudioFailure failure;
        bool operator==(const RuntimeFailed&) const = default;
    };
    struct Connection {
        ConnectionFeature::Action action;
        bool operator==(const Connection&) const = default;
    };
    struct Audio {
        AudioFeature::Action action;
        bool operator==(const Audio&) const = default;
    };
    struct Diagnostics {
        DiagnosticsFeature::Action action;
        bool operator==(const Diagnostics&) const = default;
    };
    struct CommandFinished {
        UUID id;
        std::optional<AudioFailure> failure;
        bool operator==(const CommandFinished&) const = default;
    };
    struct SettingsFailed {
        AudioFailure failure;
        bool operator==(const SettingsFailed&) const = default;
    };
    using Action = std::variant<Appeared, Shutdown, RuntimeUpdated, RuntimeFailed, Connection, Audio, Diagnostics,
                                CommandFinished, SettingsFailed>;

    enum class CancelIDs { observation, command };

    // The failure reported when the runtime's snapshot stream ends while it is still observed.
    static AudioFailure snapshotsEndedFailure();

    Effect<Action> reduce(State& state, const Action& action, const DependencyValues& dependencies) const;

private:
    Effect<Action> step(State& state, const Action& action, const DependencyValues& dependencies) const;
};

// Case paths of the child actions.
inline const ConnectionFeature::Action* connectionAction(const AudioAppFeature::Action& action) {
    const auto* c = std::get_if<AudioAppFeature::Connection>(&action);
    return c ? &c->action : nullptr;
}
inline const AudioFeature::Action* audioAction(const AudioAppFeature::Action& action) {
    const auto* c = std::get_if<AudioAppFeature::Audio>(&action);
    return c ? &c->action : nullptr;
}
inline const DiagnosticsFeature::Action* diagnosticsAction(const AudioAppFeature::Action& action) {
    const auto* c = std::get_if<AudioAppFeature::Diagnostics>(&action);
    return c ? &c->action : nullptr;
}

} // namespace jorvale::features
