#pragma once
// What the session card's round control means right now, and the lines around it, derived from the
// application store's state.
//
// 1. Pure: every function reads only the state it is given; nothing is stored or sent. The card's
//    binding evaluates them afresh on every rebuild, on the main thread.
// 2. The derivations are templates over the store's state type, so that they read the application
//    store's own state (fields `platform`, `connection.phase`, `connection.peerName`, `audio.phase`,
//    `audio.mode`, `audio.permission`, `audio.supportsDuplex`, `audio.route`,
//    `audio.speakerPlaybackWarning`, `cleanupRequired`, `audioSystemAvailable`,
//    `audioForegroundStartAllowed`, `permissionWait`, `failure`, and `canStart` as a field or a
//    function) without this library depending on the features. `TevraSessionState` is a plain value
//    of that shape.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioPermissionWait.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioPlatform.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"
#include "Shared/AppCore/Sources/Domain/RawEnum.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"
#include "Shared/AppCore/Sources/Domain/TevraAudioRoute.h"

namespace jorvale {

class TevraSessionControl : public RawEnum<TevraSessionControl> {
public:
    enum Case : std::uint8_t {
        ready,
        starting,
        running,
        stopping,
        unavailable,
        permission,
        waitingForPermission,
        retry,
        failed,
        recovery,
        systemUnavailable,
    };

    static constexpr std::array<std::string_view, 11> kCaseNames{
        "ready", "starting", "running", "stopping", "unavailable", "permission", "waitingForPermission",
        "retry", "failed", "recovery", "systemUnavailable"};
    // Seven raw values are capitalised (they double as suffixes of the control's image names); the
    // other four are the case names.
    static constexpr std::array<std::string_view, 11> kRawValues{
        "Ready", "Starting", "Running", "Stopping", "Unavailable", "Permission", "waitingForPermission",
        "Retry", "failed", "recovery", "systemUnavailable"};
    using RawEnum::RawEnum;

    constexpr std::string_view rawValue() const { return kRawValues[index()]; }
    // Exactly the eleven raw values, case-sensitive.
    static constexpr std::optional<TevraSessionControl> fromRawValue(std::string_view text) {
        for (std::size_t i = 0; i < kRawValues.size(); ++i) {
            if (kRawValues[i] == text) return TevraSessionControl(static_cast<Case>(i));
        }
        return std::nullopt;
    }

    // Title of the card's status line.
    std::string_view title() const;
    // What pressing the round control does.
    std::string_view action() const;
};

// The plain value of the store state's shape that the derivations read.
struct TevraSessionState {
    struct Connection {
        ConnectionPhase phase = ConnectionPhase::idle;
        std::string peerName;
    };
    struct Audio {
        AudioPhase phase = AudioPhase::idle;
        AudioUseMode mode = AudioUseMode::duplex;
        MicrophonePermission permission = MicrophonePermission::unknown;
        bool supportsDuplex = false;
        std::optional<TevraAudioRoute> route;
        std::optional<SpeakerPlaybackWarning> speakerPlaybackWarning;
    };

    AudioPlatform platform = AudioPlatform::mac;
    Connection connection;
    Audio audio;
    bool cleanupRequired = false;
    bool audioSystemAvailable = true;
    bool audioForegroundStartAllowed = true;
    std::set<AudioPermissionWait> permissionWait;
    std::optional<AudioFailure> failure;
    bool canStart = false;
};

template <typename State>
TevraSessionControl tevraControl(const State& state) {
    using C = TevraSessionControl;
    if (state.audio.phase == AudioPhase::stopping) return C::stopping;
    if (state.cleanupRequired) return C::recovery;
    if (state.connection.phase != ConnectionPhase::ready) return C::unavailable;
    if (!state.audioSystemAvailable) return C::systemUnavailable;
    if (state.permissionWait.contains(AudioPermissionWait::microphone)) return C::waitingForPermission;
    if (state.platform == AudioPlatform::phone && state.audio.mode != AudioUseMode::speaker) {
        if (state.audio.permission == MicrophonePermission::denied) return C::permission;
        if (state.failure && state.failure->kind == AudioFailure::Kind::permissionDenied) return C::permission;
    }
    switch (state.audio.phase.value()) {
    case AudioPhase::preparing: return C::starting;
    case AudioPhase::running: return C::running;
    case AudioPhase::interrupted: return C::retry;
    case AudioPhase::failed: return C::failed;
    default: break;
    }
    return state.failure ? C::failed : C::ready;
}

template <typename State>
std::optional<std::string> tevraDetail(const State& state) {
    using C = TevraSessionControl;
    const TevraSessionControl control = tevraControl(state);
    if (state.connection.phase == ConnectionPhase::reconnecting) return std::string("正在重新连接");
    if (state.cleanupRequired) return std::string("重试恢复音频");
    if (control == C::systemUnavailable) return std::string("系统音频服务暂不可用，恢复后可手动重新开启。");
    if (state.platform == AudioPlatform::phone && state.connection.phase == ConnectionPhase::ready &&
        !state.audioForegroundStartAllowed && !state.audio.phase.isBusy()) {
        return std::string("请在前台重新开启音频。");
    }
    if (control == C::permission) return std::string("打开系统设置");
    if (control == C::waitingForPermission) return std::string("允许后会继续开启音频");
    if (control == C::retry || control == C::failed) return std::string(control.action());
    if (state.connection.phase == ConnectionPhase::ready && state.audio.mode == AudioUseMode::duplex) {
        if (state.audio.supportsDuplex) return std::nullopt;
        return std::string("请更新手机与 Mac App");
    }
    return std::nullopt;
}

template <typename State>
std::optional<SpeakerPlaybackWarning> tevraSpeakerWarning(const State& state) {
    if (tevraControl(state) != TevraSessionControl::running) return std::nullopt;
    if (state.audio.mode == AudioUseMode::microphone) return std::nullopt;
    return state.audio.speakerPlaybackWarning;
}

// The card's values as the window's binding fills them from the store's state.
struct TevraCardBinding {
    TevraSessionControl control = TevraSessionControl::ready;
    std::optional<TevraAudioRoute> route;
    std::optional<std::string> detail;
    bool disabled = false;
    std::optional<std::string> errorDetail;
    std::optional<SpeakerPlaybackWarning> speakerWarning;
    AudioUseMode mode = AudioUseMode::duplex;

    bool operator==(const TevraCardBinding&) const = default;
};

// Whether the round control is disabled in `control`, given the store's `canStart`.
bool tevraControlDisabled(TevraSessionControl control, bool canStart);
// The route line: unchanged with headphones, else prefixed by the peer's name and one space.
std::optional<TevraAudioRoute> tevraRouteLine(const std::optional<TevraAudioRoute>& route, std::string_view peerName);

// The state's `canStart`, whether a stored flag or a derived one.
template <typename State>
bool tevraCanStart(const State& state) {
    if constexpr (requires { state.canStart(); }) {
        return state.canStart();
    } else {
        return state.canStart;
    }
}

template <typename State>
TevraCardBinding tevraCardBinding(const State& state) {
    TevraCardBinding binding;
    binding.control = tevraControl(state);
    binding.detail = tevraDetail(state);
    binding.speakerWarning = tevraSpeakerWarning(state);
    binding.route = tevraRouteLine(state.audio.route, state.connection.peerName);
    binding.disabled = tevraControlDisabled(binding.control, tevraCanStart(state));
    if (state.failure) binding.errorDetail = state.failure->message;
    binding.mode = state.audio.mode;
    return binding;
}

} // namespace jorvale

// A control case hashes like its raw text.
template <>
struct std::hash<jorvale::TevraSessionControl> {
    std::size_t operator()(const jorvale::TevraSessionControl& control) const noexcept {
        return std::hash<std::string_view>{}(control.rawValue());
    }
};
