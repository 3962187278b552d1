/*
 * Checks a holder that accepts only the identifier handed out by the latest `begin()`, so that
 * anything tagged by an earlier opening can be told apart.
 */
#include "Shared/AppCore/Sources/Domain/AudioResourceGeneration.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(AudioResourceGenerationTests, OnlyTheLatestOpeningIsAccepted) {
    AudioResourceGeneration generation;
    const UUID stray = UUID::random();
    EXPECT_FALSE(generation.current().has_value());
    EXPECT_FALSE(generation.accepts(stray));
    // With nothing open, a default-constructed UUID must not match the empty state either.
    EXPECT_FALSE(generation.accepts(UUID()));

    const UUID first = generation.begin();
    EXPECT_TRUE(generation.accepts(first));
    // Beginning again replaces the first identifier without a call to `invalidate()`.
    const UUID second = generation.begin();
    EXPECT_NE(first, second);
    EXPECT_FALSE(generation.accepts(first));
    EXPECT_TRUE(generation.accepts(second));
    EXPECT_EQ(generation.current(), second);

    generation.invalidate();
    EXPECT_FALSE(generation.accepts(second));
    EXPECT_FALSE(generation.current().has_value());
}

} // namespace
} // namespace jorvale
