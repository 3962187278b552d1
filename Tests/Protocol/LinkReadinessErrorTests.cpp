/*
 * Pins the exact user-facing message of the link readiness error and that its default is the
 * unavailable case.
 */
#include "Shared/Protocol/LinkReadinessError.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(LinkReadinessErrorTests, DescribesTheUnusableLink) {
    EXPECT_STREQ(LinkReadinessError().what(), "双向连接未就绪，请保持两端 App 打开后重试。");
    EXPECT_EQ(LinkReadinessError(), LinkReadinessError(LinkReadinessError::Case::unavailable));
}

} // namespace
} // namespace jorvale
