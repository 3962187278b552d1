/*
 * Declares the audio values the windows show and the requests they can make, as plain comparable
 * structs. A request travels as one alternative of Action, and a parent reducer can pass it to
 * this reducer through scope(). State changes are noticed through equality, which the store uses
 * to decide whether to notify observers.
 */
#pragma once
// The audio part of the application state. The step does nothing: the application feature turns every
// audio action into a control intent and writes every member.

#include <optional>
#include <variant>

#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"
#include "Shared/AppCore/Sources/Domain/TevraAudioRoute.h"
#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::features {

struct AudioFeature {
    struct State {
        // Until something is written here, the state reads as an idle microphone with unknown
        // permission.
        AudioUseMode mode = AudioUseMode::microphone;
        AudioPhase phase = AudioPhase::idle;
        MicrophonePermission permission = MicrophonePermission::unknown;
        bool supportsDuplex = false;
        std::optional<TevraAudioRoute> route;
        std::optional<SpeakerPlaybackWarning> speakerPlaybackWarning;
        // Defaulted, so a new member takes part in change detection without further code.
        bool operator==(const State&) const = default;
    };

    // As the first alternative of Action it is also what a default-constructed Action holds, with
    // the microphone as mode.
    struct SelectMode {
        AudioUseMode mode = AudioUseMode::microphone;
        bool operator==(const SelectMode&) const = default;
    };
    struct Toggle { bool operator==(const Toggle&) const = default; };
    struct RequestPermission { bool operator==(const RequestPermission&) const = default; };
    struct OpenSettings { bool operator==(const OpenSettings&) const = default; };
    struct OpenAudioPermissionSettings { bool operator==(const OpenAudioPermissionSettings&) const = default; };
    struct Stop { bool operator==(const Stop&) const = default; };
    using Action = std::variant<SelectMode, Toggle, RequestPermission, OpenSettings, OpenAudioPermissionSettings, Stop>;

    // Present because scope() calls reduce with this signature on its child; the empty effect maps
    // to an empty parent effect.
    Effect<Action> reduce(State&, const Action&, const DependencyValues&) const { return Effect<Action>::none(); }
};

} // namespace jorvale::features
