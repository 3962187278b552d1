/*
 * Tests the running totals behind the audio summary records. DiagnosticAudioCounters keeps merged
 * counters for each epoch, fed by submit, while DiagnosticAudioSummary follows the blocks passed
 * to observe, one track per direction. take joins both into a trace record: interval records while
 * tracks are active, and a final one after finish. Reads have side effects, since they clear queue
 * peaks or remove entries, so the order of calls in these tests matters.
 */
#include "Shared/Diagnostics/DiagnosticAudioSummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace jorvale {
namespace {

using Values = DiagnosticAudioCounters::Values;
using SendExpiry = DiagnosticAudioCounters::SendExpiry;


// Submitted values are running totals, so merging takes the larger of each field: 10 and 7 give
// 10, 2 and 5 give 5, 0 and 1 give 1. An absent queue peak or send expiry leaves the stored one
// alone. A read hands out the queue peak once and then forgets it, while the totals stay.
TEST(DiagnosticAudioCountersTest, MergesByMaximaAndReadsClearTheQueuePeak) {
    DiagnosticAudioCounters counters([] { return true; });
    counters.submit(1, Values{10, 2, 0, 3, SendExpiry{1, 2, 3}});
    counters.submit(1, Values{7, 5, 1, std::nullopt, std::nullopt});
    auto first = counters.read(1, false);
    EXPECT_EQ(first, (Values{10, 5, 1, 3, SendExpiry{1, 2, 3}}));
    EXPECT_EQ(counters.read(1, false).queued, std::nullopt);
    counters.submit(1, Values{0, 0, 0, 5, std::nullopt});
    EXPECT_EQ(counters.read(1, false).queued, std::optional<std::uint64_t>(5));
    EXPECT_EQ(counters.read(9, false), Values{}); // no entry: zero, nothing stored
    EXPECT_EQ(counters.epochCount(), 1u);
    // Still 10, although the last submission carried 0. Passing true also removes the entry, as
    // the count below shows.
    EXPECT_EQ(counters.read(1, true).discarded, 10u);
    EXPECT_EQ(counters.epochCount(), 0u);
}

TEST(DiagnosticAudioCountersTest, APredicateThatSaysNoDropsSubmissions) {
    std::atomic<bool> accepts{false};
    // Captured by reference, so the switch made below reaches the same counters object: the
    // predicate is asked again at a later submission, not just once at construction.
    DiagnosticAudioCounters counters([&] { return accepts.load(); });
    counters.submit(1, Values{10, 0, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(counters.epochCount(), 0u);
    accepts = true;
    counters.submit(1, Values{10, 0, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(counters.epochCount(), 1u);
}

// A fifth epoch evicts only the oldest epoch that is neither live nor holds the final send expiry.
TEST(DiagnosticAudioCountersTest, AFifthEpochEvictsOnlyTheOldestInactiveEpoch) {
    struct Row {
        const char* name;
        std::vector<std::uint64_t> submits; // in order
        std::vector<std::uint64_t> finals;  // epochs whose submission carries the final send expiry
        std::vector<std::uint64_t> kept;
    };
    // In the third row the second submission of 1 makes 2 the oldest, so 2 goes when 5 arrives. In
    // the last row 1 and 2 are held by their final expiry and 3 and 4 stay as well, so the table
    // grows to five entries rather than lose one of them.
    const Row rows[] = {
        {"oldest goes", {1, 2, 3, 4, 5}, {}, {2, 3, 4, 5}},
        {"final send expiry stays", {1, 2, 3, 4, 5}, {1}, {1, 3, 4, 5}},
        {"a recently used epoch stays", {1, 2, 3, 4, 1, 5}, {}, {1, 3, 4, 5}},
        {"live epochs and expiries leave nothing to evict", {1, 2, 3, 4, 5}, {1, 2}, {1, 2, 3, 4, 5}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DiagnosticAudioCounters counters([] { return true; });
        for (auto epoch : row.submits) {
            // The epoch number doubles as the discarded count. An evicted epoch reads as zero, and
            // no row uses epoch 0, so a lost entry can't pass for a kept one.
            Values values{epoch, 0, 0, std::nullopt, std::nullopt};
            if (std::count(row.finals.begin(), row.finals.end(), epoch)) values.finalSendExpiry = SendExpiry{4, 5, 6};
            counters.submit(epoch, values);
        }
        for (auto epoch : row.kept) EXPECT_EQ(counters.read(epoch, false).discarded, epoch) << epoch;
        // The reads above prove that the expected epochs are present; this count proves that no
        // other one is.
        EXPECT_EQ(counters.epochCount(), row.kept.size());
    }
}

TEST(DiagnosticAudioSummaryTest, ObservePlacesBlocksOnTheTimeline) {
    DiagnosticAudioSummary summary;
    const std::vector<float> block(480, 0.5f);
    summary.observe(DiagnosticDirection::receive, block, 7, 1, 1'000);
    EXPECT_EQ(summary.tracks().at(DiagnosticDirection::receive).nextFrame, std::optional<std::uint64_t>(1'480));
    // The track expected frame 1,480, so a block at 2,000 leaves a gap of 520 frames and moves the
    // next frame to 2,480.
    summary.observe(DiagnosticDirection::receive, block, 7, 1, 2'000);
    EXPECT_EQ(summary.tracks().at(DiagnosticDirection::receive).timelineGaps, 520u);
    // This block ends at 1,960, before the expected 2,480. Its 480 frames are counted, giving
    // 1,440 in all, but the next frame must not move backwards.
    summary.observe(DiagnosticDirection::receive, block, 7, 1, 1'480); // late block: no gap
    const auto& track = summary.tracks().at(DiagnosticDirection::receive);
    EXPECT_EQ(track.timelineGaps, 520u);
    EXPECT_EQ(track.nextFrame, std::optional<std::uint64_t>(2'480));
    EXPECT_EQ(track.frames, 1'440u);

    summary.observe(DiagnosticDirection::receive, std::span<const float>(), 7, 1, 0); // empty
    summary.observe(DiagnosticDirection::receive, block, 7, 0, 0); // no channels
    EXPECT_EQ(summary.tracks().at(DiagnosticDirection::receive).frames, 1'440u);
    summary.observe(DiagnosticDirection::receive, block, 8, 1, 0); // a new epoch replaces the track
    EXPECT_EQ(summary.tracks().at(DiagnosticDirection::receive).frames, 480u);
}

TEST(DiagnosticAudioSummaryTest, IntervalAndFinalRecordsCarryTheirFields) {
    DiagnosticAudioCounters counters([] { return true; });
    DiagnosticAudioSummary summary;
    std::vector<float> loud(960, 0.0f);
    // The peak is taken from the absolute value, so a negative sample has to show up as 0.7500.
    // The 960 interleaved samples are 480 frames of two channels.
    loud[5] = -0.75f;
    summary.observe(DiagnosticDirection::send, loud, 3, 2, 0);
    summary.observe(DiagnosticDirection::receive, std::vector<float>(480, 0.25f), 4, 1, 0);
    // Keyed by epoch. These peaks are a fallback for a window without a queue peak from the
    // counters: epoch 3 has one (5) and reports sendQueuePeak, epoch 4 has none and reports
    // receiveCodecQueuePeakBlocks instead.
    summary.setCodecQueuePeaks({{3, 6}, {4, 2}});
    counters.submit(3, Values{10, 2, 0, 5, std::nullopt});
    counters.submit(4, Values{1, 0, 3, std::nullopt, std::nullopt});

    auto interval = summary.take("CONN", counters, false);
    ASSERT_TRUE(interval);
    EXPECT_EQ(interval->machine, "audio.summary");
    EXPECT_EQ(interval->event, "interval");
    EXPECT_EQ(interval->to, "running");
    EXPECT_EQ(interval->outcome, StateTraceOutcome::accepted);
    EXPECT_EQ(interval->context.connectionID, std::optional<std::string>("CONN"));
    EXPECT_EQ(interval->frequency, StateTraceFrequency::control);
    const StateTraceFields expected{
        {"sendEpoch", "3"},        {"sendFrames", "480"},     {"sendGap", "0"},          {"sendDiscarded", "10"},
        {"sendExpired", "2"},      {"sendRebuffers", "0"},    {"sendQueuePeak", "5"},    {"sendPeak", "0.7500"},
        {"receiveEpoch", "4"},     {"receiveFrames", "480"},  {"receiveGap", "0"},       {"receiveDiscarded", "1"},
        {"receiveExpired", "0"},   {"receiveRebuffers", "3"}, {"receiveCodecQueuePeakBlocks", "2"},
        {"receivePeak", "0.2500"},
    };
    EXPECT_EQ(interval->fields, expected);

    // A silent second window reports differences only.
    counters.submit(3, Values{12, 2, 0, std::nullopt, std::nullopt});
    // The first take consumed the queue peak of 5 and set the base for differences, so discarded
    // shows 12 - 10 = 2. The codec peak of 6 was not consumed and now fills in for the missing
    // queue peak.
    auto quiet = summary.take("CONN", counters, false);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->fields.at("sendFrames"), "0");
    EXPECT_EQ(quiet->fields.at("sendDiscarded"), "2");
    EXPECT_EQ(quiet->fields.at("sendPeak"), "0.0000");
    EXPECT_EQ(quiet->fields.at("sendCodecQueuePeakBlocks"), "6"); // no queue peak this time

    counters.submit(3, Values{12, 9, 0, std::nullopt, SendExpiry{4, 3, 2}});
    // Without an epoch, finish ends the tracks of both directions. They stay stored until the
    // final take has reported them.
    summary.finish(std::nullopt, counters);
    EXPECT_FALSE(summary.active());
    EXPECT_FALSE(summary.take("CONN", counters, false)); // every track inactive
    auto final = summary.take("CONN", counters, true);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->event, "end");
    EXPECT_EQ(final->to, "stopped");
    EXPECT_EQ(final->outcome, StateTraceOutcome::end);
    // The final record covers the whole recording, not the last window: frames and discarded are
    // full totals, and the queue peak of 5 and the sample peak come back from the first window.
    EXPECT_EQ(final->fields.at("sendFrames"), "480");
    EXPECT_EQ(final->fields.at("sendDiscarded"), "12");
    EXPECT_EQ(final->fields.at("sendQueuePeak"), "5");
    EXPECT_EQ(final->fields.at("sendPeak"), "0.7500");
    // The final send expiry splits this total by stage: 4 + 3 + 2 = 9.
    EXPECT_EQ(final->fields.at("sendExpired"), "9");
    EXPECT_EQ(final->fields.at("sendExpiredCaptureQueue"), "4");
    EXPECT_EQ(final->fields.at("sendExpiredBeforeEncoding"), "3");
    EXPECT_EQ(final->fields.at("sendExpiredBeforeNetworkSubmit"), "2");
    EXPECT_FALSE(final->fields.count("receiveExpiredCaptureQueue"));
    // The final take is also the cleanup: it drops the tracks and removes the counter entries of
    // their epochs.
    EXPECT_TRUE(summary.tracks().empty());
    EXPECT_EQ(counters.epochCount(), 0u);
}

TEST(DiagnosticAudioSummaryTest, FinishingOneEpochLeavesTheOtherActive) {
    DiagnosticAudioCounters counters([] { return true; });
    DiagnosticAudioSummary summary;
    summary.observe(DiagnosticDirection::send, std::vector<float>(2, 0.1f), 3, 2, 0);
    summary.observe(DiagnosticDirection::receive, std::vector<float>(1, 0.1f), 4, 1, 0);
    // Only the send track belongs to epoch 3. The receive track keeps the summary active, and the
    // next interval record leaves the send fields out altogether instead of reporting zeros.
    summary.finish(3, counters);
    EXPECT_TRUE(summary.active());
    auto interval = summary.take("CONN", counters, false);
    ASSERT_TRUE(interval);
    EXPECT_FALSE(interval->fields.count("sendEpoch"));
    EXPECT_EQ(interval->fields.at("receiveEpoch"), "4");
}

} // namespace
} // namespace jorvale
