#pragma once
// What the driver check found for one virtual audio driver, as a phase with a user-facing detail line.
//
// The expected build is an input of the initializer and is not stored. Builds compare as exact texts.

#include "Shared/AppCore/Sources/Domain/AudioDriverKind.h"
#include "Shared/AppCore/Sources/Domain/RawEnum.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jorvale {

class AudioDriverStatus {
public:
    class Phase : public RawEnum<Phase> {
    public:
        enum Case : std::uint8_t { missing, restartRequired, incompatible, ready, failed };

        static constexpr std::array<std::string_view, 5> kCaseNames{"missing", "restartRequired", "incompatible",
                                                                    "ready", "failed"};
        using RawEnum::RawEnum;

        // Title shown to the user.
        std::string_view title() const;
    };

    // Detail lines, shown to the user unchanged.
    static constexpr std::string_view kRemovedDetail = "驱动文件已移除，请重启 Mac 完成卸载，或重新安装。";
    static constexpr std::string_view kMissingDetail = "请下载安装包，安装音频组件。";
    static constexpr std::string_view kIncompatibleDetail = "请使用与当前 App 配套的安装包更新音频组件。";
    static constexpr std::string_view kReadyDetail = "系统已加载匹配的音频组件。";
    static constexpr std::string_view kRestartDetail = "驱动已安装，请重启 Mac 后再次检查。";

    // Decides phase and detail from the facts of one check; a failure text always wins.
    AudioDriverStatus(AudioDriverKind kind, std::string_view expectedBuild, std::optional<std::string> installedBuild,
                      std::optional<std::string> loadedBuild, bool devicePresent, std::optional<std::string> failure);

    AudioDriverKind kind() const { return kind_; }
    // Statuses are identified by their kind.
    AudioDriverKind id() const { return kind_; }
    Phase phase() const { return phase_; }
    const std::optional<std::string>& installedBuild() const { return installedBuild_; }
    const std::optional<std::string>& loadedBuild() const { return loadedBuild_; }
    const std::string& detail() const { return detail_; }

    bool operator==(const AudioDriverStatus&) const = default;

private:
    AudioDriverKind kind_;
    Phase phase_;
    std::optional<std::string> installedBuild_;
    std::optional<std::string> loadedBuild_;
    std::string detail_;
};

} // namespace jorvale
