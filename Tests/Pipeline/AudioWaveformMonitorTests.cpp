/*
 * Checks the monitor from its parts up: the peak estimate of one block, the 60-slot history of
 * peaks, the question whether a history holds a recent signal, and then a whole monitor driven by
 * a settable clock. A recorded block is reduced to one peak, which goes to the history of its
 * channel and, with the samples, to the spectrum. A history belongs to one epoch at a time, so the
 * monitor tests differ mainly in the epoch they use and in how far the clock has moved.
 */
#include "Shared/Pipeline/AudioWaveformMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace jorvale {
namespace {

using Channel = AudioWaveformMonitor::Channel;
constexpr std::uint64_t kInterval = AudioWaveformMonitor::kIntervalNS;

// Only indices 0, 3, 6 and so on count. In the second row 0.01, 0.018 and 0.017 are too quiet to
// stop on, index 9 holds 0.5 and ends the search, and 0.9 at index 12 is not reached. The result
// can therefore be smaller than the true maximum.
TEST(AudioWaveformMonitorTests, PeakEstimateLooksAtEveryThirdSample) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        std::vector<float> samples;
        float peak;
    };
    const Row rows[] = {
        {"empty", {}, 0.0f},
        {"sample 9 above the threshold ends the search",
         {0.01f, 0, 0, -0.018f, 0, 0, 0.017f, 0, 0, 0.5f, 0, 0, 0.9f}, 0.5f},
        {"first loud sample wins", {-0.2f, 0, 0, 0.7f}, 0.2f},
        {"all quiet among the first four: largest every-third magnitude",
         {0.01f, 0, 0, 0.018f, 0, 0, 0.0f, 0, 0, 0.001f, 0, 0, -0.3f, 0.99f, 0.99f, 0.1f}, 0.3f},
        {"samples between the every-third ones are never looked at", {0.0f, 0.9f, 0.9f, 0.0f, 0.9f}, 0.0f},
        {"non-finite samples are never the peak", {inf, 0, 0, nan, 0, 0, 0.01f, 0, 0, -inf, 0, 0, 0.002f}, 0.01f},
        {"only non-finite samples", {nan, 0.5f, 0.5f}, 0.0f},
    };
    for (const Row& row : rows) {
        EXPECT_FLOAT_EQ(AudioWaveformMonitor::peakEstimate(row.samples), row.peak) << row.name;
    }
}

// The slot is the interval number modulo 60: 1'000 and 1'060 both give 40, 1'061 gives 41. The
// stored time decides what happens in a slot: an equal time keeps the larger peak, a later one
// replaces it even with a smaller peak.
TEST(AudioWaveformMonitorTests, HistoryKeepsTheLargerPeakPerIntervalAndReusesSlotsAfterThreeSeconds) {
    AudioWaveformMonitor::History history;
    history.record(0.2f, 1, 1'000);
    history.record(0.1f, 1, 1'000);
    EXPECT_FLOAT_EQ(history.bins[1'000 % 60].peak, 0.2f);
    history.record(0.05f, 1, 1'060);  // 60 intervals later: same slot, overwritten
    EXPECT_EQ(history.bins[1'000 % 60].time, 1'060u);
    EXPECT_FLOAT_EQ(history.bins[1'000 % 60].peak, 0.05f);
    history.record(0.5f, 2, 1'061);  // a new epoch discards the old bins
    EXPECT_EQ(history.epoch, 2u);
    // The record of epoch 2 went to slot 41, so slot 40 is vacant only because the epoch change
    // emptied it.
    EXPECT_EQ(history.bins[1'000 % 60].time, AudioWaveformMonitor::Bin::kVacant);
}

TEST(AudioWaveformMonitorTests, HasSignalTable) {
    struct Row {
        const char* name;
        float peak;
        std::uint64_t recordedAt;
        std::uint64_t epoch;
        std::uint64_t askedEpoch;
        std::uint64_t askedAt;
        bool signal;
    };
    // An age of 559 - 500 = 59 intervals still counts, 60 does not. The last row has a negative
    // age, which unsigned arithmetic would turn into a huge number.
    const Row rows[] = {
        {"exactly 0.001 in the current interval", 0.001f, 500, 1, 1, 500, true},
        {"below 0.001", 0.00099f, 500, 1, 1, 500, false},
        {"59 intervals old", 0.5f, 500, 1, 1, 559, true},
        {"60 intervals old", 0.5f, 500, 1, 1, 560, false},
        {"another epoch", 0.5f, 500, 1, 2, 500, false},
        {"recorded in the future", 0.5f, 501, 1, 1, 500, false},
    };
    for (const Row& row : rows) {
        AudioWaveformMonitor::History history;
        history.record(row.peak, row.epoch, row.recordedAt);
        EXPECT_EQ(history.hasSignal(row.askedEpoch, row.askedAt), row.signal) << row.name;
    }
    // Epoch 0 at interval 0 must not match a history into which nothing was recorded.
    EXPECT_FALSE(AudioWaveformMonitor::History{}.hasSignal(0, 0));
}

class AudioWaveformMonitorClockTests : public ::testing::Test {
protected:
    // The clock reads `now` through `this`, so `now` has to stay declared before `monitor`. Tests
    // move time by adding multiples of kInterval.
    AudioWaveformMonitorClockTests() : monitor(AudioWaveformMonitor::Dependencies{[this] { return now.load(); }}) {}
    std::atomic<std::uint64_t> now{1'000 * kInterval};
    AudioWaveformMonitor monitor;
};

TEST_F(AudioWaveformMonitorClockTests, SpeakerSignalFollowsTheLastEpochAndTheLastThreeSeconds) {
    monitor.record(std::vector<float>{0.2f, 0.2f}, Channel::speaker, 7, 48'000, 2, 0);
    EXPECT_TRUE(monitor.hasSpeakerSignal(7));
    EXPECT_FALSE(monitor.hasSpeakerSignal(8));
    // The microphone channel never counts.
    monitor.record(std::vector<float>{0.2f}, Channel::microphone, 9, 48'000, 1, 0);
    EXPECT_FALSE(monitor.hasSpeakerSignal(9));
    // The peak sits in interval 1'000; at 1'060 its age is 60, just too old.
    now += 60 * kInterval;
    EXPECT_FALSE(monitor.hasSpeakerSignal(7));
    monitor.record(std::vector<float>{0.2f, 0.2f}, Channel::speaker, 8, 48'000, 2, 0);
    EXPECT_TRUE(monitor.hasSpeakerSignal(8));
    EXPECT_FALSE(monitor.hasSpeakerSignal(7));
}

TEST_F(AudioWaveformMonitorClockTests, ClearForgetsOnlyHistoriesOfThatEpochAndAlwaysAsksTheSpectrum) {
    const UUID viewer = UUID::random();
    monitor.spectrum().subscribe(viewer, AudioUseMode::duplex);
    monitor.record(std::vector<float>{0.2f}, Channel::microphone, 3, 48'000, 1, 0);
    monitor.record(std::vector<float>{0.2f, 0.2f}, Channel::speaker, 4, 48'000, 2, 0);
    // A speaker block of epoch 9 that only the spectrum has seen.
    monitor.spectrum().ingest(std::vector<float>{0.1f, 0.1f}, Channel::speaker, 9, 48'000, 2, 0, 0.1f, now.load());
    // Neither history is of epoch 9, so both stay, but the spectrum holds that epoch and has to
    // drop it.
    monitor.clear(9);
    EXPECT_EQ(monitor.history(Channel::microphone).epoch, 3u);
    EXPECT_EQ(monitor.history(Channel::speaker).epoch, 4u);
    // (Epoch 9's block had already retired epoch 4 from the spectrum's speaker window.)
    EXPECT_FALSE(monitor.spectrum().window(Channel::speaker).epoch.has_value());
    EXPECT_EQ(monitor.spectrum().window(Channel::speaker).retiredEpochs, (std::vector<std::uint64_t>{4, 9}));
    monitor.clear(4);
    EXPECT_FALSE(monitor.history(Channel::speaker).epoch.has_value());
    EXPECT_EQ(monitor.history(Channel::microphone).epoch, 3u);
    monitor.spectrum().unsubscribe(viewer);
}

TEST_F(AudioWaveformMonitorClockTests, RecordHandsTheBlockToTheSpectrumWithItsPeak) {
    const UUID viewer = UUID::random();
    monitor.spectrum().subscribe(viewer, AudioUseMode::microphone);
    // 480 mono samples starting at frame 960 end at 960 + 480 = 1'440, the next frame expected.
    monitor.record(std::vector<float>(480, 0.3f), Channel::microphone, 5, 48'000, 1, 960);
    const auto window = monitor.spectrum().window(Channel::microphone);
    EXPECT_EQ(window.epoch, 5u);
    EXPECT_EQ(window.nextFrame, 1'440u);
    EXPECT_EQ(window.lastAudible, now.load());
    monitor.spectrum().unsubscribe(viewer);
}

} // namespace
} // namespace jorvale
