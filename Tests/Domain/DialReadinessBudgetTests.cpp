/*
 * Checks a readiness deadline that disappears while a prompt is reported and comes back in full
 * afterwards. The caller passes in each instant, so the tests need no real clock.
 */
#include "Shared/AppCore/Sources/Domain/DialReadinessBudget.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

Instant at(std::int64_t seconds) { return Instant::fromOrigin(Duration::seconds(seconds)); }

TEST(DialReadinessBudgetTests, CreationStartsAFullBudget) {
    DialReadinessBudget budget(Duration::seconds(10), at(3));
    EXPECT_EQ(budget.timeout(), Duration::seconds(10));
    EXPECT_EQ(budget.deadline(), at(13));
}

TEST(DialReadinessBudgetTests, ResumingAfterAPromptStartsAFreshBudgetNotTheRemainder) {
    DialReadinessBudget budget(Duration::seconds(10), at(0));
    EXPECT_TRUE(budget.observe(true, at(4)));
    EXPECT_FALSE(budget.deadline().has_value());
    // The 4 s spent before the prompt are not deducted: the deadline is 30 + 10 = 40, not 36.
    EXPECT_TRUE(budget.observe(false, at(30)));
    EXPECT_EQ(budget.deadline(), at(40));
}

TEST(DialReadinessBudgetTests, RepeatedReportsOfTheSameStateChangeNothing) {
    DialReadinessBudget budget(Duration::seconds(10), at(0));
    // A new budget already counts as not prompting, so this is a repeat.
    EXPECT_FALSE(budget.observe(false, at(1)));
    EXPECT_EQ(budget.deadline(), at(10));

    EXPECT_TRUE(budget.observe(true, at(2)));
    EXPECT_FALSE(budget.observe(true, at(3)));
    EXPECT_FALSE(budget.deadline().has_value());

    EXPECT_TRUE(budget.observe(false, at(5)));
    // The repeat at 6 does not push the deadline on; it stays 5 + 10 = 15.
    EXPECT_FALSE(budget.observe(false, at(6)));
    EXPECT_EQ(budget.deadline(), at(15));
}

} // namespace
} // namespace jorvale
