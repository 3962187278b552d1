/*
 * Exercises the spectrum monitor from PCM intake to published frame. ingest() puts blocks into a
 * 1,024-frame ring per channel, a periodic cadence analyses the ring of the stream chosen by mode
 * and audibility, and frame() returns the latest result. Nothing is taken in until someone
 * subscribes, so tests subscribe, feed and tick in that order. Audibility is judged on the
 * hand-set time in now, while the cadence waits on the separate clock ticks, so both can be
 * stepped exactly. Epochs tell one stream from the next, and revision() shows which resets count
 * as a change.
 */
#include "Shared/Pipeline/AudioSpectrumMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "Platform/Foundation/ManualClock.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/SpectrumTicks.h"

namespace jorvale {
namespace {

using Channel = AudioMonitorChannel;

class AudioSpectrumMonitorTests : public ::testing::Test {
protected:
    // Two time sources go in: the lambda supplies the time used to judge how old the audio is, and
    // ticks paces the analysis.
    AudioSpectrumMonitorTests()
        : monitor(AudioSpectrumMonitor::Dependencies{[this] { return now.load(); }, &ticks}) {}

    void feed(Channel channel, std::uint64_t epoch, std::uint64_t frame, std::size_t frames, int channels = 2,
              float value = 0.5f, std::uint32_t rate = 48'000) {
        feedInto(monitor, channel, epoch, frame, frames, channels, value, rate);
    }
    // Separate from feed() so that a test can drive a monitor other than the fixture's own.
    void feedInto(AudioSpectrumMonitor& target, Channel channel, std::uint64_t epoch, std::uint64_t frame,
                  std::size_t frames, int channels = 2, float value = 0.5f, std::uint32_t rate = 48'000) {
        std::vector<float> samples(frames * static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Integer division by channels gives every channel of a frame the same value. The sine
            // has 32 cycles per 1,024 frames, 1,500 Hz at 48 kHz. Each call restarts the phase,
            // but 480 frames hold exactly 15 cycles, so consecutive blocks of that size join
            // smoothly.
            samples[i] = value * static_cast<float>(std::sin(2.0 * std::numbers::pi * 32.0 * double(i / channels) / 1024.0));
        }
        // The peak is handed in by the caller, so value also decides whether the monitor regards
        // the block as audible.
        target.ingest(samples, channel, epoch, rate, channels, frame, std::fabs(value), now.load());
    }

    AudioSpectrumWindow window(Channel channel) const { return monitor.window(channel); }

    // Runs the cadence through the manual clock. Levels reach frame() on a tick, so tests check
    // the result before they read it.
    bool tick() { return testing::tickSpectrum(ticks); }

    // Atomic because the last test also reads it from its producer thread. It moves only when a
    // test adds to it.
    std::atomic<std::uint64_t> now{10'000'000'000};
    platform::ManualClock ticks;  // the analysis cadence's
    // Declared after now and ticks, since members are destroyed in reverse order: the monitor goes
    // first, while the clock and the time it uses still exist.
    AudioSpectrumMonitor monitor;
    UUID viewer = UUID::random();
};

TEST_F(AudioSpectrumMonitorTests, RefusesPCMWhileNobodySubscribes) {
    // The block is dropped, not kept for a later subscriber: even the epoch stays unset.
    feed(Channel::speaker, 1, 0, 480);
    EXPECT_FALSE(window(Channel::speaker).epoch.has_value());
    EXPECT_EQ(ticks.sleeperCount(), 0u) << "no cadence runs";
}

TEST_F(AudioSpectrumMonitorTests, ContiguousBlocksFillTheRingAndGapsRestartItQuietly) {
    monitor.subscribe(viewer, AudioUseMode::duplex);
    feed(Channel::speaker, 1, 0, 480);
    const std::uint64_t revisionAfterFirst = monitor.revision();
    feed(Channel::speaker, 1, 480, 480);
    EXPECT_EQ(window(Channel::speaker).cursor, 960u);
    EXPECT_EQ(window(Channel::speaker).count, 960u);
    EXPECT_EQ(window(Channel::speaker).nextFrame, 960u);

    feed(Channel::speaker, 1, 2'000, 480);  // a gap
    // The block starts at 2,000 where 960 was expected, so the ring restarts and holds only these
    // 480 frames. The revision does not move, which sets a gap apart from a new epoch or format.
    EXPECT_EQ(window(Channel::speaker).cursor, 480u);
    EXPECT_EQ(window(Channel::speaker).count, 480u);
    EXPECT_EQ(monitor.revision(), revisionAfterFirst);

    // nextFrame is now 2,480, so a block at frame 100 lies behind it and must not touch even the
    // stored samples.
    const auto before = window(Channel::speaker);
    feed(Channel::speaker, 1, 100, 480);  // late audio of the same epoch
    EXPECT_EQ(window(Channel::speaker).cursor, before.cursor);
    EXPECT_EQ(window(Channel::speaker).nextFrame, before.nextFrame);
    EXPECT_EQ(window(Channel::speaker).storage, before.storage);
}

TEST_F(AudioSpectrumMonitorTests, LongBlockKeepsItsNewestFramesFromSlotZero) {
    monitor.subscribe(viewer, AudioUseMode::microphone);
    std::vector<float> samples(1'500);
    // Each sample holds its own frame number, so a slot's content tells which frame landed there.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    monitor.ingest(samples, Channel::microphone, 3, 48'000, 1, 0, 0.5f, now.load());
    const auto w = window(Channel::microphone);
    // Of 1,500 frames the newest 1,024 remain, beginning with 1,500 − 1,024 = 476 in slot 0. The
    // ring is exactly full, so the next write goes to slot 0 again.
    EXPECT_EQ(w.cursor, 0u);
    EXPECT_EQ(w.count, 1'024u);
    EXPECT_EQ(w.storage[0], 476.0f);
    EXPECT_EQ(w.storage[1'023], 1'499.0f);
    // The ring wraps: 100 more frames land in slots 0 … 99.
    monitor.ingest(std::vector<float>(100, -1.0f), Channel::microphone, 3, 48'000, 1, 1'500, 0.5f, now.load());
    EXPECT_EQ(window(Channel::microphone).cursor, 100u);
    EXPECT_EQ(window(Channel::microphone).storage[99], -1.0f);
    // The first slot not overwritten still holds frame 476 + 100 = 576.
    EXPECT_EQ(window(Channel::microphone).storage[100], 576.0f);
}

TEST_F(AudioSpectrumMonitorTests, RefusesMalformedBlocks) {
    monitor.subscribe(viewer, AudioUseMode::duplex);
    feed(Channel::speaker, 1, 0, 480);
    const auto before = window(Channel::speaker);
    const std::uint64_t revision = monitor.revision();
    // In order: an unsupported channel count, a zero rate, a sample count that stereo does not
    // divide, and less than one stereo frame. The last block has 2 frames starting at 2^64 − 2, so
    // its end would overflow; it also carries epoch 2, so a check made too late would show as a
    // changed epoch.
    monitor.ingest(std::vector<float>(30, 0.5f), Channel::speaker, 1, 48'000, 3, 480, 0.5f, now.load());
    monitor.ingest(std::vector<float>(30, 0.5f), Channel::speaker, 1, 0, 2, 480, 0.5f, now.load());
    monitor.ingest(std::vector<float>(31, 0.5f), Channel::speaker, 1, 48'000, 2, 480, 0.5f, now.load());
    monitor.ingest(std::vector<float>(1, 0.5f), Channel::speaker, 1, 48'000, 2, 480, 0.5f, now.load());
    monitor.ingest(std::vector<float>(4, 0.5f), Channel::speaker, 2, 48'000, 2, ~std::uint64_t{0} - 1, 0.5f,
                   now.load());
    const auto after = window(Channel::speaker);
    EXPECT_EQ(after.epoch, before.epoch);
    EXPECT_EQ(after.cursor, before.cursor);
    EXPECT_EQ(after.nextFrame, before.nextFrame);
    EXPECT_EQ(monitor.revision(), revision);
}

TEST_F(AudioSpectrumMonitorTests, NewEpochRetiresTheOldOneForTheLastEight) {
    monitor.subscribe(viewer, AudioUseMode::duplex);
    feed(Channel::speaker, 1, 0, 480);
    const std::uint64_t revision = monitor.revision();
    feed(Channel::speaker, 2, 0, 480);
    EXPECT_EQ(monitor.revision(), revision + 1);
    EXPECT_EQ(window(Channel::speaker).retiredEpochs, std::vector<std::uint64_t>{1});
    // Epoch 1 is retired, so its late audio must not switch the window back, although its frame
    // position would have continued the old stream.
    feed(Channel::speaker, 1, 480, 480);
    EXPECT_EQ(window(Channel::speaker).epoch, 2u);
    for (std::uint64_t epoch = 3; epoch <= 10; ++epoch) feed(Channel::speaker, epoch, 0, 480);
    // Moving on through epochs 3 … 10 retires 2 … 9. That makes eight entries and pushes 1 out of
    // the list.
    EXPECT_EQ(window(Channel::speaker).retiredEpochs, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    feed(Channel::speaker, 1, 0, 480);  // no longer among the last eight
    EXPECT_EQ(window(Channel::speaker).epoch, 1u);
}

TEST_F(AudioSpectrumMonitorTests, FormatChangeWithinAnEpochRestartsTheWindow) {
    monitor.subscribe(viewer, AudioUseMode::duplex);
    feed(Channel::microphone, 4, 0, 480, 1);
    const std::uint64_t revision = monitor.revision();
    // Frame 480 continues the timeline, so the new rate alone causes the restart. Unlike a gap, it
    // raises the revision.
    feed(Channel::microphone, 4, 480, 441, 1, 0.5f, 44'100);
    EXPECT_EQ(monitor.revision(), revision + 1);
    EXPECT_EQ(window(Channel::microphone).count, 441u);
    EXPECT_EQ(window(Channel::microphone).rate, 44'100u);
}

TEST_F(AudioSpectrumMonitorTests, PublishesEmptyLevelsUntilTheWindowIsFullThenTen) {
    monitor.subscribe(viewer, AudioUseMode::speaker);
    feed(Channel::speaker, 1, 0, 480);
    ASSERT_TRUE(tick());
    // With 480 of 1,024 frames the source is already known but there is nothing to analyse, hence
    // empty levels and no analysis counted.
    EXPECT_EQ(monitor.frame(), (AudioSpectrumFrame{AudioSpectrumSource::speaker, {}}));
    EXPECT_EQ(monitor.analysisCount(), 0);
    feed(Channel::speaker, 1, 480, 480);
    // Three blocks make 1,440 frames, enough to fill the ring.
    feed(Channel::speaker, 1, 960, 480);
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::speaker);
    ASSERT_EQ(monitor.frame().levels.size(), 10u);
    EXPECT_FLOAT_EQ(monitor.frame().levels[5], 1.0f);  // 1,500 Hz
    EXPECT_GE(monitor.analysisCount(), 1);
}

TEST_F(AudioSpectrumMonitorTests, DuplexFollowsTheMicrophoneUntilItHasBeenSilentFor150ms) {
    monitor.subscribe(viewer, AudioUseMode::duplex);
    feed(Channel::microphone, 1, 0, 1'024, 1);
    feed(Channel::speaker, 2, 0, 1'024, 2);
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::microphone);
    // One nanosecond short of 150 ms since the microphone block. The speaker block fed at this
    // moment keeps the speaker audible after the switch.
    now += 149'999'999;
    feed(Channel::speaker, 2, 1'024, 480, 2);
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::microphone);
    // The age is now exactly 150 ms, which already counts as silent.
    now += 1;
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::speaker);
    // A quiet microphone block (peak not above 0.018) does not make it audible again.
    feed(Channel::microphone, 1, 1'024, 480, 1, 0.018f);
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::speaker);
    // The last audible speaker block is now 150,000,001 ns old and the microphone's is older
    // still, so neither stream is left to show.
    now += 150'000'000;
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame(), AudioSpectrumFrame::quiet());
}

TEST_F(AudioSpectrumMonitorTests, ModeDecidesWhichStreamIsShown) {
    struct Row {
        AudioUseMode mode;
        bool microphoneAudible;
        bool speakerAudible;
        AudioSpectrumSource source;
    };
    const Row rows[] = {
        {AudioUseMode::microphone, false, true, AudioSpectrumSource::quiet},
        {AudioUseMode::microphone, true, true, AudioSpectrumSource::microphone},
        {AudioUseMode::speaker, true, false, AudioSpectrumSource::quiet},
        {AudioUseMode::speaker, true, true, AudioSpectrumSource::speaker},
        {AudioUseMode::duplex, false, true, AudioSpectrumSource::speaker},
        {AudioUseMode::duplex, false, false, AudioSpectrumSource::quiet},
    };
    // Each row uses new epochs because its blocks start again at frame 0 and would otherwise be
    // late audio. The time does not move between rows, so in the last row, which keeps the mode of
    // the one before, the new epoch must also drop the speaker's earlier audibility.
    std::uint64_t epoch = 100;
    for (const Row& row : rows) {
        monitor.subscribe(viewer, row.mode);
        ++epoch;
        feed(Channel::microphone, epoch, 0, 1'024, 1, row.microphoneAudible ? 0.5f : 0.0f);
        feed(Channel::speaker, epoch + 1000, 0, 1'024, 2, row.speakerAudible ? 0.5f : 0.0f);
        ASSERT_TRUE(tick());
        EXPECT_EQ(monitor.frame().source, row.source) << row.mode << " " << row.microphoneAudible << row.speakerAudible;
    }
}

TEST_F(AudioSpectrumMonitorTests, ModeChangeResetsPositionsAndPublishesQuiet) {
    monitor.subscribe(viewer, AudioUseMode::speaker);
    feed(Channel::speaker, 1, 0, 1'024);
    ASSERT_TRUE(tick());
    ASSERT_EQ(monitor.frame().levels.size(), 10u);
    const std::uint64_t revision = monitor.revision();
    // The mode belongs to the monitor, not to the subscriber: a second viewer's subscription
    // changes it for both, and quiet is published at once without waiting for a tick.
    monitor.subscribe(UUID::random(), AudioUseMode::duplex);
    EXPECT_EQ(monitor.frame(), AudioSpectrumFrame::quiet());
    EXPECT_EQ(monitor.revision(), revision + 1);
    const auto w = window(Channel::speaker);
    EXPECT_EQ(w.count, 0u);
    EXPECT_FALSE(w.nextFrame.has_value());
    EXPECT_EQ(w.epoch, 1u);  // the epoch stays
    // Same mode again changes nothing.
    monitor.subscribe(viewer, AudioUseMode::duplex);
    EXPECT_EQ(monitor.revision(), revision + 1);
}

TEST_F(AudioSpectrumMonitorTests, LastUnsubscribeStopsIntakeAndTheTimer) {
    const UUID second = UUID::random();
    monitor.subscribe(viewer, AudioUseMode::speaker);
    monitor.subscribe(second, AudioUseMode::speaker);
    feed(Channel::speaker, 1, 0, 1'024);
    // Neither an unknown ID nor the first of two viewers ends the cadence; it runs as long as one
    // subscriber remains.
    monitor.unsubscribe(UUID::random());  // never subscribed
    monitor.unsubscribe(viewer);
    EXPECT_TRUE(tick());
    EXPECT_EQ(monitor.frame().levels.size(), 10u);
    monitor.unsubscribe(second);
    EXPECT_TRUE(testing::spectrumCadenceStopped(ticks));
    EXPECT_EQ(monitor.frame(), AudioSpectrumFrame::quiet());
    EXPECT_EQ(window(Channel::speaker).count, 0u);
    EXPECT_EQ(window(Channel::speaker).epoch, 1u);
    // The block continues the old position in a known epoch, so the lack of subscribers is the
    // only reason to drop it.
    feed(Channel::speaker, 1, 1'024, 480);
    EXPECT_EQ(window(Channel::speaker).count, 0u);
    // Subscribing again serves a new generation.
    monitor.subscribe(viewer, AudioUseMode::speaker);
    // Starts at 1,504, although the last accepted block ended at 1,024. The positions were cleared
    // and epoch 1 was never retired, so the block is accepted, and its 1,024 frames fill the ring
    // for the first tick.
    feed(Channel::speaker, 1, 1'504, 1'024);
    EXPECT_TRUE(tick());
    EXPECT_EQ(monitor.frame().levels.size(), 10u);
}

TEST_F(AudioSpectrumMonitorTests, ClearOfAFinishedEpochRetiresItAndPublishesQuiet) {
    monitor.subscribe(viewer, AudioUseMode::duplex);
    feed(Channel::microphone, 5, 0, 1'024, 1);
    feed(Channel::speaker, 6, 0, 1'024, 2);
    ASSERT_TRUE(tick());
    const std::uint64_t revision = monitor.revision();
    // Neither channel holds epoch 99, so nothing changes and the published frame stays.
    monitor.clear(99);
    EXPECT_EQ(monitor.revision(), revision);
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::microphone);
    // The epoch number alone picks the channel. The microphone loses its epoch and the speaker
    // keeps its own, yet quiet is published at once; the speaker appears with the next tick.
    monitor.clear(5);
    EXPECT_EQ(monitor.revision(), revision + 1);
    EXPECT_EQ(monitor.frame(), AudioSpectrumFrame::quiet());
    EXPECT_FALSE(window(Channel::microphone).epoch.has_value());
    EXPECT_EQ(window(Channel::microphone).retiredEpochs, std::vector<std::uint64_t>{5});
    EXPECT_EQ(window(Channel::speaker).epoch, 6u);
    ASSERT_TRUE(tick());
    EXPECT_EQ(monitor.frame().source, AudioSpectrumSource::speaker);
}

// The cadence on the system's uptime clock (no tick clock passed), as the application runs it.
TEST_F(AudioSpectrumMonitorTests, TheTimerPublishesWhileAudioArrivesFromAnotherThread) {
    // The audio time still comes from the fixture's now, which stands still here, so the speaker
    // stays audible however long the real cadence takes.
    AudioSpectrumMonitor live(AudioSpectrumMonitor::Dependencies{[this] { return now.load(); }});
    live.subscribe(viewer, AudioUseMode::speaker);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::uint64_t frame = 0;
        while (!stop.load()) {
            // The frame position advances by 480 each time, so the blocks are contiguous and the
            // ring is full after the third.
            feedInto(live, Channel::speaker, 1, frame, 480);
            frame += 480;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // EXPECT rather than ASSERT: returning here would destroy a std::thread that has not been
    // joined, which terminates the process.
    EXPECT_TRUE(testing::eventually([&] { return !live.frame().levels.empty(); }));
    stop = true;
    // The producer must end before live and stop, which it uses by reference, go out of scope.
    producer.join();
    EXPECT_EQ(live.frame().levels.size(), 10u);
    live.unsubscribe(viewer);
}

} // namespace
} // namespace jorvale
