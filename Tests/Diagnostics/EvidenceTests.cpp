/*
 * Checks the text lines that continuity evidence writes and the bounded queue that exports speaker
 * evidence. In the first half a Source carries the switches, a line sink and a manual clock, so
 * the tests can compare whole lines, time stamps included. In the second half batches wait on an
 * io_context that the test runs by hand, which makes overflow and order repeatable. The last test
 * uses an exporter built without a queue from the test and relies on flush to wait for it.
 */
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Diagnostics/SpeakerEvidenceExport.h"

#include "DiagnosticTestSupport.h"
#include "Platform/Foundation/ManualClock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace jorvale {
namespace {

using SendExpiry = DiagnosticAudioCounters::SendExpiry;

class ContinuityEvidenceTest : public ::testing::Test {
protected:
    // Lines go to the test, stamped by its clock.
    ContinuityEvidence::Source source(ContinuityEvidence::Switches switches) {
        // The sink and the clock pointer refer to this fixture, so a Source must not outlive the
        // test that made it.
        return {switches, [this](const std::string& line) { lines.push_back(line); }, &clock};
    }
    ContinuityEvidence::Source on() { return source(ContinuityEvidence::Switches{true, false}); }
    void sample(ContinuityEvidence& evidence, std::uint64_t epoch, std::uint64_t frames,
                std::optional<SendExpiry> expiry = std::nullopt) {
        // The counts differ from one another so that a swapped field shows up in the line:
        // discarded 1, expired 99, missing 2, late 3, rebuffers 4, concealed 5, skipped 6, and 7
        // for captureOverflow.
        evidence.sample(ContinuityEvidence::Stream::speakerSent, epoch, frames, 1, 99, 2, 3, 4, 5, 6, expiry, 7);
    }

    platform::ManualClock clock{Instant::fromOrigin(Duration::seconds(10))};
    std::vector<std::string> lines;
};

TEST_F(ContinuityEvidenceTest, SamplesAtMostEveryFiveSecondsPerEpoch) {
    ContinuityEvidence evidence(on());
    // A sample without frames must not start the five-second interval either; otherwise the
    // 480-frame sample at the same instant would be held back.
    sample(evidence, 1, 0); // no frames: nothing, no state
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(evidence.sampledEpoch(), std::nullopt);
    sample(evidence, 1, 480);
    clock.advance(Duration::seconds(4));
    sample(evidence, 1, 960);
    EXPECT_EQ(lines.size(), 1u);
    // 4 s after the first line the sample was dropped; now exactly 5 s have passed, so the limit
    // itself is enough to write again.
    clock.advance(Duration::seconds(1));
    sample(evidence, 1, 1'440);
    EXPECT_EQ(lines.size(), 2u);
    clock.advance(Duration::seconds(1));
    sample(evidence, 2, 480); // a new epoch writes at once
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "mediaContinuity stream=speakerSent epoch=1 uptimeNS=10000000000 frames=480 discarded=1 "
                        "expired=99 missing=2 late=3 rebuffers=4 concealed=5 skipped=6");
}

TEST_F(ContinuityEvidenceTest, ASendExpiryReplacesExpiredAndAddsItsLine) {
    ContinuityEvidence evidence(on());
    sample(evidence, 3, 480, SendExpiry{1, 2, 4});
    ASSERT_EQ(lines.size(), 2u);
    // 1 + 2 + 4 = 7 takes the place of the 99 passed as the plain expired count.
    EXPECT_NE(lines[0].find(" expired=7 "), std::string::npos);
    EXPECT_EQ(lines[1], "speakerContinuityExpiry epoch=3 uptimeNS=10000000000 capture=1 encoding=2 network=4 "
                        "captureOverflow=7");
    ContinuityEvidence microphone(on());
    microphone.sample(ContinuityEvidence::Stream::microphoneSent, 1, 1, 0, 0, 0, 0, 0, 0, 0, SendExpiry{}, 0);
    // An expiry whose counts are zero still gets its line, because its presence decides and not
    // its values. rfind with position 0 tests for a prefix.
    EXPECT_EQ(lines.back().rfind("microphoneContinuityExpiry epoch=1 ", 0), 0u);
}

TEST_F(ContinuityEvidenceTest, SwitchesGateTheLinesAndTheDetails) {
    const ContinuityEvidence::Source off = source(ContinuityEvidence::Switches{false, false});
    ContinuityEvidence evidence(off);
    sample(evidence, 1, 480);
    bool evaluated = false;
    // The details come as a callable so that a switched-off source does not pay for building the
    // string; the flag proves it was not called.
    off.recordMicrophoneStartup("network.firstSubmit", 0, 1, [&] {
        evaluated = true;
        return std::string("x");
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(evaluated);
    off.sampleDuplexFeedback(4, 1, 2, 3, true); // written whenever called
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "duplexFeedback epoch=4 uptimeNS=10000000000 standalone=1 carriedReceipts=2 carriedProgress=3 "
                        "shortBlockCoalescing=true");

    // The second switch alone opens the startup lines; the first one, off here, governs the
    // continuity samples.
    source(ContinuityEvidence::Switches{false, true})
        .recordMicrophoneStartup("network.firstSubmit", 0, 1, [] { return std::string("position=0 frames=480"); });
    EXPECT_EQ(lines.back(), "microphoneStartup event=network.firstSubmit duplex=0 epoch=1 uptimeNS=10000000000 "
                            "position=0 frames=480");
}

// A queue whose drain the test starts by hand: batches wait until then.
class SpeakerEvidenceExportTest : public ::testing::Test {
protected:
    // Declared before the exporter, whose queue runs on this context, so that it is destroyed
    // after it. The same holds for drops, which the callback fills.
    asio::io_context context;
    std::vector<std::string> ran;
    std::vector<std::pair<std::uint64_t, long>> drops;
    SpeakerEvidenceExport exporter{platform::SerialQueue(context.get_executor()), 32,
                                   [this](std::uint64_t epoch, long rows) { drops.emplace_back(epoch, rows); }};
};

TEST_F(SpeakerEvidenceExportTest, BoundsWaitingBatchesAndReportsDropsOncePerPass) {
    for (int i = 0; i < 32; ++i) exporter.enqueue(7, 1, [this, i] { ran.push_back(std::to_string(i)); });
    // The 33rd batch finds 32 waiting and is discarded. Its 8 is a row count, and the drop report
    // gives rows, not batches.
    exporter.enqueue(7, 8, [this] { ran.push_back("dropped"); });
    context.run();
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once.
    context.restart();
    EXPECT_EQ(ran.size(), 32u);
    EXPECT_EQ(ran.back(), "31");
    EXPECT_EQ(drops, (std::vector<std::pair<std::uint64_t, long>>{{7, 8}}));

    for (int i = 0; i < 32; ++i) exporter.enqueue(7, 1, [] {});
    exporter.enqueue(7, 2, [] {});
    exporter.enqueue(8, 3, [] {});
    context.run();
    context.restart();
    // 2 rows of epoch 7 and 3 of epoch 8 are lost before the same pass, so one report carries the
    // sum 5, with epoch 0 because no single epoch fits.
    EXPECT_EQ(drops.back(), (std::pair<std::uint64_t, long>{0, 5})); // mixed epochs
}

TEST_F(SpeakerEvidenceExportTest, ABatchEnqueuedDuringADrainRunsInThatDrainInOrder) {
    exporter.enqueue(1, 1, [this] {
        ran.push_back("first");
        exporter.enqueue(1, 1, [this] { ran.push_back("during"); });
    });
    exporter.enqueue(1, 1, [this] { ran.push_back("second"); });
    // run_one() executes a single handler, so the count and the order below show that the batch
    // added from inside joined the end of the running drain. poll() then finds no second drain
    // posted.
    EXPECT_EQ(context.run_one(), 1u); // the one drain runs everything
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "during"}));
    EXPECT_EQ(context.poll(), 0u);
}

TEST(SpeakerEvidenceExportOwnThreadTest, FlushWaitsForWaitingBatches) {
    SpeakerEvidenceExport exporter(32, [](std::uint64_t, long) {});
    std::atomic<int> count{0};
    for (int i = 0; i < 10; ++i) {
        exporter.enqueue(1, 1, [&] {
            // The delay keeps batches waiting when flush is called; a flush that returned early
            // would leave count below 10. The batches hold a reference to count, so they must be
            // done before the test ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++count;
        });
    }
    testing::runToEnd(exporter.flush());
    EXPECT_EQ(count.load(), 10);
    testing::runToEnd(exporter.flush()); // nothing waiting: one pass
}

} // namespace
} // namespace jorvale
