/*
 * These tests pin down how the SQLite store for log rows, audio metadata and export marks behaves
 * on disk and in memory. Most write through the store and then look at the same file through a
 * second connection, so that the store's own counters are checked against what SQLite really
 * holds. The arithmetic rests on one rule: a log row costs its payload length plus one byte, and
 * both the segment limit and the total budget are measured in that cost. The later tests build
 * database images by hand and load them into one in-memory store again and again, to show that
 * nothing from the previous contents survives a load.
 */
#include "Shared/Diagnostics/DiagnosticDatabase.h"

#include "DiagnosticTestSupport.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"
#include "Shared/Diagnostics/DiagnosticSQLiteError.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace jorvale {
namespace {

using testing::Inspector;
using testing::TemporaryFolder;

// This is 24 * 1,048,576, room for exactly 24 full segments.
constexpr std::int64_t kBudget = 25'165'824;

// The stored cost is one more than `payloadBytes`, so row(9) costs 10. Different `fill` letters
// tell rows of equal size apart.
DiagnosticDatabase::Row row(std::size_t payloadBytes, double time = 1'800'000'000.0, char fill = 'p') {
    return DiagnosticDatabase::Row{time, std::string(payloadBytes, fill)};
}

// The recording ID is random, so two calls with the same name give unequal files; a round-trip
// check has to compare with the object it stored.
DiagnosticAudioFile audioFile(const std::string& name) {
    DiagnosticAudioFile file;
    file.name = name;
    file.stream = DiagnosticAudioStream{"CONN", 3, DiagnosticDirection::receive};
    file.recordingID = UUID::random();
    file.createdAt = 1'800'000'000.5;
    file.finishedAt = 1'800'000'010.5;
    file.rate = 48'000;
    file.channels = 1;
    file.frames = 480;
    file.bytes = 4096;
    return file;
}

class DiagnosticDatabaseTest : public ::testing::Test {
protected:
    // Declaration order matters here: `folder` is built from `temporary`, and `file` from
    // `folder`. Neither path is created by the fixture, so a test that opens the store also checks
    // that it makes the nested folders.
    TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Support/Jorvale/LocalDiagnostics";
    std::filesystem::path file = folder / DiagnosticDatabase::kFileName;
};

TEST_F(DiagnosticDatabaseTest, FreshFileHasTablesIndexAndWriteAheadLogInPrivateFolder) {
    DiagnosticDatabase database(folder, kBudget);
    Inspector inspect(file);
    std::set<std::string> names;
    // The name filter hides the indexes SQLite makes by itself for text primary keys and leaves
    // only the objects the store declares.
    for (auto& name : inspect.texts("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%'")) {
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"log", "log_segment", "audio", "exported"}));
    // Write-ahead mode is recorded in the file, so a second connection sees it too.
    EXPECT_EQ(inspect.texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission bits, so the comparison is exact:
    // any extra bit for group or others fails it.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(database.bytes(), 0);
    // A UUID in text form has 36 characters.
    EXPECT_EQ(database.currentSegment().size(), 36u);
}

// A file left readable by others (an older build, a copy with the umask) holds the user's traces too.
TEST_F(DiagnosticDatabaseTest, AnExistingFileReadableByOthersIsMadeOwnerOnly) {
    { DiagnosticDatabase database(folder, kBudget); }
    // The first store is already closed, so tightening the mode has to happen while an existing
    // file is being opened, not just when one is created.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    DiagnosticDatabase reopened(folder, kBudget);
    // Writing a row makes SQLite use its journal, so there is a `-wal` file to examine below.
    reopened.append({row(9)});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::filesystem::path journal = file;
    journal += "-wal";
    ASSERT_EQ(::stat(journal.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(DiagnosticDatabaseTest, ReopenCountsStoredCostAndStartsNewSegment) {
    std::string firstSegment;
    {
        DiagnosticDatabase database(folder, kBudget);
        database.append({row(9), row(99)});
        // The costs are 9 + 1 and 99 + 1, together 110.
        EXPECT_EQ(database.bytes(), 110);
        firstSegment = database.currentSegment();
    }
    DiagnosticDatabase reopened(folder, kBudget);
    // A new object starts without the old counter, so 110 has to be worked out from the rows in
    // the file.
    EXPECT_EQ(reopened.bytes(), 110);
    EXPECT_NE(reopened.currentSegment(), firstSegment);
    reopened.append({row(1)});
    // Reopening does not continue the last segment: the two old rows keep their ID and the new row
    // falls under another.
    EXPECT_EQ(reopened.segments().size(), 2u);
}

TEST_F(DiagnosticDatabaseTest, OversizedRowsAreSkippedAndSegmentsRollOverAtOneMebibyte) {
    DiagnosticDatabase database(folder, kBudget);
    const std::string first = database.currentSegment();
    // 1,048,576 bytes of payload cost one byte more than a segment may hold: never stored.
    database.append({row(1'048'576), row(1'048'575)});
    EXPECT_EQ(database.bytes(), 1'048'576);
    EXPECT_EQ(database.currentSegment(), first);
    // The limit is inclusive. A payload of 1,048,575 bytes costs 1,048,576, which fills the
    // segment without starting another.
    EXPECT_EQ(database.segmentBytes(), 1'048'576);
    database.append({row(0)}); // cost 1 would pass the segment
    EXPECT_NE(database.currentSegment(), first);
    EXPECT_EQ(database.segmentBytes(), 1);
    Inspector inspect(file);
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM log"), 2);
    EXPECT_EQ(inspect.integer("SELECT max(length(payload)) FROM log"), 1'048'575);
}

TEST_F(DiagnosticDatabaseTest, RowLargerThanASmallBudgetIsNeverStored) {
    DiagnosticDatabase database(folder, 100);
    // With a budget of 100, the first row costs 101 and is skipped, while the second costs exactly
    // 100 and fits. Skipping one row does not stop the rest of the batch.
    database.append({row(100), row(99)});
    EXPECT_EQ(database.bytes(), 100);
    Inspector inspect(file);
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM log"), 1);
}

TEST_F(DiagnosticDatabaseTest, TrimmingKeepsTheLogWithinTheBudgetByDeletingOldestRows) {
    DiagnosticDatabase database(folder, kBudget);
    // 24 rows of 1,048,575 bytes (cost 1,048,576 each) fill the 24 MiB budget exactly.
    for (int i = 0; i < 24; ++i) database.append({row(1'048'575, 1'800'000'000.0 + i, static_cast<char>('a' + i))});
    EXPECT_EQ(database.bytes(), kBudget);
    Inspector inspect(file);
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM log"), 24);
    const auto oldest = inspect.integer("SELECT min(id) FROM log");

    // One more byte of cost passes the budget: exactly the oldest row goes, in the same transaction.
    database.append({row(0, 1'800'000'100.0)});
    // 25,165,824 - 1,048,576 + 1 leaves 24,117,249. Trimming works in whole rows, so one byte too
    // many frees a full mebibyte.
    EXPECT_EQ(database.bytes(), kBudget - 1'048'576 + 1);
    // The counter kept by the store must agree with the sum over the table, or later trimming
    // would start too early or too late.
    EXPECT_EQ(inspect.integer("SELECT coalesce(sum(length(payload) + 1), 0) FROM log"), database.bytes());
    EXPECT_EQ(inspect.integer("SELECT min(id) FROM log"), oldest + 1);
    EXPECT_LE(inspect.integer("SELECT coalesce(sum(length(payload) + 1), 0) FROM log"), kBudget);
}

TEST_F(DiagnosticDatabaseTest, TrimmingDropsExportMarksOfVanishedSegmentsUnlessAnAudioRowSharesTheID) {
    DiagnosticDatabase database(folder, 300);
    database.append({row(99)});
    const std::string oldSegment = database.currentSegment();
    // Marks for segments and for audio parts share one table, so trimming must tell the two kinds
    // of ID apart.
    database.markExported(oldSegment);
    database.upsertAudio(audioFile("audio-receive-1.caf"));
    database.markExported("audio-receive-1.caf");
    (void)database.exportSegment(oldSegment); // moves appends to a new segment
    database.append({row(199), row(99)});     // 100 + 200 + 100 > 300: the old segment's row goes
    Inspector inspect(file);
    // The segment's mark went with its last row. The audio mark stays although no log row carries
    // its ID, because an audio row still does.
    EXPECT_EQ(inspect.texts("SELECT id FROM exported ORDER BY id"), std::vector<std::string>{"audio-receive-1.caf"});
    // 400 less the oldest row's 100 is exactly the budget, so trimming stops there. The audio row
    // adds nothing to this count.
    EXPECT_EQ(database.bytes(), 300);
}

TEST_F(DiagnosticDatabaseTest, ExportReturnsLinesInOrderAndStartsANewSegment) {
    DiagnosticDatabase database(folder, kBudget);
    database.append({{1.0, "{\"a\":1}"}, {2.0, "{\"b\":2}"}});
    const std::string exported = database.currentSegment();
    EXPECT_EQ(database.exportSegment(exported), "{\"a\":1}\n{\"b\":2}\n");
    // Exporting the current segment closes it to further rows, so text already handed out cannot
    // fall behind the stored segment.
    EXPECT_NE(database.currentSegment(), exported);
    EXPECT_EQ(database.segmentBytes(), 0);
    database.append({{3.0, "{\"c\":3}"}});
    // The third row went to the new segment, so a second export of the old one gives the same
    // text. Exporting does not remove rows.
    EXPECT_EQ(database.exportSegment(exported), "{\"a\":1}\n{\"b\":2}\n");
    const auto segments = database.segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].createdAt, 3.0); // newest first
    EXPECT_EQ(segments[1].id, exported);
    // A segment's creation time is that of its earliest row: 1.0 here, not 2.0.
    EXPECT_EQ(segments[1].createdAt, 1.0);
}

TEST_F(DiagnosticDatabaseTest, ExportingASegmentWithoutRowsThrowsNoSuchFile) {
    // A fresh segment has an ID but no rows yet. Asking for it must be an error, so that a caller
    // can tell a missing segment from empty text.
    DiagnosticDatabase database(folder, kBudget);
    try {
        (void)database.exportSegment(database.currentSegment());
        FAIL() << "expected fileNoSuchFile";
    } catch (const DiagnosticFileError& error) {
        EXPECT_EQ(error.code(), DiagnosticFileError::Code::fileNoSuchFile);
    }
}

TEST_F(DiagnosticDatabaseTest, ExportMarksOnlyKnownSegmentsAndParts) {
    DiagnosticDatabase database(folder, kBudget);
    database.append({row(5)});
    database.upsertAudio(audioFile("audio-send-A.caf"));
    // An unknown ID is ignored without an error and leaves no row behind.
    database.markExported("no-such-id");
    database.markExported(database.currentSegment());
    database.markExported(database.currentSegment()); // twice changes nothing
    database.markExported("audio-send-A.caf");
    Inspector inspect(file);
    // Four calls leave two marks, one for the segment and one for the audio part.
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM exported"), 2);
    EXPECT_TRUE(database.segments().at(0).exported);
    auto parts = database.audio();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].second);
}

TEST_F(DiagnosticDatabaseTest, AudioRowsRoundTripReplaceAndRemoveWithTheirMark) {
    DiagnosticDatabase database(folder, kBudget);
    auto first = audioFile("audio-receive-X.caf");
    database.upsertAudio(first);
    first.frames = 960;
    first.writeBatches = 7;
    // The same name replaces the stored row. The comparison below covers the whole struct, so the
    // changed `frames` and `writeBatches` must both come back.
    database.upsertAudio(first);
    database.markExported(first.name);
    auto parts = database.audio();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].first, first);

    // Removing a name that is not stored does nothing and does not throw.
    database.removeAudio("not-stored.caf");
    database.removeAudio(first.name);
    EXPECT_TRUE(database.audio().empty());
    Inspector inspect(file);
    // The mark goes with the audio row; otherwise a later part of the same name would appear as
    // already exported.
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM exported"), 0);
}

TEST_F(DiagnosticDatabaseTest, UndecodableAudioMetadataIsSkippedAndKept) {
    DiagnosticDatabase database(folder, kBudget);
    database.upsertAudio(audioFile("good.caf"));
    {
        Inspector inspect(file);
        // This is valid JSON but has only a name, so decoding fails on the absent fields and not
        // on the syntax.
        inspect.exec("INSERT INTO audio(id, metadata) VALUES ('bad.caf', '{\"name\":\"bad.caf\"}')");
    }
    auto parts = database.audio();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].first.name, "good.caf");
    Inspector inspect(file);
    // One bad row must not hide the good ones, and reading must not delete it: the list has one
    // part while the table still has two.
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM audio"), 2);
}

TEST_F(DiagnosticDatabaseTest, OutsideTextIsBoundNeverExecuted) {
    DiagnosticDatabase database(folder, kBudget);
    // If this text were pasted into a statement, its quote would end the literal and the rest
    // would drop the log table. It passes through each call that takes an ID, then comes back
    // unchanged as a payload.
    const std::string hostile = "x'); DROP TABLE log; --";
    database.upsertAudio(audioFile(hostile));
    database.markExported(hostile);
    database.removeAudio(hostile);
    database.append({{1.0, hostile}});
    Inspector inspect(file);
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM log"), 1);
    EXPECT_EQ(inspect.texts("SELECT payload FROM log"), std::vector<std::string>{hostile});
}

TEST_F(DiagnosticDatabaseTest, ClearEmptiesEverythingAndStartsANewSegment) {
    DiagnosticDatabase database(folder, kBudget);
    database.append({row(10)});
    database.upsertAudio(audioFile("a.caf"));
    database.markExported("a.caf");
    const std::string before = database.currentSegment();
    database.clear();
    EXPECT_TRUE(database.segments().empty());
    EXPECT_TRUE(database.audio().empty());
    EXPECT_EQ(database.bytes(), 0);
    // A new ID keeps rows written after the clear apart from anything already handed out under the
    // old one.
    EXPECT_NE(database.currentSegment(), before);
    database.append({row(3)});
    // The counter restarts from zero, so a 3 byte row brings it to 4 and not 15.
    EXPECT_EQ(database.bytes(), 4);
    Inspector inspect(file);
    EXPECT_EQ(inspect.integer("SELECT count(*) FROM exported"), 0);
}

// Clearing the file gives its space back and leaves none of the old rows in free pages or the journal.
TEST_F(DiagnosticDatabaseTest, ClearShrinksTheFileAndItsJournal) {
    DiagnosticDatabase database(folder, kBudget);
    // The rows cost 2,000,200 together, far above the 64 KiB allowed after clearing. They also
    // pass the segment limit within a single append, since only 104 of them fit in one segment.
    std::vector<DiagnosticDatabase::Row> rows(200, row(10'000, 1'800'000'000.0, 'q'));
    database.append(rows);
    database.clear();
    std::filesystem::path journal = file;
    journal += "-wal";
    EXPECT_LT(std::filesystem::file_size(file), 64u * 1024u);
    // A journal that is absent counts as empty, because SQLite may remove it or cut it to zero
    // length.
    EXPECT_EQ(std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0u, 0u);
    Inspector inspect(file);
    // Deleted rows normally leave free pages inside the file, and their old bytes can remain
    // there; zero means none are left.
    EXPECT_EQ(inspect.integer("PRAGMA freelist_count"), 0);
}

TEST_F(DiagnosticDatabaseTest, BusyWriterFailsAppendWithSQLiteCodeAndLeavesCountersUnchanged) {
    DiagnosticDatabase database(folder, kBudget);
    database.append({row(10)});
    const auto bytes = database.bytes();
    const auto segment = database.currentSegment();
    const auto segmentBytes = database.segmentBytes();
    Inspector other(file);
    // This takes SQLite's write lock without changing anything, so the append below meets a busy
    // database.
    other.exec("BEGIN IMMEDIATE");
    try {
        database.append({row(20)});
        FAIL() << "expected a busy error";
    } catch (const DiagnosticSQLiteError& error) {
        EXPECT_EQ(error.code(), SQLITE_BUSY);
        EXPECT_STREQ(error.domain(), "DiagnosticSQLite");
    }
    other.exec("ROLLBACK");
    // Counters may move only once the rows are committed. Had they moved before the failure, the
    // store would count 21 bytes that are not in the file.
    EXPECT_EQ(database.bytes(), bytes);
    EXPECT_EQ(database.currentSegment(), segment);
    EXPECT_EQ(database.segmentBytes(), segmentBytes);
    database.append({row(20)}); // usable again once the other writer is gone
    EXPECT_EQ(database.bytes(), bytes + 21);
}

TEST_F(DiagnosticDatabaseTest, OpenFailureIsFileWriteUnknown) {
    std::filesystem::create_directories(file); // a folder where the database file belongs
    try {
        DiagnosticDatabase database(folder, kBudget);
        FAIL() << "expected fileWriteUnknown";
    } catch (const DiagnosticFileError& error) {
        EXPECT_EQ(error.code(), DiagnosticFileError::Code::fileWriteUnknown);
    }
}

TEST_F(DiagnosticDatabaseTest, LinkPlantedInPlaceOfTheFileIsNotFollowed) {
    std::filesystem::create_directories(folder);
    const auto elsewhere = temporary / "elsewhere.sqlite";
    // The target does not exist. An open that followed the link would create it, which the last
    // check would reveal.
    std::filesystem::create_symlink(elsewhere, file);
    EXPECT_THROW(DiagnosticDatabase(folder, kBudget), DiagnosticFileError);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// A store in memory loads a file's bytes as opening the file would: the same rows and sizes, a new segment,
// and the same failure for bytes that are no database. A file store refuses to load.
TEST_F(DiagnosticDatabaseTest, AStoreInMemoryLoadsAFilesBytesAsOpeningTheFileWould) {
    std::string fileSegment;
    {
        // The inner block closes the store before its file is read. Closing the last connection
        // moves the journal's contents into the main file; without that, the image could lack the
        // rows.
        DiagnosticDatabase database(folder, kBudget);
        database.append({row(9), row(99)});
        database.upsertAudio(audioFile("part-1"));
        database.markExported("part-1");
        fileSegment = database.currentSegment();
    }
    std::vector<std::uint8_t> image;
    {
        std::ifstream in(file, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(image.size(), 100u);
    // Byte 18 of the header holds the write version, and 2 stands for write-ahead logging. A
    // database in memory cannot use that mode, so this confirms that the harder case is being
    // loaded.
    ASSERT_EQ(image[18], 2) << "the file is in write-ahead mode";

    auto memory = DiagnosticDatabase::inMemory(kBudget);
    EXPECT_EQ(memory->bytes(), 0);
    EXPECT_TRUE(memory->segments().empty());
    memory->append({row(5)});
    EXPECT_EQ(memory->bytes(), 6);

    const std::string before = memory->currentSegment();
    memory->load(image);
    // A load replaces the contents and does not merge them: the 6 bytes appended before are gone,
    // which leaves 110 and not 116.
    EXPECT_EQ(memory->bytes(), 110);
    EXPECT_NE(memory->currentSegment(), before);
    // The file's last segment is not continued either, just as when a file is reopened.
    EXPECT_NE(memory->currentSegment(), fileSegment);
    ASSERT_EQ(memory->segments().size(), 1u);
    EXPECT_EQ(memory->segments()[0].id, fileSegment);
    const auto audio = memory->audio();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].first.name, "part-1");
    EXPECT_TRUE(audio[0].second);
    EXPECT_EQ(memory->exportSegment(fileSegment), std::string(9, 'p') + "\n" + std::string(99, 'p') + "\n");
    memory->clear();
    EXPECT_TRUE(memory->segments().empty());

    // Empty bytes: no file yet, a fresh store. Bytes that are no database: SQLite's own error.
    memory->load({});
    EXPECT_EQ(memory->bytes(), 0);
    EXPECT_TRUE(memory->segments().empty());
    const std::vector<std::uint8_t> junk(4096, 0x5a);
    try {
        memory->load(junk);
        FAIL() << "expected SQLITE_NOTADB";
    } catch (const DiagnosticSQLiteError& error) {
        EXPECT_EQ(error.code(), SQLITE_NOTADB);
    }
    memory->load(image);
    // The failed load must leave the store able to take another image, with no trace of the junk
    // in its count.
    EXPECT_EQ(memory->bytes(), 110) << "a good load after a failed one";

    DiagnosticDatabase onDisk(folder, kBudget);
    EXPECT_THROW(onDisk.load(image), DiagnosticFileError);
    // Refusing the load leaves the file's own rows in place and counted.
    EXPECT_EQ(onDisk.bytes(), 110);
}

// The bytes of a database made by `script`, and then by `more` on the same connection where given.
std::vector<std::uint8_t> imageOf(const char* script, const std::function<void(sqlite3*)>& more = {}) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The extra step runs before the image is taken, so what it writes is part of the result.
    if (more) more(db);
    sqlite3_int64 size = 0;
    // With flags of 0 SQLite returns a copy that the caller owns. It is copied once more into the
    // vector and must be released with `sqlite3_free`, not `free` or `delete`.
    unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
    std::vector<std::uint8_t> image(bytes, bytes + size);
    sqlite3_free(bytes);
    sqlite3_close(db);
    return image;
}

// The bytes of a database made by `script`, with one audio row whose metadata is `part`'s.
std::vector<std::uint8_t> imageOf(const char* script, const DiagnosticAudioFile& part) {
    return imageOf(script, [&part](sqlite3* db) {
        sqlite3_stmt* insert = nullptr;
        // The insert names no columns, so a script used with this overload has to declare `id`
        // first and `metadata` second.
        sqlite3_prepare_v2(db, "INSERT INTO audio VALUES (?, ?)", -1, &insert, nullptr);
        const std::string metadata = part.encodedJSON();
        sqlite3_bind_text(insert, 1, part.name.c_str(), -1, SQLITE_TRANSIENT);
        // The metadata is bound as a blob with its explicit length, to match the column's type,
        // while the name is bound as text up to its terminator.
        sqlite3_bind_blob(insert, 2, metadata.data(), static_cast<int>(metadata.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
    });
}

// Statements kept from one load must not run on the next one's contents: two files with the same tables
// in another order (other pages) and the same schema version, which SQLite alone takes for one schema.
TEST_F(DiagnosticDatabaseTest, ALoadOfAnotherSchemaNeverRunsTheStatementsKeptForTheLastOne) {
    // This file carries an export mark for its audio part and the second one does not, so a mark
    // left over from the earlier load would show.
    const std::vector<std::uint8_t> first = imageOf(
        "CREATE TABLE log (id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL);"
        "CREATE INDEX log_segment ON log(segment);"
        "CREATE TABLE audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL);"
        "CREATE TABLE exported (id TEXT PRIMARY KEY);"
        "INSERT INTO log(segment, time, payload) VALUES ('segment-1', 1800000001.0, 'first line');"
        "INSERT INTO exported VALUES ('part-1');",
        audioFile("part-1"));
    const std::vector<std::uint8_t> second = imageOf(
        "CREATE TABLE exported (id TEXT PRIMARY KEY);"
        "CREATE TABLE audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL);"
        "CREATE TABLE log (id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL);"
        "CREATE INDEX log_segment ON log(segment);"
        "INSERT INTO log(segment, time, payload) VALUES ('segment-2', 1800000002.0, 'second');"
        "INSERT INTO log(segment, time, payload) VALUES ('segment-2', 1800000003.0, 'line');",
        audioFile("part-2"));
    // Bytes 40 to 43 of the header hold the schema version, which grows with each schema change.
    // Both scripts create three tables and one index, so the numbers match although the tables lie
    // on different pages. If they differed, SQLite would prepare the statements again by itself
    // and the test would prove nothing.
    ASSERT_TRUE(std::equal(first.begin() + 40, first.begin() + 44, second.begin() + 40)) << "same schema version";

    auto memory = DiagnosticDatabase::inMemory(kBudget);
    // Every operation once on each file, twice over, so each runs from the statements kept before.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        memory->load(first);
        // `first line` has 10 bytes, so it costs 11.
        EXPECT_EQ(memory->bytes(), 11);
        ASSERT_EQ(memory->segments(), (std::vector<DiagnosticDatabase::Segment>{{"segment-1", 1'800'000'001.0, false}}));
        EXPECT_EQ(memory->exportSegment("segment-1"), "first line\n");
        auto audio = memory->audio();
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0].first.name, "part-1");
        EXPECT_TRUE(audio[0].second);
        memory->append({row(4)});
        // The export above closed `segment-1`, so this row opens a second segment.
        EXPECT_EQ(memory->segments().size(), 2u);

        memory->load(second);
        // The payloads cost 6 + 1 and 4 + 1. The row appended to the first file must not be
        // counted here.
        EXPECT_EQ(memory->bytes(), 12);
        ASSERT_EQ(memory->segments(), (std::vector<DiagnosticDatabase::Segment>{{"segment-2", 1'800'000'002.0, false}}));
        EXPECT_EQ(memory->exportSegment("segment-2"), "second\nline\n");
        memory->markExported("segment-2");
        EXPECT_TRUE(memory->segments()[0].exported);
        audio = memory->audio();
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0].first.name, "part-2");
        // `part-2` was never marked, so true here would mean a lookup that read the wrong page or
        // the earlier contents.
        EXPECT_FALSE(audio[0].second);
        memory->removeAudio("part-2");
        EXPECT_TRUE(memory->audio().empty());
        memory->append({row(4)});
        // The 12 bytes loaded plus 4 + 1 for the new row make 17.
        EXPECT_EQ(memory->bytes(), 17);
        memory->clear();
        EXPECT_TRUE(memory->segments().empty());
    }
}

// A load makes what the new contents lack, whatever the contents before it had: each file below is loaded
// after one with the whole schema, and the sink then works on it as on its own file. A name taken by an
// object of another kind fails the load, as opening such a file does.
TEST_F(DiagnosticDatabaseTest, ALoadMakesTheTablesAndIndexItsContentsLackAfterContentsThatHadThem) {
    // This image comes from a store's own file, so its schema is complete by definition and need
    // not be repeated by hand.
    std::vector<std::uint8_t> whole;
    {
        DiagnosticDatabase database(folder, kBudget);
        database.append({row(3)});
    }
    {
        std::ifstream in(file, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct Case {
        const char* name;
        const char* script;
        bool loads;
    };
    // SQLite compares table names without regard to case, so `LOG` already serves as `log` and
    // only the index has to be added. Tables and indexes share one set of names, so an index
    // called `audio` blocks the table of that name and the load has to fail.
    const Case cases[] = {
        {"no file", "", true},
        {"no audio table",
         "CREATE TABLE log (id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL);"
         "CREATE INDEX log_segment ON log(segment);"
         "CREATE TABLE exported (id TEXT PRIMARY KEY);",
         true},
        {"no exported table",
         "CREATE TABLE log (id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL);"
         "CREATE INDEX log_segment ON log(segment);"
         "CREATE TABLE audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL);",
         true},
        {"no log and no index",
         "CREATE TABLE audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL);"
         "CREATE TABLE exported (id TEXT PRIMARY KEY);",
         true},
        {"tables in other cases",
         "CREATE TABLE LOG (id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL);"
         "CREATE TABLE Audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL);"
         "CREATE TABLE exporteD (id TEXT PRIMARY KEY);",
         true},
        {"an index named audio in place of the table",
         "CREATE TABLE log (id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL);"
         "CREATE INDEX audio ON log(time);"
         "CREATE TABLE exported (id TEXT PRIMARY KEY);",
         false},
    };
    auto memory = DiagnosticDatabase::inMemory(kBudget);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        memory->load(whole);
        ASSERT_EQ(memory->segments().size(), 1u);
        // With a log row, an audio row and a mark in place, anything that outlives the next load
        // shows up in the checks below.
        memory->upsertAudio(audioFile("part-0"));
        memory->markExported("part-0");
        ASSERT_EQ(memory->audio().size(), 1u);

        const std::vector<std::uint8_t> image = imageOf(test.script);
        if (!test.loads) {
            EXPECT_THROW(memory->load(image), DiagnosticSQLiteError);
            // Nothing more is asked of the store after a failed load; the next round, if there is
            // one, begins by loading the whole image again.
            continue;
        }
        memory->load(image);
        // The row loaded from the whole image cost 4, so anything but 0 means that the old count
        // was kept.
        EXPECT_EQ(memory->bytes(), 0);
        EXPECT_TRUE(memory->segments().empty());
        EXPECT_TRUE(memory->audio().empty());
        // From here on, each table is written, read and emptied once, so one that the load did not
        // create would make a call fail.
        memory->append({row(4)});
        const auto segments = memory->segments();
        ASSERT_EQ(segments.size(), 1u);
        memory->markExported(segments[0].id);
        EXPECT_TRUE(memory->segments()[0].exported);
        memory->upsertAudio(audioFile("part-1"));
        memory->markExported("part-1");
        auto audio = memory->audio();
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0].first.name, "part-1");
        EXPECT_TRUE(audio[0].second);
        memory->removeAudio("part-1");
        EXPECT_TRUE(memory->audio().empty());
        memory->clear();
        EXPECT_TRUE(memory->segments().empty());
    }
}

} // namespace
} // namespace jorvale
