/*
 * Checks the length and freshness of random byte vectors, including an empty request.
 */
#include "Platform/Security/SecureRandom.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace jorvale::platform {
namespace {

TEST(SecureRandomTests, FillsTheWholeBufferWithFreshBytes) {
    auto a = SecureRandom::bytes(64);
    auto b = SecureRandom::bytes(64);
    EXPECT_EQ(a.size(), 64u);
    // Two honest 64-byte draws coincide with a chance of 1 in 2^512.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
    EXPECT_TRUE(SecureRandom::bytes(0).empty());
}

} // namespace
} // namespace jorvale::platform
