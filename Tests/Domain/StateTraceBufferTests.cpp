/*
 * Checks StateTraceBuffer on one thread with times passed in by hand: its ring of written
 * envelopes, and the sampling that folds frequent records into fewer envelopes. A frequent record
 * opens a window for its key; repeats inside that window are counted as pending and reported by
 * the next envelope of the same key. Control records bypass this and are written each time.
 * Sequence numbers follow the occurrences seen, so a gap between two envelopes shows how much was
 * absorbed.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceBuffer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

constexpr std::uint64_t kMS = 1'000'000;
// 500 ms in nanoseconds, the unit of the second argument of append.
constexpr std::uint64_t kWindow = 500 * kMS;

// With equal from and to the record is no state change and can be absorbed. Tests pass different
// values to force a write, or an occurrence count to make one record stand for several.
StateTraceRecord frequent(std::string from = "s", std::string to = "s", std::optional<std::uint64_t> occurrences = {}) {
    return StateTraceRecord("pipeline.job", "block.sent", std::move(from), std::move(to), StateTraceOutcome::accepted,
                            "", StateTraceContext(std::nullopt, "c1", 1), {}, StateTraceFrequency::frequent,
                            occurrences);
}

StateTraceRecord control() {
    return StateTraceRecord("app.control", "intent.toggleAudio", "s", "s", StateTraceOutcome::accepted, "",
                            StateTraceContext(), {}, StateTraceFrequency::control, std::nullopt);
}

StateTraceBuffer makeBuffer(int capacity = 512) { return StateTraceBuffer("RUN", 77, capacity, kWindow); }

// Requests are held between 1 and 4096: zero and negative sizes become 1, so the ring can hold at
// least the newest envelope.
TEST(StateTraceBuffer, ClampsCapacity) {
    struct Case {
        int requested;
        int expected;
    };
    for (Case c : {Case{-5, 1}, Case{0, 1}, Case{1, 1}, Case{512, 512}, Case{4096, 4096}, Case{10'000, 4096}}) {
        EXPECT_EQ(makeBuffer(c.requested).capacity(), c.expected) << c.requested;
    }
}

TEST(StateTraceBuffer, StampsEnvelopesWithRunProcessTimesAndRecord) {
    StateTraceBuffer buffer = makeBuffer();
    const auto envelope = buffer.append(control(), 123, 1767000000.5);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(*envelope, (StateTraceEnvelope{"RUN", 77, 1, 1767000000.5, 123, 1, control()}));
    EXPECT_EQ(buffer.emitted(), 1u);
    EXPECT_EQ(buffer.records(), std::vector<StateTraceEnvelope>{*envelope});
}

// With two places, the third envelope replaces the first. records() then starts at sequence 2, so
// the list follows age and not the position in the ring.
TEST(StateTraceBuffer, RingOverwritesTheOldestAndListsBySequence) {
    StateTraceBuffer buffer = makeBuffer(2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(buffer.append(control(), i, 0));
    EXPECT_EQ(buffer.overwritten(), 1u);
    EXPECT_EQ(buffer.emitted(), 3u);
    const auto records = buffer.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].sequence, 2u);
    EXPECT_EQ(records[1].sequence, 3u);
}

// All five records carry the same time and content, which would absorb a frequent record. No
// sampler key is created either, so control records use up none of the limited keys.
TEST(StateTraceBuffer, ControlRecordsAreNeverAbsorbed) {
    StateTraceBuffer buffer = makeBuffer();
    for (int i = 0; i < 5; ++i) {
        const auto envelope = buffer.append(control(), 0, 0);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->aggregatedEvents, 1u);
    }
    EXPECT_EQ(buffer.samplerKeys(), 0);
}

// The envelope at 600 ms reports itself plus the two absorbed repeats, three in all, and takes
// sequence 4 because it is the fourth occurrence. Writing it opens a new window, which ends at 600
// + 500 = 1100 ms.
TEST(StateTraceBuffer, AbsorbsRepeatsInsideTheWindowAndReportsThemWithTheNextEnvelope) {
    StateTraceBuffer buffer = makeBuffer();
    auto first = buffer.append(frequent(), 0, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->aggregatedEvents, 1u);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_FALSE(buffer.append(frequent(), 100 * kMS, 0));
    EXPECT_FALSE(buffer.append(frequent(), 200 * kMS, 0));
    EXPECT_EQ(buffer.events(), 3u);
    EXPECT_EQ(buffer.pendingEvents(), 2u);

    auto fourth = buffer.append(frequent(), 600 * kMS, 0);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->aggregatedEvents, 3u);
    EXPECT_EQ(fourth->sequence, 4u);
    EXPECT_EQ(buffer.pendingEvents(), 0u);
    // The window restarted at 600 ms.
    EXPECT_FALSE(buffer.append(frequent(), 1099 * kMS, 0));
    EXPECT_TRUE(buffer.append(frequent(), 1100 * kMS, 0));
}

// A record whose from and to differ does not wait for the window to end. It shares the key of the
// unchanged records, so it also carries away their pending count: one absorbed plus itself gives
// 2.
TEST(StateTraceBuffer, StateChangeIsWrittenAtOnceWithThePendingCount) {
    StateTraceBuffer buffer = makeBuffer();
    ASSERT_TRUE(buffer.append(frequent(), 0, 0));
    ASSERT_FALSE(buffer.append(frequent(), 10 * kMS, 0));
    const auto changed = buffer.append(frequent("s", "t"), 20 * kMS, 0);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->aggregatedEvents, 2u);
    EXPECT_FALSE(buffer.append(frequent(), 30 * kMS, 0)) << "the change restarts the window";
}

// The end of the window is already outside: a repeat after 499,999,999 ns is absorbed, one after
// 500,000,000 ns is written. A time before the window's start is written too, so a clock that
// steps back does not hold records until it catches up.
TEST(StateTraceBuffer, WindowIsHalfOpenAndEarlierTimesRestartIt) {
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint64_t second;
        bool written;
    };
    for (Case c : {Case{"justInside", 0, kWindow - 1, false}, Case{"atEnd", 0, kWindow, true},
                   Case{"sameInstant", 7, 7, false}, Case{"earlier", 10 * kMS, 5 * kMS, true}}) {
        StateTraceBuffer buffer = makeBuffer();
        ASSERT_TRUE(buffer.append(frequent(), c.start, 0));
        EXPECT_EQ(buffer.append(frequent(), c.second, 0).has_value(), c.written) << c.name;
    }
    StateTraceBuffer buffer = makeBuffer();
    ASSERT_TRUE(buffer.append(frequent(), 10 * kMS, 0));
    ASSERT_TRUE(buffer.append(frequent(), 5 * kMS, 0));
    EXPECT_FALSE(buffer.append(frequent(), 5 * kMS + kWindow - 1, 0)) << "window restarted at the earlier time";
}

// A batch record counts with its occurrences in both the sequence and the aggregate. Two absorbed
// batches of five plus the third written one give 15, and the sequence moves from 5 to 20.
TEST(StateTraceBuffer, CountsOccurrencesOfBatchRecords) {
    StateTraceBuffer buffer = makeBuffer();
    const auto first = buffer.append(frequent("s", "s", 5), 0, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 5u);
    EXPECT_EQ(first->aggregatedEvents, 5u);
    EXPECT_FALSE(buffer.append(frequent("s", "s", 5), 1, 0));
    EXPECT_FALSE(buffer.append(frequent("s", "s", 5), 2, 0));
    EXPECT_EQ(buffer.events(), 15u);
    const auto next = buffer.append(frequent("s", "s", 5), kWindow, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->aggregatedEvents, 15u);
    EXPECT_EQ(next->sequence, 20u);
    // Zero occurrences do not move the sequence.
    StateTraceRecord none = control();
    // A record with zero occurrences is still written, but reports 0 and repeats sequence 20, so
    // sequence numbers are unique only while records count at least one.
    none.occurrences = 0;
    const auto zero = buffer.append(none, 0, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->sequence, 20u);
    EXPECT_EQ(zero->aggregatedEvents, 0u);
}

// If the operation were part of the key, each new operation would open its own window and nothing
// would be absorbed. from and to change together to "x" here, so the second record is still no
// state change.
TEST(StateTraceBuffer, BucketKeyIgnoresOperationFromToAndFields) {
    StateTraceBuffer buffer = makeBuffer();
    StateTraceRecord first = frequent();
    first.context.operationID = UUID::random().uuidString();
    ASSERT_TRUE(buffer.append(first, 0, 0));
    StateTraceRecord second = frequent("x", "x");
    second.context.operationID = UUID::random().uuidString();
    second.fields = {{"k", "v"}};
    EXPECT_FALSE(buffer.append(second, 1, 0));
    EXPECT_EQ(buffer.samplerKeys(), 1);
}

// The second record comes 1 ns after the first, well inside the window, so being written proves it
// landed under another key. Each variant changes one field alone and starts with a new buffer.
TEST(StateTraceBuffer, BucketKeySeparatesReasonOutcomeConnectionAndEpoch) {
    const std::vector<std::pair<const char*, void (*)(StateTraceRecord&)>> variants = {
        {"reason", [](StateTraceRecord& r) { r.reason = "late"; }},
        {"outcome", [](StateTraceRecord& r) { r.outcome = StateTraceOutcome::ignored; }},
        {"connection", [](StateTraceRecord& r) { r.context.connectionID = "c2"; }},
        {"epoch", [](StateTraceRecord& r) { r.context.epoch = "2"; }},
        {"machine", [](StateTraceRecord& r) { r.machine = "other"; }},
        {"event", [](StateTraceRecord& r) { r.event = "other"; }},
    };
    for (const auto& [name, change] : variants) {
        StateTraceBuffer buffer = makeBuffer();
        ASSERT_TRUE(buffer.append(frequent(), 0, 0));
        StateTraceRecord other = frequent();
        change(other);
        EXPECT_TRUE(buffer.append(other, 1, 0)) << name;
        EXPECT_EQ(buffer.samplerKeys(), 2) << name;
    }
}

// A missing connection and an empty one give the same key, so a caller may use either without
// splitting the count.
TEST(StateTraceBuffer, AbsentAndEmptyConnectionShareABucket) {
    StateTraceBuffer buffer = makeBuffer();
    StateTraceRecord absent = frequent();
    absent.context.connectionID.reset();
    StateTraceRecord empty = frequent();
    empty.context.connectionID = "";
    ASSERT_TRUE(buffer.append(absent, 0, 0));
    EXPECT_FALSE(buffer.append(empty, 1, 0));
}

// The number of keys is capped at 64, so the 65th pushes out the key with the oldest window. Its
// two pending repeats can no longer be reported by an envelope and move to evictedPendingEvents,
// which keeps the total accountable.
TEST(StateTraceBuffer, EvictsTheOldestWindowBeyondSixtyFourKeys) {
    StateTraceBuffer buffer = makeBuffer();
    const auto keyed = [](int key) {
        StateTraceRecord record = frequent();
        record.event = "event" + std::to_string(key);
        return record;
    };
    // Key 0 opens the oldest window and absorbs two repeats; keys 1 ... 63 open later ones.
    ASSERT_TRUE(buffer.append(keyed(0), 0, 0));
    ASSERT_FALSE(buffer.append(keyed(0), 1, 0));
    ASSERT_FALSE(buffer.append(keyed(0), 2, 0));
    // Times from 11 to 73 make these windows all younger than that of key 0, so the choice of key
    // to evict is fixed.
    for (int key = 1; key < 64; ++key) ASSERT_TRUE(buffer.append(keyed(key), 10 + key, 0));
    EXPECT_EQ(buffer.samplerKeys(), 64);
    EXPECT_EQ(buffer.pendingEvents(), 2u);

    ASSERT_TRUE(buffer.append(keyed(64), 100, 0));
    EXPECT_EQ(buffer.samplerKeys(), 64);
    EXPECT_EQ(buffer.evictedPendingEvents(), 2u);
    EXPECT_EQ(buffer.pendingEvents(), 0u);
    // Key 0 lost its window: its next record is written and reports only itself.
    const auto again = buffer.append(keyed(0), 101, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->aggregatedEvents, 1u);
}

// The first record takes the sequence to the largest 64-bit value. Unsigned addition of one more
// would wrap to 0 and put the newest envelope before all others; the sequence stays at the maximum
// instead.
TEST(StateTraceBuffer, HugeOccurrenceCountsSaturateInsteadOfWrapping) {
    StateTraceBuffer buffer = makeBuffer();
    StateTraceRecord huge = control();
    huge.occurrences = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(buffer.append(huge, 0, 0));
    const auto next = buffer.append(control(), 1, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sequence, std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace jorvale
