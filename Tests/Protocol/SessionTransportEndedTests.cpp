/*
 * A default-constructed end-of-session error reads as eof and carries the fixed text that what()
 * returns.
 */
#include "Shared/Protocol/SessionTransportEnded.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(SessionTransportEndedTests, ThePeerClosingTheStreamDescribesItself) {
    SessionTransportEnded ended;
    EXPECT_EQ(ended.value(), SessionTransportEnded::Case::eof);
    EXPECT_STREQ(ended.what(), "连接已结束");
}

} // namespace
} // namespace jorvale
