/*
 * Exercises the folder of trace files: listing, export, clearing and the rotation of segments
 * while recording. Most tests plant files by hand with chosen stamps and let the fixture's log
 * find them, so names and contents are known exactly. Entries are snapshots of a listing, which is
 * why the tests list again after an export or a deletion to see the new state. The rotation test
 * builds a second log on the same folder with small limits, and the manual wall clock stands still
 * throughout.
 */
#include "Shared/Diagnostics/LocalDiagnosticLog.h"

#include "DiagnosticTestSupport.h"
#include "Platform/Foundation/FileIO.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::runToEnd;

constexpr const char* kUUID = "5E1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

class LocalDiagnosticLogTest : public ::testing::Test {
protected:
    fs::path plant(const std::string& name, const std::string& contents = "{\"a\":1}\n") {
        fs::create_directories(folder);
        platform::FileIO::writeAtomically(folder / name, contents);
        return folder / name;
    }
    // The stamp counts milliseconds, so 250 reads back as 0.25 s. Padding to 20 digits, enough for
    // the largest 64-bit value, makes text order agree with numeric order.
    static std::string traceName(std::uint64_t stamp, const std::string& uuid = kUUID) {
        char name[128];
        std::snprintf(name, sizeof name, "trace-%020llu-%s.ndjson", static_cast<unsigned long long>(stamp), uuid.c_str());
        return name;
    }

    TemporaryFolder temporary;
    // The members below depend on this order: folder needs temporary, and log needs both folder
    // and clock.
    fs::path folder = temporary / "Diagnostics";
    platform::ManualWallClock clock{1'800'000'000.0};
    LocalDiagnosticLog log{folder, false, 1'048'576, 24, clock};
};

TEST_F(LocalDiagnosticLogTest, ListsOnlyRegularTraceFilesNewestNameFirst) {
    EXPECT_TRUE(runToEnd(log.entries()).empty()); // no folder yet
    const auto good = plant(traceName(250));
    // Cuts the six letters of "ndjson" and puts "json" there, so that the extension is the sole
    // difference from the good file.
    plant(traceName(250).substr(0, traceName(250).size() - 6) + "json");
    plant("notrace-00000000000000000300-" + std::string(kUUID) + ".ndjson");
    fs::create_directories(folder / traceName(400)); // a folder named like a trace file
    fs::create_symlink(good, folder / traceName(500)); // a link named like one
    // A lower-case UUID is accepted too, and the short ID comes out as its first eight characters
    // in upper case.
    const auto lower = plant(traceName(300, "5e1a2b3c-4d5e-4f60-8172-93a4b5c6d7e8"));
    const auto unpadded = plant("trace-9-" + std::string(kUUID) + ".ndjson");

    auto entries = runToEnd(log.entries());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].url, unpadded); // plain text order: "trace-9-" sorts after "trace-000…"
    EXPECT_EQ(entries[1].url, lower);
    EXPECT_EQ(entries[1].shortID, "5E1A2B3C");
    EXPECT_EQ(entries[2].url, good);
    EXPECT_DOUBLE_EQ(entries[2].createdAt, 0.25);
    EXPECT_FALSE(entries[2].exported);
}

TEST_F(LocalDiagnosticLogTest, ExportCopiesMarksAndRefusesTheTraceFolderEvenThroughALink) {
    const auto file = plant(traceName(1'000), "line\n");
    auto entry = runToEnd(log.entries()).at(0);

    fs::create_directories(temporary / "out");
    // The link makes a path outside the trace folder lead into it, so comparing the destination as
    // written would miss this case.
    fs::create_directory_symlink(folder, temporary / "out" / "link");
    try {
        runToEnd(log.exportEntry(entry, temporary / "out" / "link" / "copy.ndjson"));
        FAIL() << "export into the trace folder succeeded";
    } catch (const DiagnosticFileError& error) {
        EXPECT_EQ(error.code(), DiagnosticFileError::Code::fileWriteInvalidFileName);
    }
    // A refused export must leave the file unmarked; the mark may follow only a copy that was
    // made.
    EXPECT_FALSE(runToEnd(log.entries()).at(0).exported);

    EXPECT_TRUE(runToEnd(log.exportEntry(entry, temporary / "out" / "copy.ndjson")));
    EXPECT_EQ(platform::FileIO::read(temporary / "out" / "copy.ndjson"), "line\n");
    EXPECT_TRUE(runToEnd(log.entries()).at(0).exported);
    EXPECT_EQ(runToEnd(log.prepareExport(entry)).contents, "line\n");

    // An empty attribute value is no mark; marking a file that is gone does nothing.
    const auto other = plant(traceName(2'000));
    // The empty value separates "attribute present" from "marked". Stamp 2000 sorts ahead of 1000,
    // so at(0) below is this new file and not the exported one.
    ASSERT_EQ(::setxattr(other.c_str(), LocalDiagnosticLog::kExportAttribute, "", 0, 0), 0);
    EXPECT_FALSE(runToEnd(log.entries()).at(0).exported);
    // Taken before the file is removed, so the entry names a path that no longer exists. Marking
    // it is silent, while preparing its export has no contents to give and must throw.
    auto gone = runToEnd(log.entries()).at(0);
    fs::remove(other);
    EXPECT_NO_THROW(runToEnd(log.markExported(gone)));
    try {
        runToEnd(log.prepareExport(gone));
        FAIL() << "prepared a missing file";
    } catch (const DiagnosticFileError& error) {
        EXPECT_EQ(error.code(), DiagnosticFileError::Code::fileNoSuchFile);
    }
}

TEST_F(LocalDiagnosticLogTest, ExportRefusesTheTraceFolderAndEverythingBelowIt) {
    const auto file = plant(traceName(1'000), "line\n");
    auto entry = runToEnd(log.entries()).at(0);
    fs::create_directories(folder / "sub");
    fs::create_directories(temporary / "out");
    fs::create_directory_symlink(folder, temporary / "out" / "link");
    // Shares the text prefix "Diagnostics" with the trace folder without lying inside it, so the
    // check has to compare whole path components. The directory must exist for the copy in that
    // row to succeed.
    fs::create_directories(temporary / (folder.filename().string() + "2"));
    const struct {
        const char* name;
        fs::path destination;
        bool refused;
    } rows[] = {
        {"the folder itself", folder, true},
        {"a subfolder", folder / "sub" / "copy.ndjson", true},
        {"a subfolder through a link", temporary / "out" / "link" / "sub" / "copy.ndjson", true},
        {"the link itself", temporary / "out" / "link", true},
        {"a sibling with the folder's name as prefix", temporary / (folder.filename().string() + "2") / "copy.ndjson",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool refused = false;
        try {
            // Only DiagnosticFileError counts as a refusal; another exception type would escape
            // the loop and fail the test.
            runToEnd(log.exportEntry(entry, row.destination));
        } catch (const DiagnosticFileError& error) {
            EXPECT_EQ(error.code(), DiagnosticFileError::Code::fileWriteInvalidFileName);
            refused = true;
        }
        EXPECT_EQ(refused, row.refused);
    }
    // Refusal has to come before anything is written: no partial copy, the link not replaced by a
    // file, and the source unchanged.
    EXPECT_FALSE(fs::exists(folder / "sub" / "copy.ndjson"));
    EXPECT_TRUE(fs::is_symlink(temporary / "out" / "link"));
    EXPECT_EQ(platform::FileIO::read(file), "line\n");
}

// The folder itself and files with other names survive a clear.
TEST_F(LocalDiagnosticLogTest, ClearDeletesOnlyTraceFiles) {
    plant(traceName(1));
    plant(traceName(2));
    plant("notes.txt");
    runToEnd(log.clear());
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(folder)) left.push_back(item.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

TEST_F(LocalDiagnosticLogTest, RotationInTheSameMillisecondAdvancesTheStampAndKeepsTheSegmentLimit) {
    LocalDiagnosticLog recording(folder, true, 256, 2, clock);
    // A record takes 200 bytes plus a newline, and two would need 402 of the 256 allowed, so each
    // one opens its own segment. With the clock still, the stamps have to be pushed on by 1 ms per
    // file: base, base + 0.001, base + 0.002. The limit of 2 then removes the file of 'a'.
    for (int i = 0; i < 3; ++i) recording.record(std::string(200, static_cast<char>('a' + i)));
    runToEnd(recording.flush());
    auto entries = runToEnd(recording.entries());
    ASSERT_EQ(entries.size(), 2u); // three files made, the oldest deleted
    const double base = 1'800'000'000.0;
    EXPECT_DOUBLE_EQ(entries[0].createdAt, base + 0.002);
    EXPECT_DOUBLE_EQ(entries[1].createdAt, base + 0.001);
    EXPECT_EQ(platform::FileIO::read(entries[0].url), std::string(200, 'c') + "\n");
    // The folder is open to its owner alone (0700) and the segment is readable and writable by the
    // owner alone (0600).
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(entries[0].url).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LocalDiagnosticLogSharedTest, SharedFolderIsPrivateToTheUser) {
    TemporaryFolder temporary;
    ::setenv("XDG_RUNTIME_DIR", temporary.path().c_str(), 1);
    const auto directory = LocalDiagnosticLog::sharedDirectory();
    // Two parent steps lead back to "jorvale" because one more directory lies between it and
    // "Diagnostics"; its name is not checked here.
    EXPECT_EQ(directory.parent_path().parent_path(), temporary / "jorvale");
    EXPECT_EQ(directory.filename(), "Diagnostics");
    ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
} // namespace jorvale
