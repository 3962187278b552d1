#include "Shared/AppCore/Sources/Domain/MicrophonePlayoutHealth.h"

namespace jorvale {

namespace {

// A gap in original audio longer than this starts a new steady stretch.
constexpr Duration kSteadyGap = Duration::milliseconds(350);
// Original audio that has flowed this long without such a gap makes the playout steady again.
constexpr Duration kSteadyLength = Duration::seconds(1);
constexpr Duration kInputStall = Duration::seconds(4);
constexpr Duration kRecentInput = Duration::milliseconds(600);
constexpr Duration kRenderingWindow = Duration::milliseconds(1500);
// Concealment alone for this long while input arrives means the local playout lost track.
constexpr Duration kConcealmentStall = Duration::seconds(2);
constexpr Duration kRestartSpacing = Duration::milliseconds(1500);
constexpr std::int64_t kMaximumRestarts = 2;

} // namespace

std::string_view MicrophonePlayoutHealth::rawValue(RestartReason reason) {
    return reason == RestartReason::hardwareChanged ? "hardwareChanged" : "localPlayoutStalled";
}

std::string MicrophonePlayoutHealth::Action::description() const {
    switch (kind_) {
    case Kind::restartOutput: return "restartOutput(" + std::string(rawValue(reason_)) + ")";
    case Kind::none: return "none";
    case Kind::outputStalled: return "outputStalled";
    case Kind::inputStalled: return "inputStalled";
    }
    return "none";
}

std::ostream& operator<<(std::ostream& out, const MicrophonePlayoutHealth::Action& action) {
    return out << action.description();
}

MicrophonePlayoutHealth::Action MicrophonePlayoutHealth::observe(std::uint64_t received, std::uint64_t rendered,
                                                                 std::uint64_t original, bool configurationChanged,
                                                                 Duration at) {
    if (configurationChanged) pendingConfigurationChange_ = true;
    if (received > received_) {
        received_ = received;
        lastReceive_ = at;
    }
    if (rendered > rendered_) {
        rendered_ = rendered;
        lastRender_ = at;
    }
    if (original > original_) {
        if (!stableSince_ || at - lastOriginal_ > kSteadyGap) stableSince_ = at;
        if (at - *stableSince_ >= kSteadyLength) attempts_ = 0;
        lastOriginal_ = at;
        original_ = original;
    }

    // Without any input yet, the watch's own start counts as the last one.
    if (at - lastReceive_.value_or(Duration::zero()) >= kInputStall) return Action::inputStalled();

    const bool inputRecent = lastReceive_ && at - *lastReceive_ < kRecentInput;
    const bool rendering = at - lastRender_ < kRenderingWindow;
    std::optional<RestartReason> reason;
    if (pendingConfigurationChange_) {
        reason = RestartReason::hardwareChanged;
    } else if (inputRecent && (!rendering || at - lastOriginal_ >= kConcealmentStall)) {
        reason = RestartReason::localPlayoutStalled;
    }
    if (!reason) return Action::none();

    // Give the previous restart time to take effect; a pending change waits for the next call.
    if (recoveryAt_ && at - *recoveryAt_ < kRestartSpacing) return Action::none();
    if (attempts_ >= kMaximumRestarts) return Action::outputStalled();

    pendingConfigurationChange_ = false;
    recoveryAt_ = at;
    attempts_ += 1;
    stableSince_.reset();
    return Action::restartOutput(*reason);
}

} // namespace jorvale
