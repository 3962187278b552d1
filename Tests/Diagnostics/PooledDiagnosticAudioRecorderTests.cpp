#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"

#include "DiagnosticTestSupport.h"
#include "RecordingTestSupport.h"
#include "Tests/Support/Eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Foundation/FileIO.h"

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

extern char** environ;

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using testing::RecordedCallbacks;
using testing::TemporaryFolder;

const DiagnosticAudioStream kReceive{"CONN-1", 3, DiagnosticDirection::receive};

class PooledRecorderTest : public ::testing::Test {
protected:
    std::unique_ptr<PooledDiagnosticAudioRecorder> makeRecorder(
        std::chrono::milliseconds drainInterval = PooledDiagnosticAudioRecorder::kDrainInterval) {
        return std::make_unique<PooledDiagnosticAudioRecorder>(
            DiagnosticAudioRecorder::Configuration{folder, 1'000'000'000, recorded.callbacks()},
            PooledDiagnosticAudioRecorder::Dependencies{drainInterval, nullptr, tapLock});
    }
    std::vector<DiagnosticAudioFile> sealedOnDisk() {
        std::vector<std::string> files;
        for (const auto& item : fs::directory_iterator(folder)) files.push_back(item.path().filename().string());
        return DiagnosticAudioWriter::recover(folder, files);
    }

    TemporaryFolder temporary;
    fs::path folder = temporary / "Audio";
    RecordedCallbacks recorded;
    // The recorders' tap lock: a test holds it as a contending thread would.
    std::shared_ptr<std::mutex> tapLock = std::make_shared<std::mutex>();
};

TEST_F(PooledRecorderTest, ARealStreamThroughTheTapReadsBackSampleExactAcrossAPartBoundary) {
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    // 8 kHz stereo sine in blocks of 160 frames: 500,000 frames, one boundary at 480,000.
    constexpr std::uint64_t kFrames = 500'000;
    constexpr std::uint64_t kBlock = 160;
    std::vector<float> all(kFrames * 2);
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        all[2 * i] = std::sin(static_cast<float>(i) * 0.05f);
        all[2 * i + 1] = std::cos(static_cast<float>(i) * 0.031f);
    }
    const DiagnosticAudioStream stream{"CONN-9", 1, DiagnosticDirection::send};
    for (std::uint64_t frame = 0; frame < kFrames; frame += kBlock) {
        recorder->offer(std::span<const float>(all.data() + frame * 2, kBlock * 2), stream, 8'000, 2, frame);
        // Keeps the pool from running dry: the writer has written everything offered so far.
        if ((frame / kBlock) % 64 == 63) testing::runToEnd(recorder->flush());
    }
    recorder->finish("CONN-9", std::nullopt);
    testing::runToEnd(recorder->flush());
    EXPECT_EQ(recorder->contentionDrops(), 0u);

    auto parts = sealedOnDisk();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].frames, 480'000u);
    EXPECT_EQ(parts[1].firstFrame, 480'000u);
    EXPECT_EQ(parts[0].missingFrames + parts[1].missingFrames, 0u);
    std::vector<float> joined;
    for (const auto& part : parts) {
        auto back = testing::readPart(folder / part.name);
        joined.insert(joined.end(), back.samples.begin(), back.samples.end());
    }
    EXPECT_EQ(joined, all);
}

TEST_F(PooledRecorderTest, OffersAreSplitIntoWholeFrameBlocksAndBadOffersIgnored) {
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    const auto mono = testing::ramp(0, 1'500);
    recorder->offer(mono, kReceive, 48'000, 1, 0); // 1,024 + 476
    EXPECT_EQ(recorder->tapState().pendingPackets, 2u);
    const auto three = testing::ramp(0, 1'023 * 2);
    const DiagnosticAudioStream threeChannel{"CONN-1", 3, DiagnosticDirection::send};
    recorder->offer(three, threeChannel, 48'000, 3, 0); // blocks of 1,023 samples: two
    EXPECT_EQ(recorder->tapState().pendingPackets, 4u);

    const std::vector<float> five(5, 0.5f);
    recorder->offer(five, kReceive, 48'000, 2, 0);        // not whole frames
    recorder->offer(mono, kReceive, 0, 1, 0);             // no rate
    recorder->offer(mono, kReceive, 48'000, 0, 0);        // no channels
    recorder->offer(mono, kReceive, 48'000, 1, UINT64_MAX - 10); // the frame index would overflow
    EXPECT_EQ(recorder->tapState().pendingPackets, 4u);

    recorder->finish("CONN-1", std::nullopt);
    testing::runToEnd(recorder->flush());
    auto parts = sealedOnDisk();
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& part : parts) {
        EXPECT_EQ(part.frames, part.channels == 1 ? 1'500u : 682u);
    }
}

TEST_F(PooledRecorderTest, SixteenPacketsAreHandedOverAtOnceAndFewerWaitForAFlush) {
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    const auto block = testing::ramp(0, 1'024);
    for (std::uint64_t i = 0; i < 15; ++i) recorder->offer(block, kReceive, 48'000, 1, i * 1'024);
    EXPECT_EQ(recorder->tapState().pendingPackets, 15u);
    recorder->offer(block, kReceive, 48'000, 1, 15 * 1'024);
    EXPECT_EQ(recorder->tapState().pendingPackets, 0u);
    // The queue drains the handed-over batch on its own.
    EXPECT_TRUE(testing::eventually([&] { return recorder->tapState().freeBlocks == 256; }));
}

TEST_F(PooledRecorderTest, ThePoolIsAllocatedWhenSwitchedOnAndReleasedWhenOff) {
    auto recorder = makeRecorder();
    EXPECT_EQ(recorder->tapState().allocatedBlocks, 0u);
    recorder->setEnabled(true);
    recorder->setEnabled(true);
    EXPECT_EQ(recorder->tapState().allocatedBlocks, 256u);
    EXPECT_EQ(recorder->tapState().freeBlocks, 256u);
    recorder->offer(testing::ramp(0, 480), kReceive, 48'000, 1, 0);
    recorder->setEnabled(false);
    testing::runToEnd(recorder->flush());
    EXPECT_EQ(recorder->tapState().allocatedBlocks, 0u);
    EXPECT_EQ(sealedOnDisk().size(), 1u); // switching off finished the recording
    // Off: offers and finishes do nothing, a flush still waits for the writer.
    recorder->offer(testing::ramp(0, 480), kReceive, 48'000, 1, 480);
    recorder->finish("CONN-1", std::nullopt);
    testing::runToEnd(recorder->flush());
    EXPECT_EQ(recorder->tapState().pendingPackets, 0u);
    EXPECT_EQ(sealedOnDisk().size(), 1u);
}

TEST_F(PooledRecorderTest, AnExhaustedPoolDropsAndCountsFramesForTheNextPacket) {
    auto recorder = makeRecorder(std::chrono::hours(1)); // the writer drains only when asked
    recorder->setEnabled(true);
    // One offer takes every block; until the writer gives them back, the next offer is dropped.
    const auto big = testing::ramp(0, 256 * 1'024);
    const auto block = testing::ramp(0, 480);
    std::size_t dropped = 0;
    recorder->offer(big, kReceive, 48'000, 1, 0);
    recorder->offer(block, kReceive, 48'000, 1, 256 * 1'024); // no block left (or not yet back)
    dropped = recorder->tapState().droppedStreams;
    ASSERT_EQ(dropped, 1u);
    // Eight other streams fill the dropped table; a ninth is lost uncounted.
    for (std::uint64_t epoch = 10; epoch < 18; ++epoch) {
        recorder->offer(block, DiagnosticAudioStream{"CONN-1", epoch, DiagnosticDirection::receive}, 48'000, 1, 0);
    }
    EXPECT_EQ(recorder->tapState().droppedStreams, 8u);
    testing::runToEnd(recorder->flush());
    recorder->offer(block, kReceive, 48'000, 1, 256 * 1'024 + 480);
    recorder->finish("CONN-1", std::nullopt);
    testing::runToEnd(recorder->flush());
    auto parts = sealedOnDisk();
    ASSERT_EQ(parts.size(), 1u);
    // The gap before the last packet equals the dropped frames: counted once.
    EXPECT_EQ(parts[0].missingFrames, 480u);
    EXPECT_EQ(parts[0].frames, 256u * 1'024 + 480);
}

TEST_F(PooledRecorderTest, AnOfferMeetingAHeldLockIsCountedForTheStreamsNextPacket) {
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    {
        std::lock_guard held(*tapLock);
        recorder->offer(testing::ramp(0, 480), kReceive, 48'000, 1, 0); // returns at once, dropped
    }
    EXPECT_EQ(recorder->contentionDrops(), 480u);
    recorder->offer(testing::ramp(480, 480), kReceive, 48'000, 1, 480);
    recorder->finish("CONN-1", std::nullopt);
    testing::runToEnd(recorder->flush());
    auto parts = sealedOnDisk();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].firstFrame, 480u);
    EXPECT_EQ(parts[0].missingFrames, 480u); // no timeline before the first packet: only the count tells

    // Dropped at the tail, then finished with the epoch: the count reaches the last part.
    recorder->offer(testing::ramp(0, 480), kReceive, 48'000, 1, 0);
    {
        std::lock_guard held(*tapLock);
        recorder->offer(testing::ramp(480, 100), kReceive, 48'000, 1, 480);
    }
    recorder->finish("CONN-1", 3);
    testing::runToEnd(recorder->flush());
    parts = sealedOnDisk();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].missingFrames, 100u);
}

// Frames lost to a held lock at a stream's tail reach its last part however the stream ends: with its epoch,
// with the whole connection, or with recording switched off.
TEST_F(PooledRecorderTest, FramesDroppedOnAHeldLockAtTheTailReachTheLastPartHoweverItEnds) {
    struct Case {
        const char* connection;
        std::function<void(PooledDiagnosticAudioRecorder&)> end;
    };
    const Case cases[] = {
        {"CONN-EPOCH", [](PooledDiagnosticAudioRecorder& recorder) { recorder.finish("CONN-EPOCH", 5); }},
        {"CONN-ENDED", [](PooledDiagnosticAudioRecorder& recorder) { recorder.finish("CONN-ENDED", std::nullopt); }},
        {"CONN-OFF", [](PooledDiagnosticAudioRecorder& recorder) { recorder.setEnabled(false); }},
    };
    auto recorder = makeRecorder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        recorder->setEnabled(true);
        const DiagnosticAudioStream stream{c.connection, 5, DiagnosticDirection::send};
        recorder->offer(testing::ramp(0, 960), stream, 48'000, 2, 0);
        {
            std::lock_guard held(*tapLock);
            recorder->offer(testing::ramp(0, 200), stream, 48'000, 2, 480); // 100 frames dropped
        }
        c.end(*recorder);
        testing::runToEnd(recorder->flush());
        bool found = false;
        for (const auto& part : sealedOnDisk()) {
            if (part.stream != stream) continue;
            found = true;
            EXPECT_EQ(part.frames, 480u);
            EXPECT_EQ(part.missingFrames, 100u); // shown as incomplete
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(PooledRecorderTest, ClearDeletesRecordingsAndThrowsTheWritersError) {
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    recorder->offer(testing::ramp(0, 480), kReceive, 48'000, 1, 0);
    testing::runToEnd(recorder->clear());
    EXPECT_TRUE(sealedOnDisk().empty());
    EXPECT_EQ(recorded.removes.size(), 1u);

    // A folder that is a file cannot be cleared.
    auto blocked = std::make_unique<PooledDiagnosticAudioRecorder>(
        DiagnosticAudioRecorder::Configuration{temporary / "file", 1'000, recorded.callbacks()});
    platform::FileIO::writeAtomically(temporary / "file", std::string("x"));
    EXPECT_ANY_THROW(testing::runToEnd(blocked->clear()));
}

// A process killed mid-recording: recovery keeps every sealed part whole and loses only the open tail.
TEST_F(PooledRecorderTest, AfterSIGKILLRecoveryLosesOnlyTheUnsealedTail) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = JORVALE_RECORDING_PROBE;
    std::string folderText = folder.string();
    std::vector<char*> argv{program.data(), folderText.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    char ready[6] = {};
    ASSERT_EQ(::read(pipeFds[0], ready, 5), 5);
    EXPECT_STREQ(ready, "ready");
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    // The probe wrote 90,000 frames at 1 kHz: one sealed part of 60,000 and an open tail.
    std::vector<fs::path> leftovers;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().extension() == ".partial") leftovers.push_back(item.path());
    }
    EXPECT_EQ(leftovers.size(), 1u);
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    recorder->offer(testing::ramp(0, 100), DiagnosticAudioStream{"CONN-2", 1, DiagnosticDirection::send}, 1'000, 1, 0);
    testing::runToEnd(recorder->flush());
    ASSERT_GE(recorded.updates.size(), 1u);
    EXPECT_EQ(recorded.updates[0].frames, 60'000u);
    for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover));
    auto back = testing::readPart(folder / recorded.updates[0].name);
    EXPECT_EQ(back.samples, testing::ramp(0, 60'000));
}

// The frames dropped before an offer travel with the first packet of that offer only: an offer of two
// blocks after a drop of 480 frames records 480 missing frames, not one count per block.
TEST_F(PooledRecorderTest, ADroppedCountTravelsWithTheFirstPacketOfTheNextOfferOnly) {
    auto recorder = makeRecorder();
    recorder->setEnabled(true);
    recorder->offer(testing::ramp(0, 480), kReceive, 48'000, 1, 0);
    {
        std::lock_guard held(*tapLock);
        recorder->offer(testing::ramp(480, 480), kReceive, 48'000, 1, 480); // dropped
    }
    recorder->offer(testing::ramp(960, 1'500), kReceive, 48'000, 1, 960); // 1,024 + 476: two packets
    recorder->finish("CONN-1", std::nullopt);
    testing::runToEnd(recorder->flush());
    auto parts = sealedOnDisk();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].missingFrames, 480u);
    EXPECT_EQ(parts[0].frames, 480u + 1'500); // the dropped frames are not stored
}

} // namespace
} // namespace jorvale
