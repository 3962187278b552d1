/*
 * Checks how RuntimeSnapshots numbers published snapshots and fans them out to its subscribers,
 * and how the underlying AsyncStream wakes and ends a consumer. Tests subscribe through stream(),
 * whose flag chooses whether repeats are delivered too, then publish and read the buffer with
 * Reader. The io_context runs only when a test runs it, so what is buffered or still pending at
 * each step is predictable.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/RuntimeSnapshots.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using testing::runUntilIdle;

// Reads whatever a stream has buffered now, without waiting.
struct Reader {
    asio::io_context& io;
    platform::AsyncStream<RuntimeSnapshot> stream;

    std::vector<RuntimeSnapshot> drain() {
        std::vector<RuntimeSnapshot> got;
        // next() is awaited only while something is buffered, so the task does not hang on an
        // empty stream. Each round runs the loop until idle, so the task is finished with its
        // references to locals before they go away.
        while (stream.bufferedCount() > 0) {
            std::optional<RuntimeSnapshot> value;
            auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
                value = co_await stream.next();
            });
            runUntilIdle(io);
            if (value) got.push_back(*value);
        }
        return got;
    }
};

RuntimeSnapshot withDetail(std::string detail) {
    RuntimeSnapshot snapshot;
    snapshot.detail = std::move(detail);
    return snapshot;
}

TEST(RuntimeSnapshots, ANewSubscriberStartsFromTheCurrentSnapshot) {
    asio::io_context io;
    RuntimeSnapshots snapshots(io.get_executor());
    Reader before{io, snapshots.stream(false)};
    auto first = before.drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], RuntimeSnapshot());
    EXPECT_EQ(first[0].revision, 0u);

    snapshots.publish(withDetail("a"), true);
    // This subscriber joins after the publish and still gets one snapshot, the current one with
    // revision 1, not the history.
    Reader after{io, snapshots.stream(false)};
    auto current = after.drain();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].detail, "a");
    EXPECT_EQ(current[0].revision, 1u);
}

TEST(RuntimeSnapshots, OnlyChangesTakeARevisionAndRepeatsReachOnlyHeartbeatSubscribers) {
    asio::io_context io;
    RuntimeSnapshots snapshots(io.get_executor());
    Reader changes{io, snapshots.stream(false)};
    Reader heartbeats{io, snapshots.stream(true)};
    // Drops the initial snapshot each subscriber receives, so later drains show only what the
    // publishes caused.
    changes.drain();
    heartbeats.drain();

    RuntimeSnapshot repeat = snapshots.last();
    repeat.revision = 99;  // differs only in the revision
    // The revision is left out of the comparison, so this counts as a repeat: the 99 is discarded,
    // the number stays 0 and only the heartbeat subscriber hears of it.
    snapshots.publish(repeat, true);
    EXPECT_EQ(snapshots.last().revision, 0u);
    EXPECT_TRUE(changes.drain().empty());
    auto beats = heartbeats.drain();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].revision, 0u);

    snapshots.publishHeartbeat();
    EXPECT_TRUE(changes.drain().empty());
    EXPECT_EQ(heartbeats.drain().size(), 1u);
}

TEST(RuntimeSnapshots, MetricsCountOnlyWhenThePublishRefreshesThem) {
    asio::io_context io;
    RuntimeSnapshots snapshots(io.get_executor());
    RuntimeSnapshot metricsOnly;
    metricsOnly.metrics = "48 kHz";
    // With false the new metrics text is ignored and the previous one kept. Nothing else differs,
    // so no revision is taken; the same snapshot with true then becomes revision 1.
    snapshots.publish(metricsOnly, false);
    EXPECT_EQ(snapshots.last().revision, 0u);
    EXPECT_EQ(snapshots.last().metrics, "尚无音频");
    snapshots.publish(metricsOnly, true);
    EXPECT_EQ(snapshots.last().revision, 1u);
    EXPECT_EQ(snapshots.last().metrics, "48 kHz");
}

TEST(RuntimeSnapshots, ASlowSubscriberHoldsOnlyTheNewest) {
    asio::io_context io;
    RuntimeSnapshots snapshots(io.get_executor());
    // Not drained before the publishes, so the initial snapshot and all three updates compete for
    // one place. Skipped snapshots still used up numbers, hence revision 3 on the one that
    // remains.
    Reader slow{io, snapshots.stream(false)};
    snapshots.publish(withDetail("1"), true);
    snapshots.publish(withDetail("2"), true);
    snapshots.publish(withDetail("3"), true);
    auto got = slow.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].detail, "3");
    EXPECT_EQ(got[0].revision, 3u);
}

TEST(RuntimeSnapshots, AnEndedSubscriptionIsRemovedOnTheExecutor) {
    asio::io_context io;
    RuntimeSnapshots snapshots(io.get_executor());
    {
        auto stream = snapshots.stream(false);
        EXPECT_EQ(snapshots.observerCount(), 1u);
    }
    // The stream is gone, but the count drops only once the executor runs the posted removal.
    EXPECT_EQ(snapshots.observerCount(), 1u);  // removal is posted, not immediate
    runUntilIdle(io);
    EXPECT_EQ(snapshots.observerCount(), 0u);

    // A subscription that outlives the fan-out: its removal task finds nothing and does no harm.
    std::optional<platform::AsyncStream<RuntimeSnapshot>> survivor;
    {
        RuntimeSnapshots shortLived(io.get_executor());
        survivor.emplace(shortLived.stream(false));
    }
    // The fan-out was destroyed in the block above, so the removal started here must cope with its
    // owner being gone.
    survivor.reset();
    runUntilIdle(io);
}

TEST(RuntimeSnapshots, PublishWithoutObserversStillTakesRevisions) {
    asio::io_context io;
    RuntimeSnapshots snapshots(io.get_executor());
    snapshots.publish(withDetail("x"), true);
    snapshots.publish(withDetail("y"), true);
    EXPECT_EQ(snapshots.last().revision, 2u);
    EXPECT_EQ(snapshots.last().detail, "y");
}

TEST(AsyncStream, AWaitingConsumerWakesOnYieldAndEndsOnFinish) {
    asio::io_context io;
    auto [stream, continuation] = platform::AsyncStream<int>::make();
    std::vector<std::optional<int>> got;
    // The pointer is needed because a lambda could not capture a structured binding before C++20.
    auto task = platform::Task<void>::start(io.get_executor(), [&, s = &stream]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(co_await s->next());
    });
    runUntilIdle(io);
    // The consumer is now suspended in its first next(), so the first yield tests waking and not
    // buffering.
    EXPECT_TRUE(got.empty());
    continuation.yield(1);
    runUntilIdle(io);
    continuation.yield(2);
    // Finishing does not discard what is buffered: the consumer still reads 2 and then nullopt.
    // The yield of 3 after it is refused.
    continuation.finish();
    EXPECT_FALSE(continuation.yield(3));
    runUntilIdle(io);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

} // namespace
} // namespace jorvale
