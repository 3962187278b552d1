/*
 * Runs the audio writer against real files in a temporary folder. Packets go in through append,
 * are staged and written to an open part, and end up as a sealed CAF file with a JSON sidecar when
 * the part is full, the format changes or the stream is finished. Sealed parts are reported
 * through callbacks, which the tests record alongside removals and stop reports. A lock file
 * guards the folder, and storage is kept within a byte limit and a file count by evicting old
 * parts.
 */
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"

#include "DiagnosticTestSupport.h"
#include "Platform/Foundation/FileIO.h"
#include "RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using testing::RecordedCallbacks;
using testing::TemporaryFolder;

// Both streams share the connection and epoch and differ in direction alone, so tests can tell
// whether the writer keys its recordings by the whole stream.
const DiagnosticAudioStream kReceive{"CONN-1", 3, DiagnosticDirection::receive};
const DiagnosticAudioStream kSend{"CONN-1", 3, DiagnosticDirection::send};

// The members at the end are initialised in the order they are declared, so temporary has to stand
// before folder, which is built from it. Each test makes its own writer on top, usually after
// planting files that the writer should find.
class DiagnosticAudioWriterTest : public ::testing::Test {
protected:
    std::unique_ptr<DiagnosticAudioWriter> makeWriter(std::int64_t limit = 1'000'000'000) {
        return std::make_unique<DiagnosticAudioWriter>(folder, limit, recorded.callbacks(), clock);
    }
    void append(DiagnosticAudioWriter& writer, const DiagnosticAudioStream& stream, std::uint32_t rate,
                std::uint8_t channels, std::uint64_t frame, std::uint64_t frames, std::uint64_t dropped = 0) {
        // The ramp starts at the packet's absolute sample position, so a sample's value tells
        // where it belongs in the stream and a lost, repeated or shifted frame shows up on reading
        // back. The buffer dies when this function returns, so the writer must be done with the
        // pointer by then.
        const auto samples = testing::ramp(frame * channels, static_cast<std::size_t>(frames * channels));
        writer.append({stream, rate, channels, frame, frames, dropped, samples.data()});
        // Moves time on between packets, so that a part's finish time can be later than its
        // creation time.
        clock.advance(std::chrono::milliseconds(10));
    }
    std::set<std::string> names() {
        std::set<std::string> found;
        // The iterator throws if the folder does not exist, so call this after something has
        // created it.
        for (const auto& item : fs::directory_iterator(folder)) found.insert(item.path().filename().string());
        return found;
    }
    // A sealed part of an earlier run: a part file and its sidecar.
    DiagnosticAudioFile plantPart(const std::string& name, double createdAt, std::int64_t bytes,
                                  UUID recording = UUID::random()) {
        // The size in the sidecar need not match the four bytes really written. Quota tests rely
        // on this: they claim 400,000 bytes per part, and the writer's accounting goes by the
        // claimed size.
        DiagnosticAudioFile file{name, kReceive, recording, createdAt, createdAt + 1, 48'000, 1, 0, 48'000, 0, false,
                                 bytes, 3};
        fs::create_directories(folder);
        platform::FileIO::writeAtomically(folder / name, std::string("part"));
        platform::FileIO::writeAtomically(folder / (name + ".json"), file.encodedJSON());
        return file;
    }

    TemporaryFolder temporary;
    fs::path folder = temporary / "Audio";
    platform::ManualWallClock clock{1'800'000'000.0};
    RecordedCallbacks recorded;
};

// Sixty seconds at 100 Hz are 6,000 frames. The fifth packet covers frames 5,200 to 6,500 and must
// be split: 800 frames complete the first part and 500 open the second. With the last packet of
// 1,300 the second part reaches 1,800.
TEST_F(DiagnosticAudioWriterTest, PartsRollOverAtSixtySecondsAndReadBackSampleExact) {
    auto writer = makeWriter();
    // 100 Hz: a part holds 6,000 frames; 1,300-frame packets cross the boundary inside the fifth packet.
    for (std::uint64_t frame = 0; frame < 7'800; frame += 1'300) append(*writer, kSend, 100, 2, frame, 1'300);
    ASSERT_EQ(writer->sealed().size(), 1u);
    writer->finish("CONN-1", std::nullopt, {});
    ASSERT_EQ(writer->sealed().size(), 2u);
    // With no recording left open the writer gives the folder up, yet the lock file itself stays
    // on disk, as the listing below expects.
    EXPECT_FALSE(writer->holdsFolder());

    const auto& first = writer->sealed()[0];
    const auto& second = writer->sealed()[1];
    // Parts that follow each other in one recording share the recording ID and are told apart by
    // name and first frame.
    EXPECT_EQ(first.recordingID, second.recordingID);
    EXPECT_NE(first.name, second.name);
    EXPECT_EQ(first.name.rfind("audio-send-", 0), 0u);
    EXPECT_EQ(first.frames, 6'000u);
    EXPECT_EQ(second.firstFrame, 6'000u);
    EXPECT_EQ(second.frames, 1'800u);
    EXPECT_EQ(second.missingFrames, 0u);
    EXPECT_GT(first.finishedAt, first.createdAt);
    EXPECT_EQ(names(), (std::set<std::string>{first.name, first.name + ".json", second.name, second.name + ".json",
                                              DiagnosticAudioWriter::kLockFileName}));

    std::vector<float> joined;
    for (const auto& part : writer->sealed()) {
        auto back = testing::readPart(folder / part.name);
        EXPECT_EQ(back.rate, 100);
        EXPECT_EQ(back.channels, 2);
        // The masks keep the container and sample type and leave out the byte order bits, which
        // are not under test.
        EXPECT_EQ(back.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), SF_FORMAT_CAF | SF_FORMAT_FLOAT);
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folder / part.name)), part.bytes);
        joined.insert(joined.end(), back.samples.begin(), back.samples.end());
        auto sidecar = DiagnosticAudioFile::decodeJSON(platform::FileIO::read(folder / (part.name + ".json")));
        ASSERT_TRUE(sidecar);
        EXPECT_EQ(*sidecar, part);
    }
    // Comparing the joined parts with one unbroken ramp shows that the split neither lost nor
    // repeated a frame.
    EXPECT_EQ(joined, testing::ramp(0, 7'800 * 2));
    // Every sealed record reached the database callback.
    ASSERT_EQ(recorded.updates.size(), 2u);
    EXPECT_EQ(recorded.updates[1], second);
}

TEST_F(DiagnosticAudioWriterTest, TimelinePlacementCountsGapsAndDropsAndSkipsOverlaps) {
    struct Row {
        const char* name;
        std::uint64_t frame;
        std::uint64_t frames;
        std::uint64_t dropped;
        std::uint64_t missing;
        std::uint64_t written; // frames of the second packet that reach the part
    };
    // The first packet ends at frame 480. Missing frames are the larger of the gap and the
    // reported drops, not their sum: a start at 960 is a gap of 480, so 100 drops give 480 and 960
    // drops give 960. A start at 380 repeats 100 frames, which are cut off, leaving 380 of 480.
    const Row rows[] = {
        {"contiguous", 480, 480, 0, 0, 480},
        {"gap larger than drops", 960, 480, 100, 480, 480},
        {"drops larger than gap", 960, 480, 960, 960, 480},
        {"overlapping start", 380, 480, 0, 0, 380},
        {"wholly before", 0, 480, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder of its own for each row keeps the writer from taking over the parts that an
        // earlier row sealed.
        TemporaryFolder own;
        DiagnosticAudioWriter writer(own / "Audio", 1'000'000'000, recorded.callbacks(), clock);
        append(writer, kReceive, 48'000, 1, 0, 480);
        append(writer, kReceive, 48'000, 1, row.frame, row.frames, row.dropped);
        writer.finish("CONN-1", 3, {});
        ASSERT_EQ(writer.sealed().size(), 1u);
        EXPECT_EQ(writer.sealed()[0].missingFrames, row.missing);
        EXPECT_EQ(writer.sealed()[0].frames, 480 + row.written);
        // The written frames are the tail of the packet, from the expected frame on.
        auto back = testing::readPart(own / "Audio" / writer.sealed()[0].name);
        // For the overlapping row this is 380 + 480 - 380 = 480, the frame the writer was waiting
        // for. In the gap rows the tail follows the first packet directly: lost time is counted in
        // missingFrames and no silence is written for it.
        const std::uint64_t from = row.frame + row.frames - row.written;
        auto expected = testing::ramp(0, 480);
        auto tail = testing::ramp(from, static_cast<std::size_t>(row.written));
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(back.samples, expected);
    }
}

TEST_F(DiagnosticAudioWriterTest, FormatChangeSealsWithoutCountingAGap) {
    auto writer = makeWriter();
    append(*writer, kReceive, 48'000, 1, 0, 480);
    // The jump from frame 480 to 10,000 comes with a new rate, so the positions can't be compared.
    // The old part is sealed and the new one starts at 10,000 with nothing missing.
    append(*writer, kReceive, 44'100, 1, 10'000, 441);
    writer->finish("CONN-1", std::nullopt, {});
    ASSERT_EQ(writer->sealed().size(), 2u);
    EXPECT_EQ(writer->sealed()[1].rate, 44'100u);
    EXPECT_EQ(writer->sealed()[1].firstFrame, 10'000u);
    EXPECT_EQ(writer->sealed()[1].missingFrames, 0u);
}

TEST_F(DiagnosticAudioWriterTest, FlushWritesStagedFramesAndKeepsThePartOpen) {
    auto writer = makeWriter();
    append(*writer, kReceive, 48'000, 1, 0, 480);
    writer->flush();
    // An open part carries the extension .partial, which sets it apart from a sealed one on disk.
    // The flush must write to it without sealing it.
    const auto partial = std::count_if(fs::directory_iterator(folder), fs::directory_iterator(),
                                       [](const auto& item) { return item.path().extension() == ".partial"; });
    EXPECT_EQ(partial, 1);
    EXPECT_TRUE(writer->sealed().empty());
    writer->finish("CONN-1", std::nullopt, {});
    ASSERT_EQ(writer->sealed().size(), 1u);
    EXPECT_EQ(writer->sealed()[0].writeBatches, std::optional<std::uint64_t>(1)); // the seal had nothing left
}

TEST_F(DiagnosticAudioWriterTest, FinishingWithAnEpochLeavesOtherEpochsRecording) {
    auto writer = makeWriter();
    const DiagnosticAudioStream epoch4{"CONN-1", 4, DiagnosticDirection::receive};
    const DiagnosticAudioStream other{"CONN-2", 3, DiagnosticDirection::receive};
    append(*writer, kReceive, 48'000, 1, 0, 480);
    append(*writer, kSend, 48'000, 2, 0, 480);
    append(*writer, epoch4, 48'000, 1, 0, 480);
    append(*writer, other, 48'000, 1, 0, 480);
    // Seals both directions of CONN-1 epoch 3 and leaves two of the four recordings running. The
    // last argument hands over drops that no later packet can report, here 7 for the send stream,
    // and they are added to its missing frames.
    writer->finish("CONN-1", 3, {{kSend, 7}});
    EXPECT_EQ(writer->sealed().size(), 2u);
    EXPECT_EQ(writer->recordingCount(), 2u);
    EXPECT_TRUE(writer->holdsFolder());
    const auto send = std::find_if(writer->sealed().begin(), writer->sealed().end(),
                                   [](const auto& file) { return file.stream == kSend; });
    ASSERT_NE(send, writer->sealed().end());
    EXPECT_EQ(send->missingFrames, 7u);
    // Without an epoch the whole connection ends, here epoch 4, while CONN-2 goes on until
    // finishAll.
    writer->finish("CONN-1", std::nullopt, {});
    EXPECT_EQ(writer->recordingCount(), 1u);
    writer->finishAll({});
    EXPECT_EQ(writer->sealed().size(), 4u);
    EXPECT_FALSE(writer->holdsFolder());
}

// A part survives a takeover only together with a valid sidecar that bears its name. Open parts
// and orphaned CAF files are deleted, whereas sidecars without a matching part are skipped and
// left where they are.
TEST_F(DiagnosticAudioWriterTest, TakingOverAfterACrashKeepsOnlyValidSealedParts) {
    const auto valid = plantPart("audio-receive-A.caf", 100, 4);
    platform::FileIO::writeAtomically(folder / "audio-receive-B.caf.partial", std::string("open"));
    platform::FileIO::writeAtomically(folder / "audio-receive-C.caf", std::string("orphan"));
    plantPart("audio-receive-D.caf", 50, 4);
    fs::remove(folder / "audio-receive-D.caf"); // sidecar whose part is missing
    auto misnamed = plantPart("audio-receive-E.caf", 60, 4);
    // The renamed sidecar still names E inside, so it vouches neither for F, whose name it now
    // bears, nor for E, which has lost its sidecar.
    fs::rename(folder / "audio-receive-E.caf.json", folder / "audio-receive-F.caf.json"); // names another file

    auto writer = makeWriter();
    append(*writer, kReceive, 48'000, 1, 0, 480);
    ASSERT_EQ(recorded.updates.size(), 1u);
    EXPECT_EQ(recorded.updates[0], valid);
    const auto present = names();
    EXPECT_TRUE(present.count("audio-receive-A.caf"));
    EXPECT_FALSE(present.count("audio-receive-B.caf.partial"));
    EXPECT_FALSE(present.count("audio-receive-C.caf"));
    EXPECT_FALSE(present.count("audio-receive-E.caf")); // its only sidecar is not valid
    EXPECT_TRUE(present.count("audio-receive-D.caf.json"));
    EXPECT_TRUE(present.count("audio-receive-F.caf.json"));
    // The recovered part counts with its 4 bytes. The open one already counts before it is sealed,
    // with the header allowance plus 480 mono frames of 4 bytes, 1,920 in all.
    EXPECT_EQ(writer->storageBytes(), 4 + DiagnosticAudioWriter::kHeaderAllowance + 480 * 4);
}

TEST_F(DiagnosticAudioWriterTest, RecoverSortsByCreationAndKeepsListingOrderAmongEquals) {
    plantPart("audio-receive-1.caf", 200, 1);
    plantPart("audio-receive-2.caf", 100, 1);
    plantPart("audio-receive-3.caf", 100, 1);
    // The listing puts 3 before 2. Both were created at 100, so a stable sort must keep that order
    // ahead of 1, created at 200. The name x.caf is no sidecar and is passed over.
    auto kept = DiagnosticAudioWriter::recover(
        folder, {"audio-receive-1.caf.json", "audio-receive-3.caf.json", "audio-receive-2.caf.json", "x.caf"});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].name, "audio-receive-3.caf");
    EXPECT_EQ(kept[1].name, "audio-receive-2.caf");
    EXPECT_EQ(kept[2].name, "audio-receive-1.caf");
}

TEST_F(DiagnosticAudioWriterTest, QuotaEvictsTheOldestFinishedPart) {
    plantPart("audio-receive-OLD.caf", 100, 400'000);
    plantPart("audio-receive-NEW.caf", 200, 400'000);
    auto writer = makeWriter(1'000'000);
    // 75,000 mono frames are 300,000 bytes, plus the header allowance.
    append(*writer, kSend, 48'000, 1, 0, 75'000);
    EXPECT_EQ(recorded.removes, std::vector<std::string>{"audio-receive-OLD.caf"});
    EXPECT_FALSE(fs::exists(folder / "audio-receive-OLD.caf"));
    EXPECT_FALSE(fs::exists(folder / "audio-receive-OLD.caf.json"));
    EXPECT_TRUE(fs::exists(folder / "audio-receive-NEW.caf"));
    EXPECT_TRUE(recorded.reports.empty());
    EXPECT_EQ(writer->storageBytes(), 400'000 + 300'000 + DiagnosticAudioWriter::kHeaderAllowance);
}

TEST_F(DiagnosticAudioWriterTest, QuotaNeverEvictsPartsOfALiveRecording) {
    auto writer = makeWriter(40'000);
    // At 100 Hz this packet fills a part exactly, and the part is sealed at once without waiting
    // for a further packet.
    append(*writer, kReceive, 100, 1, 0, 6'000); // one full part of 24,000 sample bytes, sealed
    ASSERT_EQ(writer->sealed().size(), 1u);
    append(*writer, kReceive, 100, 1, 6'000, 3'000); // 12,000 + 8,192 more would pass the limit
    ASSERT_EQ(recorded.reports.size(), 1u);
    EXPECT_EQ(recorded.reports[0].second, "quota");
    EXPECT_TRUE(recorded.removes.empty());
    // The stop is noted on the part that was already sealed, since no new part could be opened to
    // carry the mark.
    EXPECT_TRUE(writer->sealed()[0].truncated);
    append(*writer, kReceive, 100, 1, 9'000, 100); // ignored: the stream stopped
    EXPECT_EQ(recorded.reports.size(), 1u);

    const auto updatesBefore = recorded.updates.size();
    // The stream has no open part any more, so the 50 late drops go onto its last sealed part.
    // That takes one more update callback and a rewritten sidecar, which must keep the truncated
    // mark.
    writer->finish("CONN-1", std::nullopt, {{kReceive, 50}});
    ASSERT_EQ(recorded.updates.size(), updatesBefore + 1);
    EXPECT_EQ(recorded.updates.back().missingFrames, 50u);
    auto sidecar = DiagnosticAudioFile::decodeJSON(platform::FileIO::read(folder / (writer->sealed()[0].name + ".json")));
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->missingFrames, 50u);
    EXPECT_TRUE(sidecar->truncated);
}

TEST_F(DiagnosticAudioWriterTest, FileCountCeilingEvictsWhenOpeningAPart) {
    for (int i = 0; i < 120; ++i) plantPart("audio-receive-" + std::to_string(1000 + i) + ".caf", 100 + i, 1);
    auto writer = makeWriter();
    // Each epoch is a stream of its own and opens a part. The first eight bring the count to 128,
    // which is still allowed; the ninth pushes out the planted part with the earliest creation
    // time.
    for (std::uint64_t epoch = 1; epoch <= 9; ++epoch) {
        append(*writer, DiagnosticAudioStream{"CONN-1", epoch, DiagnosticDirection::receive}, 48'000, 1, 0, 48);
    }
    EXPECT_EQ(recorded.removes, std::vector<std::string>{"audio-receive-1000.caf"}); // 120 + 9 > 128
    append(*writer, DiagnosticAudioStream{"CONN-1", 9, DiagnosticDirection::receive}, 48'000, 1, 48, 48);
    EXPECT_EQ(recorded.removes.size(), 1u); // staging into an open part never evicts for the count
}

TEST_F(DiagnosticAudioWriterTest, AnotherHolderOfTheLockStopsTheStreamAndFailsClearing) {
    const auto planted = plantPart("audio-receive-A.caf", 100, 4);
    const fs::path lockPath = folder / DiagnosticAudioWriter::kLockFileName;
    // An flock lock belongs to the open file description, so this second descriptor conflicts with
    // the writer's even within one process. Closing it further down releases the lock.
    const int other = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    auto writer = makeWriter();
    append(*writer, kReceive, 48'000, 1, 0, 480);
    ASSERT_EQ(recorded.reports.size(), 1u);
    EXPECT_EQ(recorded.reports[0].second, "writeFailed");
    // Caught by hand because the test needs the error code: clearing has to pass on the reason why
    // the lock was refused.
    try {
        writer->clear();
        FAIL() << "clear succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EWOULDBLOCK);
    }
    // The lock is needed before the first deletion, so a refused clear leaves the parts and their
    // rows as they were.
    EXPECT_TRUE(fs::exists(folder / planted.name));
    EXPECT_TRUE(recorded.removes.empty());
    ::close(other);

    // The same writer succeeds once the lock is free; an earlier refusal does not bar it from
    // clearing.
    writer->clear();
    EXPECT_EQ(names(), std::set<std::string>{DiagnosticAudioWriter::kLockFileName});
    EXPECT_EQ(writer->storageBytes(), 0);
}

TEST_F(DiagnosticAudioWriterTest, ClearingDeletesEverythingRecordedAndRemovesTheRows) {
    auto writer = makeWriter();
    // At 100 Hz this gives one sealed part of 6,000 frames and an open one with the remaining 500.
    append(*writer, kReceive, 100, 1, 0, 6'500);
    // A file the writer did not create must survive, so clearing can't simply delete the folder.
    platform::FileIO::writeAtomically(folder / "notes.txt", std::string("kept"));
    writer->clear();
    EXPECT_EQ(recorded.removes.size(), 2u); // the sealed part and the one the clear sealed
    EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", DiagnosticAudioWriter::kLockFileName}));
    EXPECT_TRUE(writer->sealed().empty());
    EXPECT_EQ(writer->recordingCount(), 0u);
}

} // namespace
} // namespace jorvale
