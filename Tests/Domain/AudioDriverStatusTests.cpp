/*
 * Checks how the state of an audio driver is derived from the expected build, the installed and
 * loaded builds, the presence of the device and a failure text. The constructor arguments are
 * reduced to one phase and one detail text by rules of which the first match wins. Phases and
 * driver kinds are closed sets of values that convert to and from exact raw texts. The title
 * belongs to the phase, while the detail belongs to the status.
 */
#include "Shared/AppCore/Sources/Domain/AudioDriverStatus.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

using Phase = AudioDriverStatus::Phase;

// One row of inputs with the expected outcome. `detail` only views its text, so a row must point
// at text that outlives it, as string literals do.
struct StatusCase {
    const char* name;
    std::optional<std::string> installed;
    std::optional<std::string> loaded;
    bool devicePresent;
    std::optional<std::string> failure;
    Phase phase;
    std::string_view detail;
};

// The order is failure, missing bundle, wrong installed build, then loaded build and device. Rows
// that fit several rules show which one wins: bundle "6" with loaded build "7" and a device
// present is incompatible, because the installed build is compared with the expected "7" before
// the loaded one counts.
TEST(AudioDriverStatusTests, FirstMatchingRuleDecidesPhaseAndDetail) {
    // `removed` and `restart` go with the same phase, restartRequired, so the phase alone does not
    // determine the detail.
    const std::string_view removed = "驱动文件已移除，请重启 Mac 完成卸载，或重新安装。";
    const std::string_view missing = "请下载安装包，安装音频组件。";
    const std::string_view incompatible = "请使用与当前 App 配套的安装包更新音频组件。";
    const std::string_view ready = "系统已加载匹配的音频组件。";
    const std::string_view restart = "驱动已安装，请重启 Mac 后再次检查。";
    const std::vector<StatusCase> cases = {
        {"failure wins over matching builds", "7", "7", true, "无法读取驱动", Phase::failed, "无法读取驱动"},
        {"failure wins over a missing bundle", std::nullopt, std::nullopt, false, "x", Phase::failed, "x"},
        {"bundle gone, device still published", std::nullopt, "7", true, std::nullopt, Phase::restartRequired,
         removed},
        {"bundle gone, no device", std::nullopt, std::nullopt, false, std::nullopt, Phase::missing, missing},
        {"older bundle, device loaded", "6", "7", true, std::nullopt, Phase::incompatible, incompatible},
        {"older bundle, nothing loaded", "6", std::nullopt, false, std::nullopt, Phase::incompatible, incompatible},
        {"matching bundle and loaded build", "7", "7", true, std::nullopt, Phase::ready, ready},
        {"matching bundle, no loaded build", "7", std::nullopt, true, std::nullopt, Phase::restartRequired, restart},
        {"matching bundle, device absent", "7", "7", false, std::nullopt, Phase::restartRequired, restart},
        {"matching bundle, older loaded build", "7", "6", true, std::nullopt, Phase::restartRequired, restart},
        {"builds compare as exact text", "07", "07", true, std::nullopt, Phase::incompatible, incompatible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected build is "7" in every row, so "07" is a mismatch although it is the same
        // number.
        AudioDriverStatus status(AudioDriverKind::microphone, "7", c.installed, c.loaded, c.devicePresent, c.failure);
        EXPECT_EQ(status.phase(), c.phase);
        EXPECT_EQ(status.detail(), c.detail);
        EXPECT_EQ(status.installedBuild(), c.installed);
        EXPECT_EQ(status.loadedBuild(), c.loaded);
        EXPECT_EQ(status.kind(), AudioDriverKind::microphone);
        // The id of a status is its driver kind, so two statuses of one kind share an id.
        EXPECT_EQ(status.id(), AudioDriverKind::microphone);
    }
}

TEST(AudioDriverStatusTests, EqualityCoversEveryStoredField) {
    const AudioDriverStatus base(AudioDriverKind::speaker, "7", "7", "7", true, std::nullopt);
    EXPECT_EQ(base, AudioDriverStatus(AudioDriverKind::speaker, "7", "7", "7", true, std::nullopt));
    // The expected build is not stored: two checks with the same outcome are equal.
    EXPECT_EQ(AudioDriverStatus(AudioDriverKind::speaker, "8", "7", "7", true, "e"),
              AudioDriverStatus(AudioDriverKind::speaker, "9", "7", "7", true, "e"));
    // From here on each pair changes a single argument, so one field alone has to make the
    // difference.
    EXPECT_NE(base, AudioDriverStatus(AudioDriverKind::microphone, "7", "7", "7", true, std::nullopt));
    EXPECT_NE(base, AudioDriverStatus(AudioDriverKind::speaker, "7", "7", "7", true, "e"));
    // Both sides are restartRequired with the same detail, since neither loaded build equals "7".
    // They differ only because the loaded build itself is compared.
    EXPECT_NE(AudioDriverStatus(AudioDriverKind::speaker, "7", "7", std::nullopt, true, std::nullopt),
              AudioDriverStatus(AudioDriverKind::speaker, "7", "7", "6", true, std::nullopt));
}

TEST(AudioDriverStatusTests, PhasesHaveTheirRawTextsAndTitles) {
    const std::vector<std::tuple<Phase, std::string_view, std::string_view>> phases = {
        {Phase::missing, "missing", "未安装"},
        {Phase::restartRequired, "restartRequired", "等待重启"},
        {Phase::incompatible, "incompatible", "版本不兼容"},
        {Phase::ready, "ready", "已就绪"},
        {Phase::failed, "failed", "检查失败"},
    };
    // A size mismatch ends the test here, before the loop can index `allCases()` past its end.
    ASSERT_EQ(Phase::allCases().size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const auto& [phase, raw, title] = phases[i];
        EXPECT_EQ(Phase::allCases()[i], phase);
        EXPECT_EQ(phase.rawValue(), raw);
        EXPECT_EQ(phase.title(), title);
        EXPECT_EQ(Phase::fromRawValue(raw), phase);
    }
    // Raw texts are matched with their case, so the capital letter makes the lookup return
    // nothing.
    EXPECT_FALSE(Phase::fromRawValue("Ready").has_value());
}

TEST(AudioDriverStatusTests, DriverKindsDescribeBothDrivers) {
    // The two indexed reads below need this check first. They also fix the order, microphone
    // before speaker.
    ASSERT_EQ(AudioDriverKind::allCases().size(), 2u);
    const AudioDriverKind microphone = AudioDriverKind::allCases()[0];
    const AudioDriverKind speaker = AudioDriverKind::allCases()[1];
    EXPECT_EQ(microphone, AudioDriverKind::microphone);
    EXPECT_EQ(microphone.rawValue(), "microphone");
    // The id of a kind is its raw text, unlike the id of a status, which is the kind itself.
    EXPECT_EQ(microphone.id(), "microphone");
    EXPECT_EQ(microphone.name(), "虚拟麦克风");
    EXPECT_EQ(microphone.bundleName(), "Jorvale");
    EXPECT_EQ(microphone.uid(), "com.jorvale.device");
    EXPECT_EQ(speaker, AudioDriverKind::speaker);
    EXPECT_EQ(speaker.rawValue(), "speaker");
    EXPECT_EQ(speaker.id(), "speaker");
    EXPECT_EQ(speaker.name(), "虚拟扬声器");
    EXPECT_EQ(speaker.bundleName(), "TevraSpeaker");
    EXPECT_EQ(speaker.uid(), "com.jorvale.speaker.device");

    EXPECT_EQ(AudioDriverKind::fromRawValue("microphone"), AudioDriverKind::microphone);
    EXPECT_EQ(AudioDriverKind::fromRawValue("speaker"), AudioDriverKind::speaker);
    EXPECT_FALSE(AudioDriverKind::fromRawValue("Microphone").has_value());
    EXPECT_FALSE(AudioDriverKind::fromRawValue("").has_value());
}

} // namespace
} // namespace jorvale
