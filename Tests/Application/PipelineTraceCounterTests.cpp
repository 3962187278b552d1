#include "Shared/AppCore/Sources/Application/PipelineTraceCounter.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

enum class Kind { a, b };
using Counter = PipelineTraceCounter<Kind, 2>;

TEST(PipelineTraceCounterTests, FirstEventAtOnceLaterOnesFoldIntoTheNextWindow) {
    Counter counter;
    EXPECT_EQ(counter.record(Kind::a, 1'000), 1u);
    EXPECT_EQ(counter.record(Kind::a, 1'000 + 499'999'999), std::nullopt);
    EXPECT_EQ(counter.record(Kind::a, 1'000 + 100), std::nullopt);
    // Another kind has its own bucket.
    EXPECT_EQ(counter.record(Kind::b, 1'000 + 100), 1u);
    EXPECT_EQ(counter.record(Kind::a, 1'000 + 500'000'000), 3u);
    EXPECT_EQ(counter.record(Kind::a, 1'000 + 500'000'001), std::nullopt);
    EXPECT_EQ(counter.drain(Kind::a), 1u);
    EXPECT_EQ(counter.drain(Kind::a), std::nullopt);
    EXPECT_EQ(counter.drain(Kind::b), std::nullopt);
}

TEST(PipelineTraceCounterTests, ElapsedTimeIsUnsignedAndWraps) {
    Counter counter;
    EXPECT_EQ(counter.record(Kind::a, 10), 1u);
    // A clock reading before the last emission is a huge unsigned distance: it emits.
    EXPECT_EQ(counter.record(Kind::a, 5), 1u);
}

} // namespace
} // namespace jorvale
