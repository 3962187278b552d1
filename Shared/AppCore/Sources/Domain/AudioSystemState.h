#pragma once
// The operating system's audio state as far as starting and keeping audio is concerned, folded from
// `AudioSystemEvent`s, and the cause to stop audio that an event or a route binding calls for.

#include "Shared/AppCore/Sources/Domain/AudioApplicationActivity.h"
#include "Shared/AppCore/Sources/Domain/AudioHardwareRoute.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioSystemEvent.h"
#include "Shared/AppCore/Sources/Domain/AudioSystemStopCause.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

#include <optional>

namespace jorvale {

class AudioSystemState {
public:
    AudioSystemState() = default;

    // Folds one event; the cause to stop audio in `mode` at `phase`, or nothing.
    std::optional<AudioSystemStopCause> receive(const AudioSystemEvent& event, AudioUseMode mode, AudioPhase phase);
    // Whether audio may start on `route`; with the duplex input and output reused, the route must match
    // the bound one.
    std::optional<AudioSystemStopCause> routeBindingStopCause(const AudioHardwareRoute& route,
                                                              bool reusingDuplexIO) const;
    void bindRoute(AudioHardwareRoute route) { boundRoute_ = std::move(route); }
    void clearRoute() { boundRoute_.reset(); }
    // Trace fields of one event against this state (before the event is applied).
    StateTraceFields diagnosticFields(const AudioSystemEvent& event, AudioUseMode mode, AudioPhase phase) const;

    bool isAvailable() const { return isAvailable_; }
    MicrophonePermission microphonePermission() const { return microphonePermission_; }
    AudioApplicationActivity activity() const { return activity_; }
    bool protectedDataAvailable() const { return protectedDataAvailable_; }
    bool allowsForegroundStart() const {
        return activity_ == AudioApplicationActivity::active && protectedDataAvailable_;
    }

    bool operator==(const AudioSystemState&) const = default;

private:
    bool isAvailable_ = true;
    MicrophonePermission microphonePermission_ = MicrophonePermission::unknown;
    AudioApplicationActivity activity_ = AudioApplicationActivity::active;
    bool protectedDataAvailable_ = true;
    std::optional<AudioHardwareRoute> boundRoute_;
};

} // namespace jorvale
