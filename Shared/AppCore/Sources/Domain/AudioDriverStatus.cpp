/*
 * Reduces the facts of one driver check to a phase and its detail line. The constructor stores the
 * two build texts and passes them to decide, a chain of early returns whose order sets the
 * priority: failure, absent bundle, wrong build, ready, and restart for whatever remains.
 */
#include "Shared/AppCore/Sources/Domain/AudioDriverStatus.h"

#include <utility>

namespace jorvale {

std::string_view AudioDriverStatus::Phase::title() const {
    switch (value()) {
    case missing: return "未安装";
    case restartRequired: return "等待重启";
    case incompatible: return "版本不兼容";
    case ready: return "已就绪";
    case failed: return "检查失败";
    }
    return "检查失败";
}

namespace {

std::pair<AudioDriverStatus::Phase, std::string> decide(std::string_view expectedBuild,
                                                       const std::optional<std::string>& installedBuild,
                                                       const std::optional<std::string>& loadedBuild,
                                                       bool devicePresent,
                                                       const std::optional<std::string>& failure) {
    using Phase = AudioDriverStatus::Phase;
    if (failure) return {Phase::failed, *failure};
    if (!installedBuild) {
        // A device still published without its bundle means the removal waits for a restart.
        if (devicePresent) return {Phase::restartRequired, std::string(AudioDriverStatus::kRemovedDetail)};
        return {Phase::missing, std::string(AudioDriverStatus::kMissingDetail)};
    }
    // The build on disk is judged before the loaded one. With "12" expected, "11" installed and
    // "12" loaded, the result is incompatible, not ready.
    if (*installedBuild != expectedBuild) {
        return {Phase::incompatible, std::string(AudioDriverStatus::kIncompatibleDetail)};
    }
    // A device whose loaded build is unknown does not count as ready; it falls through to the
    // restart phase.
    if (devicePresent && loadedBuild && *loadedBuild == expectedBuild) {
        return {Phase::ready, std::string(AudioDriverStatus::kReadyDetail)};
    }
    // The right bundle is on disk, but the audio server still runs an older or no copy of it.
    return {Phase::restartRequired, std::string(AudioDriverStatus::kRestartDetail)};
}

} // namespace

AudioDriverStatus::AudioDriverStatus(AudioDriverKind kind, std::string_view expectedBuild,
                                     std::optional<std::string> installedBuild, std::optional<std::string> loadedBuild,
                                     bool devicePresent, std::optional<std::string> failure)
    : kind_(kind), phase_(Phase::failed), installedBuild_(std::move(installedBuild)),
      loadedBuild_(std::move(loadedBuild)) {
    // Must read the members: the parameters of the same names were moved from in the initializer
    // list. Until the assignment below, the failed phase is only a placeholder.
    auto [phase, detail] = decide(expectedBuild, installedBuild_, loadedBuild_, devicePresent, failure);
    phase_ = phase;
    detail_ = std::move(detail);
}

} // namespace jorvale
