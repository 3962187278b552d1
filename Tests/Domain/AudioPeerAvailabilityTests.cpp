/*
 * Checks that small closed sets of values convert to and from their exact texts, both directly and
 * through JSON. An unknown text throws `DataCorruptedError` when decoded from JSON, while
 * `fromRawValue` answers with an empty optional.
 */
#include "Shared/AppCore/Sources/Domain/AudioPeerAvailability.h"

#include <gtest/gtest.h>

#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/AppCore/Sources/Domain/MobileFormFactor.h"

namespace jorvale {
namespace {

TEST(AudioPeerAvailability, RawTextsAndTitlesInDeclarationOrder) {
    // Rows are matched to `allCases()` by position, so a new value needs a row at the same place
    // and a higher count below.
    const std::pair<const char*, const char*> expected[] = {
        {"available", "可连接"},         {"connecting", "其他设备正在连接"}, {"occupied", "已连接其他设备"},
        {"releasing", "正在断开连接"},   {"unavailable", "设备暂不可连接"},  {"unknown", "暂时无法确认状态"},
        {"checking", "正在检查状态"}};
    const auto all = AudioPeerAvailability::allCases();
    ASSERT_EQ(all.size(), 7u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].rawValue(), expected[i].first);
        EXPECT_EQ(all[i].title(), expected[i].second);
        EXPECT_EQ(nlohmann::json(all[i]).get<std::string>(), expected[i].first);
        EXPECT_EQ(nlohmann::json(expected[i].first).get<AudioPeerAvailability>(), all[i]);
    }
    EXPECT_THROW(nlohmann::json("busy").get<AudioPeerAvailability>(), DataCorruptedError);
}

TEST(AudioPeerAvailability, PeerPlatformAndFormFactorDecodeOnlyTheirNames) {
    EXPECT_EQ(nlohmann::json("windows").get<AudioPeerPlatform>(), AudioPeerPlatform::windows);
    EXPECT_THROW(nlohmann::json("linux").get<AudioPeerPlatform>(), DataCorruptedError);
    EXPECT_EQ(MobileFormFactor::fromRawValue("iPad"), MobileFormFactor::iPad);
    // The lower-case "p" alone makes the lookup fail.
    EXPECT_EQ(MobileFormFactor::fromRawValue("ipad"), std::nullopt);
}

} // namespace
} // namespace jorvale
