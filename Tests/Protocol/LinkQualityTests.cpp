/*
 * Pins the raw values, names and ordering of the link quality classes, where a smaller value means
 * a better link.
 */
#include "Shared/Protocol/LinkQuality.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(LinkQualityTests, RawValuesNamesAndOrder) {
    EXPECT_EQ(LinkQuality::fromRawValue(0), LinkQuality::good);
    EXPECT_EQ(LinkQuality::fromRawValue(2), LinkQuality::constrained);
    // Numbers just outside the range 0 to 2 yield no class instead of being clamped.
    EXPECT_EQ(LinkQuality::fromRawValue(3), std::nullopt);
    EXPECT_EQ(LinkQuality::fromRawValue(-1), std::nullopt);
    EXPECT_LT(LinkQuality(LinkQuality::good), LinkQuality(LinkQuality::typical));
    EXPECT_LT(LinkQuality(LinkQuality::typical), LinkQuality(LinkQuality::constrained));
    EXPECT_EQ(LinkQuality(LinkQuality::typical).name(), "typical");
}

} // namespace
} // namespace jorvale
