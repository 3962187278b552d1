/*
 * Checks the text form of UUIDs: generated ones are version 4 and upper case, and parsing takes
 * either case but demands the full hyphenated shape.
 */
#include "Platform/Foundation/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace jorvale {
namespace {

TEST(UUIDTests, RandomIsVersionFourAndUpperCase) {
    UUID id = UUID::random();
    std::string text = id.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout index 14 opens the third group, which holds the version digit.
    EXPECT_EQ(text[14], '4');
    // Index 19 opens the fourth group; its top two bits are fixed at binary 10, leaving 8, 9, A or
    // B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    for (char c : text) {
        EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
    }
}

TEST(UUIDTests, ParsesEitherCaseAndRoundTrips) {
    auto lower = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse(lower->uuidString()), lower);
}

TEST(UUIDTests, RefusesMalformedText) {
    // In order: empty, no hyphens, one digit short, one digit over, a non-hex G, and an underscore
    // for a hyphen.
    for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             "E621E1F8_C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::parse(text)) << text;
    }
}

TEST(UUIDTests, RandomValuesDiffer) {
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) seen.insert(UUID::random());
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace jorvale
