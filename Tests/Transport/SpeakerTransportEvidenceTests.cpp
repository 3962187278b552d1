/*
 * Checks the text lines that record speaker packets and speaker losses. A recorder collects rows
 * for one direction and one epoch, and hands them over as a batch when eight are held, when the
 * epoch changes, or on publish. The batch passes through an export function and then a line
 * writer, both of which are static and therefore shared by the tests. Loss lines depend instead on
 * switches parsed from the program arguments.
 */
#include "Shared/Networking/SpeakerTransportEvidence.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

using Evidence = SpeakerTransportEvidence;

// Epoch, frame index and frame count reappear in the expected lines; rate and channels are fixed
// because no expectation here depends on them.
ALACAudioPacket packet(std::uint64_t epoch, std::uint64_t frameIndex, std::uint16_t frames = 480) {
    ALACAudioPacket p;
    p.epoch = epoch;
    p.frameIndex = frameIndex;
    p.frameCount = frames;
    p.rate = 48000;
    p.channels = 2;
    return p;
}

// Collects written lines in memory. The writer holds a pointer to this fixture object, and
// GoogleTest makes a new object for each test, so the writer has to be removed before the object
// dies.
class SpeakerTransportEvidenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Evidence::setLineWriter([this](const std::string& line) { lines.push_back(line); });
        // Batches run at once here; by default they go through the speaker evidence export's queue.
        Evidence::setExport([](std::uint64_t, std::size_t, std::function<void()> work) { work(); });
    }
    void TearDown() override {
        // Null brings back the default route, which for lines is the audio log.
        Evidence::setLineWriter(nullptr);
        Evidence::setExport(nullptr);
    }
    std::vector<std::string> lines;
};

TEST_F(SpeakerTransportEvidenceTest, EightRowsOfOneEpochMakeOneLineAndKeepTheEpoch) {
    Evidence submit(Evidence::Direction::submit);
    // Frame indexes run from 0 to 3360 (7 * 480) and times from 1000 to 1007. The eighth record
    // writes the line without any publish.
    for (int i = 0; i < 8; ++i) submit.record(packet(3, 480u * static_cast<unsigned>(i)), 1000 + i, std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "speakerTransportPoints epoch=3 side=submit rows=0,480,1000,0,-1,0;480,480,1001,0,-1,0;960,480,1002,0,-1,0;"
              "1440,480,1003,0,-1,0;1920,480,1004,0,-1,0;2400,480,1005,0,-1,0;2880,480,1006,0,-1,0;"
              "3360,480,1007,0,-1,0");
    // Writing a full batch empties the rows but keeps the epoch, so later packets of epoch 3 can
    // carry on.
    EXPECT_EQ(submit.rowCount(), 0u);
    EXPECT_EQ(submit.epoch(), std::optional<std::uint64_t>(3));
}

TEST_F(SpeakerTransportEvidenceTest, ANewEpochWritesWhatIsLeftOfTheOldOne) {
    Evidence receive(Evidence::Direction::receive);
    // Without read details the delay is -1 and the byte count 0, but the callback time is a real
    // clock value. The expected rows are therefore built from it at run time.
    Evidence::ReadObservation read = Evidence::ReadObservation::fromTransportRead(std::nullopt);
    EXPECT_EQ(read.plaintextToCallbackNS, -1);
    EXPECT_EQ(read.ciphertextBytes, 0u);
    EXPECT_GT(read.callbackNS, 0u);
    for (int i = 0; i < 3; ++i) receive.record(packet(5, static_cast<std::uint64_t>(i)), 10, read);
    // The epoch 6 packet first pushes out the three rows of epoch 5, then stays behind as the
    // first row of its own batch.
    receive.record(packet(6, 0), 20, read);
    ASSERT_EQ(lines.size(), 1u);
    const std::string row = "," + std::to_string(read.callbackNS) + ",-1,0";
    EXPECT_EQ(lines[0], "speakerTransportPoints epoch=5 side=receive rows=0,480,10" + row + ";1,480,10" + row +
                            ";2,480,10" + row);
    EXPECT_EQ(receive.rowCount(), 1u);
    EXPECT_EQ(receive.epoch(), std::optional<std::uint64_t>(6));
    receive.publish();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "speakerTransportPoints epoch=6 side=receive rows=0,480,20" + row);
}

TEST_F(SpeakerTransportEvidenceTest, PublishWithoutEpochOrRowsWritesNothingAndBatchesGoThroughTheExport) {
    Evidence processed(Evidence::Direction::processed);
    processed.publish();
    EXPECT_TRUE(lines.empty());
    std::vector<std::pair<std::uint64_t, std::size_t>> exported;
    std::vector<std::function<void()>> held;
    // Keeps the work instead of running it, which separates handing a batch over from writing it.
    Evidence::setExport([&](std::uint64_t epoch, std::size_t rows, std::function<void()> work) {
        exported.emplace_back(epoch, rows);
        held.push_back(std::move(work));
    });
    processed.record(packet(9, 0), 1, std::nullopt);
    processed.publish();
    // The first publish already took the only row, so this one finds nothing and the export is
    // called once, with epoch 9 and one row.
    processed.publish();
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0], std::make_pair(std::uint64_t{9}, std::size_t{1}));
    EXPECT_TRUE(lines.empty());  // written only when the export runs the work
    held[0]();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "speakerTransportPoints epoch=9 side=processed rows=0,480,1,0,-1,0");
}

TEST_F(SpeakerTransportEvidenceTest, WithoutAWriterLinesGoToTheAudioLogAtTheDefaultLevel) {
    testing::TemporaryFolder temporary;
    const std::string logFile = (temporary / "log.txt").string();
    ::setenv("JORVALE_LOG_FILE", logFile.c_str(), 1);
    // Only the writer is reset. The fixture's export still runs work at once, so the lines are
    // written before the file is read.
    Evidence::setLineWriter(nullptr);

    Evidence receive(Evidence::Direction::receive);
    receive.record(packet(2, 960), 77, std::nullopt);
    receive.publish();
    Evidence::speakerEncoderPrepared(Evidence::Switches{false, true}, 2, false);
    ::unsetenv("JORVALE_LOG_FILE");

    std::ifstream file(logFile);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The search starts after whatever precedes the level on the line, and the newline in the text
    // pins the line's end.
    EXPECT_NE(text.find(" notice com.jorvale.audio SpeakerTransportEvidence: speakerTransportPoints epoch=2 "
                        "side=receive rows=960,480,77,0,-1,0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" notice com.jorvale.audio SpeakerTransportEvidence: speakerEncoderReady epoch=2 serial=false\n"),
              std::string::npos)
        << text;
}

TEST_F(SpeakerTransportEvidenceTest, SwitchesComeFromTheArguments) {
    struct Case {
        std::vector<std::string> arguments;
        Evidence::Switches expected;
    };
    // The transport switch turns on both flags, the loss switch only the second. Matching is
    // exact: an added =1 or a capital S turns nothing on.
    const std::vector<Case> cases = {
        {{"app"}, {false, false}},
        {{"app", "--speaker-loss-evidence"}, {false, true}},
        {{"app", "--speaker-transport-evidence"}, {true, true}},
        {{"app", "--speaker-transport-evidence=1", "--Speaker-loss-evidence"}, {false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(Evidence::Switches::fromArguments(c.arguments), c.expected);
}

TEST_F(SpeakerTransportEvidenceTest, LossLinesAppearOnlyWithALossSwitch) {
    int evaluated = 0;
    // Counts its calls to show that the cause text is built only when a line will be written: zero
    // calls with the switches off, one with loss on.
    auto cause = [&] {
        ++evaluated;
        return std::string("queueFull");
    };
    const Evidence::Switches off{false, false};
    Evidence::speakerExpired(off, SpeakerExpiry{4, 960, 480, SpeakerExpiryStage::network});
    Evidence::speakerCaptureDiscarded(off, 4, 0, 480, cause);
    Evidence::speakerEncoderPrepared(off, 4, true);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(evaluated, 0);

    const Evidence::Switches loss{false, true};
    Evidence::speakerExpired(loss, SpeakerExpiry{4, 960, 480, SpeakerExpiryStage::datagramUnavailable});
    Evidence::speakerCaptureDiscarded(loss, 4, 0, 480, cause);
    Evidence::speakerEncoderPrepared(loss, 4, true);
    ASSERT_EQ(lines.size(), 3u);
    // The uptime differs from run to run, so rfind with position 0 serves as a starts-with test on
    // the part before it.
    EXPECT_EQ(lines[0].rfind("speakerWriteExpired epoch=4 frame=960 frames=480 stage=datagramUnavailable uptimeNS=", 0), 0u);
    EXPECT_EQ(lines[1].rfind("speakerCaptureDiscarded epoch=4 frame=0 frames=480 cause=queueFull uptimeNS=", 0), 0u);
    EXPECT_EQ(lines[2], "speakerEncoderReady epoch=4 serial=true");
    EXPECT_EQ(evaluated, 1);
}

TEST_F(SpeakerTransportEvidenceTest, DirectionsRoundTripByExactText) {
    for (auto d : {Evidence::Direction::submit, Evidence::Direction::processed, Evidence::Direction::receive}) {
        EXPECT_EQ(Evidence::directionFromRawValue(Evidence::rawValue(d)), d);
    }
    // Case matters, and empty text gives no direction instead of a default one.
    EXPECT_FALSE(Evidence::directionFromRawValue("Submit").has_value());
    EXPECT_FALSE(Evidence::directionFromRawValue("").has_value());
}

} // namespace
} // namespace jorvale
