/*
 * These tests drive the diagnostics library against real files in a temporary folder. The fixture
 * builds a diagnostics center and an older trace log there, and helper methods fill them with log
 * segments, sealed recordings and legacy files. Each check then builds a short-lived library over
 * those two objects and runs one operation to its end: listing, exporting, sharing, clearing or
 * zipping. State carries over between calls through the center, the legacy log and the disk, so
 * sources must be created before entries are listed, and entries listed before they are exported.
 */
#include "Apps/macOS/Diagnostics/DiagnosticLibrary.h"

#include "Platform/Foundation/FileIO.h"
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"
#include "Tests/Diagnostics/DiagnosticTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using testing::runToEnd;
using testing::TemporaryFolder;

// All legacy files share this identifier, so two of them differ by their stamp alone. Its first
// eight characters, 5E1A2B3C, are what the listing test expects as the entry's detail.
constexpr const char* kLegacyUUID = "5E1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

// Collects standard output only and drops the exit status. If the pipe can't be opened or the tool
// fails, the result is empty or short, and the caller's comparison fails instead. Bytes are
// appended by count, so binary output with zero bytes survives, which the recording comparison
// needs.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Folds three outcomes into one comparable value: the code of a file error, -1 for any other
// exception, and 0 when the body returns normally. Table rows can therefore expect success as
// FileCode(0) next to real codes.
template <typename Code>
Code fileErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DiagnosticFileError& error) {
        return error.code();
    } catch (...) {
        // Kept apart from 0 so that an unrelated exception can't pass for success, nor for the
        // refusal a row expects.
        return Code(-1);
    }
    return Code(0);
}
using FileCode = DiagnosticFileError::Code;

class DiagnosticLibraryTest : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the temporary folder already exists
    // when its path goes into the environment. The variable belongs to the whole process, which is
    // why the destructor unsets it again.
    DiagnosticLibraryTest() {
        ::setenv("XDG_RUNTIME_DIR", temporary.path().c_str(), 1);
        DiagnosticCenter::Dependencies dependencies;
        dependencies.logs.switches = DiagnosticSwitches::from(true, {});
        dependencies.logs.log = platform::Log("com.jorvale.tests", "StateMachine");
        center = std::make_unique<DiagnosticCenter>(diagnostics, false, 1'000'000'000, std::move(dependencies));
        legacy = std::make_unique<LocalDiagnosticLog>(temporary / "Legacy", false, 1'048'576, 24);
    }
    ~DiagnosticLibraryTest() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // Returns a new library on each call. In the usual form runToEnd(library().entries()) the
    // temporary lives until the full expression ends, so the operation finishes while its library
    // still exists.
    DiagnosticLibrary library() { return DiagnosticLibrary(*center, *legacy); }

    // One log segment with two trace lines at 1.8e9 + 1 and + 2 seconds.
    void traceSegment() {
        center->logs().submit(testing::makeEnvelope(1), true);
        center->logs().submit(testing::makeEnvelope(2), true);
        // The empty access is run to its end after both submissions, before the test goes on to
        // read what they produced.
        runToEnd(center->logs().access([](DiagnosticDatabase*) {}));
    }
    // One sealed recording part, created at `createdAt`, indexed in the database when it exists.
    DiagnosticAudioFile record(DiagnosticDirection direction, double createdAt, bool indexed = true,
                               std::uint64_t frames = 144'000) {
        // The manual clock fixes the creation time, which lets tests control sort order. With the
        // default 144,000 frames at 48,000 Hz, a part lasts 3.0 seconds.
        platform::ManualWallClock clock(createdAt);
        std::vector<DiagnosticAudioFile> sealed;
        DiagnosticAudioWriter writer(center->audioDirectory(), 1'000'000'000,
                                     {[&](const DiagnosticAudioFile& file) { sealed.push_back(file); },
                                      [](const std::string&) {}, [](const DiagnosticAudioStream&, const std::string&) {}},
                                     clock);
        // One channel means one sample per frame, so the frame count is also the buffer length.
        // More channels in the stream below would need a larger buffer.
        std::vector<float> samples(frames, 0.125f);
        writer.append({DiagnosticAudioStream{"CONN", 1, direction}, 48'000, 1, 0, frames, 0, samples.data()});
        // Sealing has to happen before sealed.back() is read, because back() on an empty vector is
        // undefined. The callback writes into the local vector, which is declared before the
        // writer and so outlives it.
        writer.finishAll({});
        // Passing false for `indexed` leaves the center's log alone, which is how tests keep the
        // database file from being created.
        if (indexed) {
            center->logs().index(sealed.back());
            runToEnd(center->logs().access([](DiagnosticDatabase*) {}));
        }
        return sealed.back();
    }
    // The stamp is in milliseconds and padded to 20 digits: 1'700'000'000'250 becomes
    // 00000001700000000250 in the name and is listed as 1'700'000'000.25 seconds. Calling this
    // twice with the same stamp writes the same file again.
    fs::path legacyFile(std::uint64_t stamp, const std::string& contents = "{\"old\":true}\n") {
        char name[128];
        std::snprintf(name, sizeof name, "trace-%020llu-%s.ndjson", static_cast<unsigned long long>(stamp), kLegacyUUID);
        fs::create_directories(legacy->directory());
        platform::FileIO::writeAtomically(legacy->directory() / name, contents);
        return legacy->directory() / name;
    }
    // Returns a reference into the given vector. Callers that pass a temporary list must read the
    // field within the same expression, as they do with .exported. A missing id throws, so it
    // fails the test rather than giving a default entry.
    const DiagnosticLibrary::Entry& find(const std::vector<DiagnosticLibrary::Entry>& entries, const std::string& id) {
        for (const auto& entry : entries) {
            if (entry.id == id) return entry;
        }
        throw std::runtime_error("no entry " + id);
    }

    // Declaration order matters: the diagnostics path is derived from this folder, and the center
    // and legacy log, declared later, are destroyed before it.
    TemporaryFolder temporary;
    fs::path diagnostics = temporary / "LocalDiagnostics";
    std::unique_ptr<DiagnosticCenter> center;
    std::unique_ptr<LocalDiagnosticLog> legacy;
};

TEST_F(DiagnosticLibraryTest, ListsSegmentsRecordingsAndOlderFilesNewestFirstWithTitlesAndDetails) {
    traceSegment();                                                          // created 1.8e9 + 1
    const auto tied = record(DiagnosticDirection::receive, 1'800'000'001.0); // same time as the segment
    const auto newer = record(DiagnosticDirection::send, 1'800'000'100.0);
    legacyFile(1'700'000'000'250);                                            // oldest
    // A part whose sidecar is missing, and a sidecar whose part is missing, are not listed.
    platform::FileIO::writeAtomically(center->audioDirectory() / "audio-send-X.caf", std::string("x"));
    // This part is indexed before its file is deleted, so the count of four below also shows that
    // an index record without a file yields no entry.
    const auto orphan = record(DiagnosticDirection::send, 1'800'000'050.0);
    fs::remove(center->audioDirectory() / orphan.name);

    auto entries = runToEnd(library().entries());
    // Newest first gives the recording at +100 seconds, then the segment and the tied recording at
    // +1, then the legacy file from 1.7e9. The tie is settled by kind, segment first.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id, newer.name);
    EXPECT_TRUE(std::holds_alternative<DiagnosticLibrary::Segment>(entries[1].source)); // segment before recording
    EXPECT_EQ(entries[2].id, tied.name);
    EXPECT_TRUE(std::holds_alternative<LocalDiagnosticLog::Entry>(entries[3].source));

    EXPECT_EQ(entries[0].title(), "发送录音");
    // 144,000 frames at 48,000 Hz make 3.0 seconds. The classic locale fixes the decimal point, so
    // the text doesn't depend on the machine's settings.
    EXPECT_EQ(entries[0].detail(std::locale::classic()), "3.0 秒 · 48000 Hz · 1 声道");
    EXPECT_EQ(entries[0].contentType(), "audio/x-caf");
    EXPECT_EQ(entries[1].title(), "状态日志");
    EXPECT_EQ(entries[1].filename, "trace-" + entries[1].id + ".ndjson");
    EXPECT_EQ(entries[1].detail(), entries[1].id.substr(0, 8));
    EXPECT_EQ(entries[2].title(), "接收录音");
    EXPECT_EQ(entries[3].title(), "状态日志");
    EXPECT_EQ(entries[3].detail(), "5E1A2B3C");
    EXPECT_DOUBLE_EQ(entries[3].createdAt, 1'700'000'000.25);
    for (const auto& entry : entries) EXPECT_FALSE(entry.exported);
}

// Either sign of loss is enough for the incomplete suffix: the truncated flag with no missing
// frames, or three missing frames without the flag. These entries are built by hand and need no
// files.
TEST(DiagnosticLibraryEntryTest, IncompleteRecordingsAreTitledSo) {
    struct Row {
        DiagnosticDirection direction;
        bool truncated;
        std::uint64_t missing;
        const char* title;
    };
    const Row rows[] = {
        {DiagnosticDirection::receive, false, 0, "接收录音"},
        {DiagnosticDirection::receive, false, 3, "接收录音 · 不完整"},
        {DiagnosticDirection::send, true, 0, "发送录音 · 不完整"},
    };
    for (const auto& row : rows) {
        DiagnosticAudioFile file;
        file.stream.direction = row.direction;
        file.truncated = row.truncated;
        file.missingFrames = row.missing;
        DiagnosticLibrary::Entry entry{"a", "a.caf", 0, false, file};
        EXPECT_EQ(entry.title(), row.title);
    }
    DiagnosticLibrary::Entry segment{"3F2A9C1B-0000-4000-8000-000000000000", "x.ndjson", 0, false,
                                     DiagnosticLibrary::Segment{}};
    EXPECT_EQ(segment.detail(), "3F2A9C1B");
    // The source is still a log segment, but the file name has no extension, so the content type
    // falls back to the generic one.
    const DiagnosticLibrary::Entry untyped{"b", "b", 0, false, segment.source};
    EXPECT_EQ(untyped.contentType(), "application/octet-stream");
}

TEST_F(DiagnosticLibraryTest, WithoutADatabaseRecordingsStillListExportUnmarkedAndClearSkipsIt) {
    const auto part = record(DiagnosticDirection::receive, 1'800'000'000.0, false);
    // Guards the premise: were a database present here, the false export result below would prove
    // nothing.
    ASSERT_FALSE(fs::exists(diagnostics / DiagnosticDatabase::kFileName));
    auto entries = runToEnd(library().entries());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].exported);
    const fs::path out = temporary / "out.caf";
    // False means that the export could not be recorded as a mark. The file itself is still
    // written, and the next check compares it byte for byte.
    EXPECT_FALSE(runToEnd(library().exportEntry(entries[0], out)));
    EXPECT_EQ(platform::FileIO::read(out), platform::FileIO::read(center->audioDirectory() / part.name));
    runToEnd(library().clear());
    EXPECT_TRUE(runToEnd(library().entries()).empty());
    // Clearing must not create a database merely to empty it.
    EXPECT_FALSE(fs::exists(diagnostics / DiagnosticDatabase::kFileName));
}

// Runs one segment against four destinations. The refusals cover the folder itself, a path inside
// it and a path that reaches it through a link.
TEST_F(DiagnosticLibraryTest, ExportWritesMarksAndRefusesTheProtectedFolders) {
    traceSegment();
    auto segment = runToEnd(library().entries()).at(0);
    fs::create_directories(temporary / "elsewhere");
    fs::create_directory_symlink(diagnostics, temporary / "elsewhere" / "link");
    // This name begins with the protected folder's name but is a sibling. A plain text prefix test
    // would wrongly refuse it, so the row needs a comparison by path component.
    fs::create_directories(temporary / "LocalDiagnostics2");
    const struct {
        fs::path destination;
        bool refused;
    } rows[] = {
        {diagnostics, true},
        {diagnostics / "Audio" / "copy.ndjson", true},
        {temporary / "elsewhere" / "link" / "copy.ndjson", true},
        {temporary / "LocalDiagnostics2" / "copy.ndjson", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.destination.string());
        const auto code = fileErrorOf<FileCode>([&] { runToEnd(library().exportEntry(segment, row.destination)); });
        EXPECT_EQ(code, row.refused ? FileCode::fileWriteInvalidFileName : FileCode(0));
    }
    EXPECT_FALSE(fs::exists(diagnostics / "Audio" / "copy.ndjson"));
    const std::string written = platform::FileIO::read(temporary / "LocalDiagnostics2" / "copy.ndjson");
    // Two submitted traces give two lines, each ended by a newline.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
    EXPECT_TRUE(find(runToEnd(library().entries()), segment.id).exported);

    // The exported segment was the one being written: later traces go to a new one.
    center->logs().submit(testing::makeEnvelope(3), true);
    // The count is two because the exported segment stays listed beside the new one that received
    // trace 3. Had the trace gone into the old segment, there would be one.
    EXPECT_EQ(runToEnd(library().entries()).size(), 2u);
}

TEST_F(DiagnosticLibraryTest, SharesStageFreshFoldersAndCleanOnlyOldOnes) {
    const auto part = record(DiagnosticDirection::send, 1'800'000'000.0);
    auto entry = runToEnd(library().entries()).at(0);
    const fs::path first = runToEnd(library().stageShare(entry));
    const fs::path second = runToEnd(library().stageShare(entry));
    // Separate folders let two shares of the same recording keep its original file name without
    // colliding. Each folder is open to its owner alone.
    EXPECT_NE(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.filename(), part.name);
    EXPECT_EQ(first.parent_path().parent_path(), DiagnosticLibrary::shareStagingRoot());
    EXPECT_EQ(fs::status(first.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(find(runToEnd(library().entries()), part.name).exported); // a share records no mark

    // Backdates the modification time. The no-follow flag makes a link's own time change instead
    // of its target's, which the link case below depends on.
    auto age = [](const fs::path& folder, double seconds) {
        const double when = platform::WallClock::system().secondsSince1970() - seconds;
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    // 61 and 59 minutes lie on either side of the age limit, so the next staging call must remove
    // the first folder and keep the second.
    age(first.parent_path(), 61 * 60);
    age(second.parent_path(), 59 * 60);
    // A link in the staging root is removed itself, never followed.
    fs::create_directories(temporary / "precious");
    platform::FileIO::writeAtomically(temporary / "precious" / "keep", std::string("k"));
    fs::create_directory_symlink(temporary / "precious", DiagnosticLibrary::shareStagingRoot() / "link");
    age(DiagnosticLibrary::shareStagingRoot() / "link", 61 * 60);

    const fs::path third = runToEnd(library().stageShare(entry));
    EXPECT_FALSE(fs::exists(first.parent_path()));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_TRUE(fs::exists(third));
    EXPECT_TRUE(fs::exists(temporary / "precious" / "keep"));

    // An age limit of zero also removes the folder staged a moment ago. The root itself has to
    // remain, since is_empty throws on a path that doesn't exist.
    DiagnosticLibrary::cleanShareStaging(0, platform::WallClock::system().secondsSince1970()); // at quit
    EXPECT_TRUE(fs::is_empty(DiagnosticLibrary::shareStagingRoot()));
}

TEST_F(DiagnosticLibraryTest, ClearingStopsAtAFailingRecorderAndKeepsTheRest) {
    traceSegment();
    record(DiagnosticDirection::receive, 1'800'000'000.0);
    legacyFile(1'700'000'000'000);
    // A flock lock belongs to the open file description, so this second descriptor conflicts with
    // the recorder even within one process. The writer inside record() is already destroyed, which
    // leaves the lock free to take here.
    const int other = ::open((center->audioDirectory() / DiagnosticAudioWriter::kLockFileName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0); // another process holds the recordings folder
    EXPECT_ANY_THROW(runToEnd(library().clear()));
    // All three sources survive: segment, recording and legacy file. The failure therefore has to
    // come before anything is deleted.
    EXPECT_EQ(runToEnd(library().entries()).size(), 3u);
    ::close(other);
    // Closing the descriptor released the lock, so the same call now succeeds.
    runToEnd(library().clear());
    EXPECT_TRUE(runToEnd(library().entries()).empty());
}

// The ZIP export.

class DiagnosticZIPExportTest : public DiagnosticLibraryTest {
protected:
    // The times fix the listing order: recording at index 0, segment at 1, legacy file at 2. Later
    // tests rely on entries[1] being the segment.
    std::vector<DiagnosticLibrary::Entry> threeKinds() {
        traceSegment();
        part = record(DiagnosticDirection::receive, 1'800'000'100.0);
        legacyPath = legacyFile(1'700'000'000'000, "{\"legacy\":1}\n");
        return runToEnd(library().entries());
    }
    // Looks for temporary export files directly in the temporary folder, without descending into
    // subfolders. An empty set after success or failure means that the export tidied up after
    // itself.
    std::set<std::string> exportLeftovers() {
        std::set<std::string> found;
        for (const auto& item : fs::directory_iterator(temporary.path())) {
            if (item.path().filename().string().rfind(".jorvale-export-", 0) == 0) found.insert(item.path().string());
        }
        return found;
    }

    // Filled by threeKinds() and empty until it has run.
    DiagnosticAudioFile part;
    fs::path legacyPath;
};

TEST_F(DiagnosticZIPExportTest, ArchivesEveryKindAtTheRootAndMarksThem) {
    auto entries = threeKinds();
    ASSERT_EQ(entries.size(), 3u);
    const fs::path zip = temporary / "export.zip";
    // An existing file at the destination must be replaced, not cause a refusal.
    platform::FileIO::writeAtomically(zip, std::string("an older file"));
    EXPECT_TRUE(runToEnd(library().exportZIP(entries, zip)));

    const std::string listing = run("unzip -Z1 '" + zip.string() + "'");
    std::set<std::string> members;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) members.insert(line);
    // Comparing sets ignores archive order. The names carry no folder prefix, so each member sits
    // at the root.
    EXPECT_EQ(members, (std::set<std::string>{"trace-" + entries[1].id + ".ndjson", part.name, legacyPath.filename().string()}));
    EXPECT_NE(run("unzip -l '" + zip.string() + "'").find(part.name), std::string::npos);
    EXPECT_EQ(run("unzip -p '" + zip.string() + "' '" + part.name + "'"),
              platform::FileIO::read(center->audioDirectory() / part.name));
    EXPECT_EQ(run("unzip -p '" + zip.string() + "' '" + legacyPath.filename().string() + "'"), "{\"legacy\":1}\n");
    for (const auto& entry : runToEnd(library().entries())) EXPECT_TRUE(entry.exported) << entry.id;
    EXPECT_TRUE(exportLeftovers().empty());
}

// Each row must fail with the same code and leave no temporary file, so a selection or destination
// is rejected before any work begins. The final checks confirm that no entry was marked.
TEST_F(DiagnosticZIPExportTest, RefusesBadSelectionsAndProtectedDestinationsBeforeWritingAnything) {
    auto entries = threeKinds();
    fs::create_directory_symlink(diagnostics, temporary / "link");
    const fs::path ok = temporary / "out.zip";
    const struct {
        const char* name;
        std::vector<DiagnosticLibrary::Entry> selection;
        fs::path destination;
    } rows[] = {
        {"empty selection", {}, ok},
        {"same entry twice", {entries[0], entries[0]}, ok},
        {"into the diagnostics folder", entries, diagnostics / "out.zip"},
        {"through a link into it", entries, temporary / "link" / "out.zip"},
        {"the link itself", entries, temporary / "link"},
        {"into the older trace folder", entries, legacy->directory() / "out.zip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto code = fileErrorOf<FileCode>([&] { runToEnd(library().exportZIP(row.selection, row.destination)); });
        EXPECT_EQ(code, FileCode::fileWriteInvalidFileName);
        EXPECT_TRUE(exportLeftovers().empty());
    }
    EXPECT_FALSE(fs::exists(ok));
    EXPECT_FALSE(fs::exists(diagnostics / "out.zip"));
    for (const auto& entry : runToEnd(library().entries())) EXPECT_FALSE(entry.exported);
}

TEST_F(DiagnosticZIPExportTest, ASegmentWithoutADatabaseFailsAndLeavesTheDestinationAlone) {
    auto entries = threeKinds();
    const auto segment = entries[1];
    // The center goes first, so nothing still holds the folder when it is deleted. The legacy log
    // lies outside that folder and keeps its file, which is listed again further down.
    center.reset(); // a fresh center over a folder without a database
    fs::remove_all(diagnostics);
    DiagnosticCenter::Dependencies dependencies;
    dependencies.logs.switches = DiagnosticSwitches::from(true, {});
    dependencies.logs.log = platform::Log("com.jorvale.tests", "StateMachine");
    center = std::make_unique<DiagnosticCenter>(diagnostics, false, 1'000'000'000, std::move(dependencies));
    const fs::path zip = temporary / "export.zip";
    platform::FileIO::writeAtomically(zip, std::string("before"));
    const auto code = fileErrorOf<FileCode>([&] { runToEnd(library().exportZIP({segment}, zip)); });
    EXPECT_EQ(code, FileCode::fileNoSuchFile);
    // The old content survives because a failed export must not touch the destination, even though
    // the same call replaces an existing file when it succeeds.
    EXPECT_EQ(platform::FileIO::read(zip), "before");
    EXPECT_TRUE(exportLeftovers().empty());

    // Marks without a database: the archive is written, the older file marked, the result false.
    const auto recording = record(DiagnosticDirection::send, 1'800'000'200.0, false);
    auto listed = runToEnd(library().entries());
    // The fresh recording and the surviving legacy file; the segment went with its database.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(runToEnd(library().exportZIP(listed, zip)));
    EXPECT_NE(run("unzip -Z1 '" + zip.string() + "'").find(recording.name), std::string::npos);
    for (const auto& entry : runToEnd(library().entries())) {
        // The legacy mark doesn't depend on the database, so that entry becomes exported while the
        // recording stays unmarked.
        EXPECT_EQ(entry.exported, std::holds_alternative<LocalDiagnosticLog::Entry>(entry.source)) << entry.id;
    }
}

} // namespace
} // namespace jorvale
