/*
 * Pins the raw text, the Chinese message and the position in allCases() of each audio stop cause,
 * and checks that parsing a raw text gives the same cause back.
 */
#include "Shared/AppCore/Sources/Domain/AudioSystemStopCause.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace jorvale {
namespace {

TEST(AudioSystemStopCauseTests, CasesCarryTheirRawTextsAndMessages) {
    const std::vector<std::tuple<AudioSystemStopCause, std::string_view, std::string_view>> cases = {
        {AudioSystemStopCause::interruption, "interruption", "系统中断了音频，请在通话或其他音频结束后手动重新开启。"},
        {AudioSystemStopCause::mediaServicesLost, "mediaServicesLost", "系统音频服务暂不可用，恢复后可手动重新开启。"},
        {AudioSystemStopCause::mediaServicesReset, "mediaServicesReset", "系统音频服务已重置，请手动重新开启音频。"},
        {AudioSystemStopCause::routeChanged, "routeChanged", "音频设备或格式已变化，请确认声音设备后重新开启。"},
        {AudioSystemStopCause::foregroundRequired, "foregroundRequired", "请在前台重新开启音频。"},
        {AudioSystemStopCause::microphonePermissionRevoked, "microphonePermissionRevoked",
         "麦克风权限已撤销，请在系统设置中允许 Kelvane 使用麦克风。"},
    };
    // An ASSERT ends the test on a count mismatch, so the loop below can't index past the end of
    // allCases().
    ASSERT_EQ(AudioSystemStopCause::allCases().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [cause, raw, message] = cases[i];
        EXPECT_EQ(AudioSystemStopCause::allCases()[i], cause);
        EXPECT_EQ(cause.rawValue(), raw);
        EXPECT_EQ(cause.message(), message);
        EXPECT_EQ(AudioSystemStopCause::fromRawValue(raw), cause);
    }
    // Parsing compares the whole text: a capital first letter or one trailing space gives no value
    // rather than the nearest cause.
    EXPECT_FALSE(AudioSystemStopCause::fromRawValue("RouteChanged").has_value());
    EXPECT_FALSE(AudioSystemStopCause::fromRawValue("routeChanged ").has_value());
}

} // namespace
} // namespace jorvale
