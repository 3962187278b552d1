/*
 * Exercises a bounded queue of 32-bit words that can also carry a timestamp and a capture index
 * for its words. Words that do not fit are dropped but still use up capture indices, so after a
 * drop the index runs ahead of the read position. Most cases build a queue, often with such a drop
 * in the middle, and then check how reads, alignment, trimming and freshness tests treat the jump.
 * Reads and discards consume words, so the order of calls within a case matters and cases that
 * need the same start build a new queue.
 */
#include "AudioCore/JVQueue.h"

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A unique_ptr does not call its deleter for a null pointer, so a refused creation can be wrapped
// as well.
struct QueueDeleter {
    void operator()(JVQueue* q) const { jv_queue_destroy(q); }
};
using Queue = std::unique_ptr<JVQueue, QueueDeleter>;

Queue timestamped(std::uint32_t capacity) { return Queue(jv_queue_create_timestamped(capacity)); }

// Consecutive values make a word show its own place in the stream. Where a test numbers its words
// from 0, dropped ones included, a word equals its capture index.
std::vector<std::uint32_t> words(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Capacity 8: writes 0..5 (ts 1), then 6..11 (ts 2) of which only 6, 7 fit, then reads 4 and writes 12..15 (ts 3).
// Capture indices: 0..7 implicit, 12..15 explicit at positions 8..11.
Queue queueWithDrop() {
    Queue q = timestamped(8);
    auto a = words(0, 6);
    auto b = words(6, 6);
    auto c = words(12, 4);
    // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
    // function that returns a Queue.
    EXPECT_EQ(jv_queue_write_at(q.get(), a.data(), 6, 1), 6u);
    EXPECT_EQ(jv_queue_write_at(q.get(), b.data(), 6, 2), 2u);
    std::uint32_t out[4];
    // Frees four places; without this read the queue would still be full and the next write would
    // be dropped.
    EXPECT_EQ(jv_queue_read(q.get(), out, 4), 4u);
    EXPECT_EQ(jv_queue_write_at(q.get(), c.data(), 4, 3), 4u);
    return q;
}

TEST(JVQueueTests, RefusesZeroCapacityAndIgnoresNullDestroy) {
    EXPECT_EQ(jv_queue_create(0), nullptr);
    EXPECT_EQ(jv_queue_create_timestamped(0), nullptr);
    jv_queue_destroy(nullptr);
    std::uint32_t word = 0;
    EXPECT_EQ(jv_queue_count(nullptr), 0u);
    EXPECT_EQ(jv_queue_write(nullptr, &word, 1), 0u);
    EXPECT_EQ(jv_queue_read(nullptr, &word, 1), 0u);
    EXPECT_EQ(jv_queue_align_capture(nullptr, 0), JVCaptureAlignmentUnavailable);
    EXPECT_EQ(jv_queue_dropped(nullptr), 0u);
    Queue q = timestamped(4);
    EXPECT_EQ(jv_queue_write(q.get(), nullptr, 1), 0u);
    EXPECT_EQ(jv_queue_dropped(q.get()), 0u) << "a null source is refused, not counted as dropped";
}

TEST(JVQueueTests, WriteBeyondFreeSpaceStoresHeadDropsTailAndSkipsItsCaptureIndices) {
    Queue q = timestamped(8);
    auto a = words(100, 10);
    // Ten words meet eight free places: 100 to 107 are stored, 108 and 109 are lost, yet indices 8
    // and 9 stay assigned to them.
    EXPECT_EQ(jv_queue_write_at(q.get(), a.data(), 10, 7), 8u);
    EXPECT_EQ(jv_queue_dropped(q.get()), 2u);
    EXPECT_EQ(jv_queue_count(q.get()), 8u);

    std::uint32_t out[8];
    std::uint64_t ts = 0, index = 99;
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 8, &ts, &index), 8u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(ts, 7u);
    EXPECT_EQ(out[7], 107u);

    auto b = words(200, 3);
    EXPECT_EQ(jv_queue_write_at(q.get(), b.data(), 3, 8), 3u);
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 8, &ts, &index), 3u);
    EXPECT_EQ(index, 10u) << "8 stored + 2 dropped";
    EXPECT_EQ(ts, 8u);
    EXPECT_EQ(out[0], 200u);
}

TEST(JVQueueTests, BeforeAnyDropTheCaptureIndexIsTheReadPosition) {
    Queue q = timestamped(16);
    auto a = words(0, 10);
    jv_queue_write_at(q.get(), a.data(), 10, 5);
    std::uint32_t out[4];
    std::uint64_t index = 99;
    // The timestamp output is optional and may be null while the index is still reported.
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 4, nullptr, &index), 4u);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 4, nullptr, &index), 4u);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(out[0], 4u);
}

TEST(JVQueueTests, IndexedReadStopsAtTheDropBoundaryAndTheNextReportsTheJump) {
    Queue q = queueWithDrop();
    std::uint32_t out[8];
    std::uint64_t index = 0, ts = 0;
    // Eight words are queued and asked for, but one returned index can describe only a run without
    // a jump, so the read ends before index 12.
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 8, &ts, &index), 4u) << "positions 4..7 are implicit";
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(out[3], 7u);
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 8, &ts, &index), 4u);
    EXPECT_EQ(index, 12u);
    EXPECT_EQ(ts, 3u);
    EXPECT_EQ(out[0], 12u);
}

TEST(JVQueueTests, ReadStopsAtTheFirstExplicitlyIndexedPosition) {
    // The implicit part ends where explicit indices begin; a read never runs from one into the other.
    Queue q = timestamped(4);
    auto a = words(0, 6);
    // Indices 4 and 5 are dropped here, so the next stored word has index 6 although its position
    // is 4.
    EXPECT_EQ(jv_queue_write_at(q.get(), a.data(), 6, 1), 4u);
    std::uint32_t out[8];
    std::uint64_t index = 0;
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 2, nullptr, &index), 2u);
    auto b = words(6, 2);
    EXPECT_EQ(jv_queue_write_at(q.get(), b.data(), 2, 2), 2u); // positions 4, 5 carry indices 6, 7
    // Two words of each kind are queued. The read returns positions 2 and 3 and leaves the
    // explicit ones, although four words were asked for.
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 4, nullptr, &index), 2u);
    EXPECT_EQ(index, 2u);
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 4, nullptr, &index), 2u);
    EXPECT_EQ(index, 6u);
}

TEST(JVQueueTests, ReadWithoutTheIndexCrossesDropBoundaries) {
    Queue q = queueWithDrop();
    std::uint32_t out[8];
    std::uint64_t ts = 0;
    // No index is requested, so the jump from 7 to 12 need not end the read. The timestamp is that
    // of the first word returned.
    ASSERT_EQ(jv_queue_read_at(q.get(), out, 8, &ts), 8u);
    EXPECT_EQ(ts, 1u);
    EXPECT_EQ(out[3], 7u);
    EXPECT_EQ(out[4], 12u);
}

TEST(JVQueueTests, AlignmentTable) {
    struct Case {
        const char* name;
        std::uint64_t target;
        JVCaptureAlignment expected;
        std::uint32_t countAfter;
        std::uint32_t firstAfter; // word at the read position afterwards (when any is left)
    };
    // Queued after queueWithDrop: positions 4..7 (indices 4..7) and 8..11 (indices 12..15).
    const Case cases[] = {
        {"dropped index lands on the next word", 9, JVCaptureAlignmentGap, 4, 12},
        {"index of the oldest word", 4, JVCaptureAlignmentExact, 8, 4},
        {"index older than the oldest word", 1, JVCaptureAlignmentGap, 8, 4},
        {"implicit index", 6, JVCaptureAlignmentExact, 6, 6},
        {"explicit index", 14, JVCaptureAlignmentExact, 2, 14},
        {"beyond the newest word", 40, JVCaptureAlignmentPending, 0, 0},
    };
    // Alignment discards the words before the target, so each row needs its own queue. Target 14,
    // for example, discards 4 to 7 and then 12 and 13, which leaves two words. Target 9 was
    // dropped, so playback lands on 12 and a gap is reported. Target 1 has already been read, so
    // nothing is discarded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q = queueWithDrop();
        EXPECT_EQ(jv_queue_align_capture(q.get(), c.target), c.expected);
        EXPECT_EQ(jv_queue_count(q.get()), c.countAfter);
        // After a pending result the queue is empty, so there is no first word to compare.
        if (c.countAfter > 0) {
            std::uint32_t word = 0;
            ASSERT_EQ(jv_queue_read(q.get(), &word, 1), 1u);
            EXPECT_EQ(word, c.firstAfter);
        }
    }
}

TEST(JVQueueTests, PlainQueueHasNeutralTimestampAnswers) {
    Queue q(jv_queue_create(8));
    auto a = words(0, 4);
    // A plain queue accepts the timestamp argument but does not keep it, as the zero timestamp
    // read back below shows.
    EXPECT_EQ(jv_queue_write_at(q.get(), a.data(), 4, 99), 4u);
    EXPECT_EQ(jv_queue_align_capture(q.get(), 2), JVCaptureAlignmentUnavailable);
    EXPECT_FALSE(jv_queue_has_fresh_capture_span(q.get(), 2, 0));
    EXPECT_EQ(jv_queue_discard_before(q.get(), 1000), 0u);
    std::uint32_t out[4];
    // Nonzero start values prove that the read itself writes the neutral zeros.
    std::uint64_t ts = 5, index = 5;
    ASSERT_EQ(jv_queue_read_capture(q.get(), out, 4, &ts, &index), 4u);
    EXPECT_EQ(ts, 0u);
    EXPECT_EQ(index, 0u);
}

TEST(JVQueueTests, TrimKeepsTheNewestWords) {
    Queue q(jv_queue_create(8));
    auto a = words(0, 6);
    jv_queue_write(q.get(), a.data(), 6);
    // A limit equal to or above the fill level removes nothing; a limit of 2 removes the four
    // oldest of six words and keeps 4 and 5.
    EXPECT_EQ(jv_queue_trim(q.get(), 6), 0u);
    EXPECT_EQ(jv_queue_trim(q.get(), 10), 0u);
    EXPECT_EQ(jv_queue_count(q.get()), 6u);
    EXPECT_EQ(jv_queue_trim(q.get(), 2), 4u);
    std::uint32_t out[2];
    ASSERT_EQ(jv_queue_read(q.get(), out, 2), 2u);
    EXPECT_EQ(out[0], 4u);
    jv_queue_write(q.get(), a.data(), 3);
    jv_queue_discard(q.get());
    EXPECT_EQ(jv_queue_count(q.get()), 0u);
}

TEST(JVQueueTests, FreshSpanNeedsANewerOldestWordEnoughWordsAndNoGap) {
    Queue q = queueWithDrop(); // oldest queued word has timestamp 1
    // Freshness is a strict comparison with the oldest queued word, whose timestamp is 1 here: a
    // bound of 1 fails and a bound of 0 passes.
    EXPECT_FALSE(jv_queue_has_fresh_capture_span(q.get(), 2, 1)) << "equal to the bound is not fresh";
    EXPECT_TRUE(jv_queue_has_fresh_capture_span(q.get(), 2, 0));
    EXPECT_TRUE(jv_queue_has_fresh_capture_span(q.get(), 4, 0)) << "implicit part only";
    EXPECT_FALSE(jv_queue_has_fresh_capture_span(q.get(), 5, 0)) << "crosses the drop";
    EXPECT_FALSE(jv_queue_has_fresh_capture_span(q.get(), 9, 0)) << "more than queued";
    EXPECT_FALSE(jv_queue_has_fresh_capture_span(q.get(), 0, 0));
    // Discards everything before the jump. The oldest word is now 12 with timestamp 3, and four
    // words without a gap follow, so a span of 4 is fresh against a bound of 2.
    jv_queue_align_capture(q.get(), 12);
    EXPECT_TRUE(jv_queue_has_fresh_capture_span(q.get(), 4, 2));
}

TEST(JVQueueTests, DiscardBeforeDropsOldWordsOnly) {
    Queue q = queueWithDrop(); // ts 1: positions 4, 5; ts 2: 6, 7; ts 3: 8..11
    // The bound is inclusive: words stamped 1 and 2 both go, which makes four, and the words
    // stamped 3 stay.
    EXPECT_EQ(jv_queue_discard_before(q.get(), 2), 4u);
    EXPECT_EQ(jv_queue_count(q.get()), 4u);
    EXPECT_EQ(jv_queue_discard_before(q.get(), 2), 0u);

    Queue r = queueWithDrop();
    std::uint32_t out[8];
    std::uint64_t ts = 0, index = 0;
    std::uint32_t dropped = 99;
    // Discards words 4 and 5, stamped 1, and then reads 6 and 7. The read still ends at the drop
    // boundary, so the words from 12 on need a second call.
    ASSERT_EQ(jv_queue_read_fresh_capture(r.get(), out, 8, 1, &ts, &index, &dropped), 2u);
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(index, 6u);
    EXPECT_EQ(ts, 2u);
    ASSERT_EQ(jv_queue_read_fresh_capture(r.get(), out, 8, 0, &ts, &index, &dropped), 4u);
    EXPECT_EQ(dropped, 0u) << "a zero bound discards nothing";
}

TEST(JVQueueTests, CaptureWaitReportsMissingFramesAndTheLastCallback) {
    Queue q = timestamped(64);
    auto a = words(0, 8);
    JVQueueWait none = jv_queue_capture_wait(q.get(), 1, 2);
    EXPECT_EQ(none.ticks, 0u) << "no callback recorded yet";
    // Four frames of two words each are queued as one callback, with timestamp 10 and tick value
    // 12345.
    jv_queue_write_capture(q.get(), a.data(), 4, 2, 10, 12345);
    EXPECT_EQ(jv_queue_capture_callback_frames(q.get()), 4u);
    JVQueueWait enough = jv_queue_capture_wait(q.get(), 4, 2);
    EXPECT_EQ(enough.ticks, 0u);
    EXPECT_EQ(enough.packed, 0u);
    // Ten frames of two words need 20 words and 8 are queued, so 12 words or 6 frames are missing.
    // The upper half of packed holds that number, the lower half the frame count of the last
    // callback.
    JVQueueWait short_ = jv_queue_capture_wait(q.get(), 10, 2);
    EXPECT_EQ(short_.ticks, 12345u);
    EXPECT_EQ(short_.packed >> 32, 6u);
    EXPECT_EQ(short_.packed & 0xFFFFFFFFu, 4u);
}

TEST(JVQueueTests, ReadWithMinimumWaitsWithoutReading) {
    Queue q = timestamped(64);
    auto a = words(0, 6);
    jv_queue_write_capture(q.get(), a.data(), 3, 2, 10, 777);
    std::uint32_t out[16];
    std::uint64_t ts = 42, index = 42;
    std::uint32_t dropped = 9;
    JVQueueWait wait{1, 1};
    // Six words are queued and eight are the minimum, so the call takes nothing and reports 2
    // missing. The lower half of packed is 3, the frames of the callback, not its 6 words.
    EXPECT_EQ(jv_queue_read_fresh_capture_minimum(q.get(), out, 16, 8, 0, &ts, &index, &dropped, &wait), 0u);
    EXPECT_EQ(ts, 42u) << "outputs untouched";
    EXPECT_EQ(index, 42u);
    EXPECT_EQ(wait.ticks, 777u);
    EXPECT_EQ(wait.packed, (2ull << 32) | 3u);
    EXPECT_EQ(jv_queue_count(q.get()), 6u);
    EXPECT_EQ(jv_queue_read_fresh_capture_minimum(q.get(), out, 16, 8, 0, &ts, &index, &dropped, nullptr), 0u);
    // With the minimum met, the wait result is cleared, so a caller cannot mistake an earlier
    // shortage for a current one.
    EXPECT_EQ(jv_queue_read_fresh_capture_minimum(q.get(), out, 16, 6, 0, &ts, &index, &dropped, &wait), 6u);
    EXPECT_EQ(wait.ticks, 0u);
    EXPECT_EQ(wait.packed, 0u);
    EXPECT_EQ(ts, 10u);
}

TEST(JVQueueTests, SmallRingWrapsInOrderWithTimestamps) {
    Queue q = timestamped(8);
    std::uint32_t next = 0;
    std::uint32_t expected = 0;
    for (std::uint64_t round = 1; round <= 50; ++round) {
        // Lengths run 2, 3, 4, 5, 1 and repeat, 150 words in all. Each round empties the queue, so
        // nothing is dropped, and the third write already covers positions 5 to 8 and passes the
        // capacity.
        std::uint32_t n = 1 + static_cast<std::uint32_t>(round % 5);
        auto w = words(next, n);
        ASSERT_EQ(jv_queue_write_at(q.get(), w.data(), n, round), n);
        next += n;
        std::uint32_t out[8];
        std::uint64_t ts = 0, index = 0;
        ASSERT_EQ(jv_queue_read_capture(q.get(), out, 8, &ts, &index), n);
        EXPECT_EQ(ts, round);
        EXPECT_EQ(index, expected);
        for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], expected + i);
        expected += n;
    }
    EXPECT_EQ(jv_queue_dropped(q.get()), 0u);
}

} // namespace
