/*
 * Drives a DiagnosticLogWriter by hand: the io_context runs only when a test polls it and the
 * clocks move only when a test advances them, so no test waits in real time. Envelopes enter
 * through submit and wait in a buffer until a flush, at the latest 100 ms after the first, sends
 * them to the SQLite file, the log or both. Results are read from outside the writer, through a
 * second database connection and the log file. A failed store starts a five-second pause on the
 * retry clock, during which audio operations are held and envelopes are lost but counted.
 */
#include "Shared/Diagnostics/DiagnosticLogWriter.h"

#include "DiagnosticTestSupport.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/ManualClock.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <sstream>

namespace jorvale {
namespace {

using testing::Inspector;
using testing::makeEnvelope;
using testing::TemporaryFolder;

// With no extra arguments the first kind writes no console lines for its envelopes and the second
// writes one for each, as ConsoleLinesFollowTheProcessKind checks.
const DiagnosticSwitches kApplication = DiagnosticSwitches::from(true, {});
const DiagnosticSwitches kTool = DiagnosticSwitches::from(false, {});

// The payload of the row that stands for lost envelopes. It is compared as text, so a change in
// key order or spacing in the writer fails these tests.
std::string marker(int count) { return "{\"event\":\"localLog.dropped\",\"count\":" + std::to_string(count) + "}"; }

// Steps over each match by its full length, so overlapping matches are not counted twice. The
// needle must not be empty: the search would then stay at the same place for ever.
int countOccurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

class DiagnosticLogWriterTest : public ::testing::Test {
protected:
    // Has to happen before a writer logs anything, because the log takes the name of its file from
    // this variable.
    void SetUp() override { ::setenv("JORVALE_LOG_FILE", logFile.c_str(), 1); }
    void TearDown() override { ::unsetenv("JORVALE_LOG_FILE"); }

    // Flush and retry time run on separate clocks, so a test can end the pause without making a
    // timed flush due, and the other way round. The writer gets pointers to clocks owned by the
    // fixture, so it must be destroyed before the fixture is; a local variable in the test body
    // does that.
    std::unique_ptr<DiagnosticLogWriter> makeWriter(DiagnosticSwitches switches) {
        DiagnosticLogWriter::Dependencies dependencies;
        dependencies.executor = context.get_executor();
        dependencies.flushClock = &flushClock;
        dependencies.retryClock = &retryClock;
        dependencies.wallClock = &wall;
        dependencies.switches = switches;
        dependencies.log = platform::Log("com.jorvale.tests", "StateMachine");
        return std::make_unique<DiagnosticLogWriter>(folder, std::move(dependencies));
    }

    // Runs every handler that is ready; timed work waits on the manual clocks, which only the test moves.
    void run() {
        // A context that has run out of work is stopped, and a stopped context runs nothing until
        // it is restarted. Without this line every run after the first could do nothing.
        context.restart();
        while (context.poll() > 0) {
        }
    }
    void advanceFlush(Duration duration) {
        run(); // the timed flush starts its sleep first
        flushClock.advance(duration);
        run();
    }
    template <typename Body>
    auto access(DiagnosticLogWriter& writer, Body body) {
        // run is the only thing that drives the context, so the coroutine has to finish within it.
        // If it still waited on a manual clock, get would block for ever. An exception thrown by
        // the body comes out of get.
        auto future = asio::co_spawn(context, writer.access(std::move(body)), asio::use_future);
        run();
        return future.get();
    }
    // Reads through a connection of its own, so it sees only what the writer has committed.
    // Ordering by id gives the order in which the rows were stored.
    std::vector<std::string> payloads() {
        Inspector inspect(databaseFile);
        return inspect.texts("SELECT payload FROM log ORDER BY id");
    }
    bool databaseExists() const { return std::filesystem::exists(databaseFile); }
    std::string logText() const { return testing::readFile(logFile); }

    // Members are initialised in the order of declaration: folder and logFile are built from
    // temporary, and databaseFile from folder, so these lines cannot be reordered freely.
    TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "LocalDiagnostics";
    std::filesystem::path databaseFile = folder / DiagnosticDatabase::kFileName;
    std::filesystem::path logFile = temporary / "unified.log";
    asio::io_context context;
    platform::ManualClock flushClock;
    platform::ManualClock retryClock;
    platform::ManualWallClock wall{1'900'000'000.0};
};

TEST_F(DiagnosticLogWriterTest, ManySubmitsMakeOneTimedFlushOneHundredMillisecondsAfterTheFirst) {
    auto writer = makeWriter(kApplication);
    for (std::uint64_t i = 1; i <= 3; ++i) writer->submit(makeEnvelope(i), true);
    run();
    // Three submits but one sleeper: the second and third find a timed flush already scheduled.
    EXPECT_EQ(flushClock.sleeperCount(), 1u);
    // One millisecond short of the due time nothing is written, and even the file is not there
    // yet.
    advanceFlush(Duration::milliseconds(99));
    EXPECT_FALSE(databaseExists());
    advanceFlush(Duration::milliseconds(1));
    ASSERT_TRUE(databaseExists());
    const auto stored = payloads();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0], makeEnvelope(1).canonicalJSON());
    EXPECT_EQ(flushClock.sleeperCount(), 0u);
    writer->submit(makeEnvelope(4), true); // after a timed flush the next submit schedules again
    run();
    EXPECT_EQ(flushClock.sleeperCount(), 1u);
}

// The 100 ms count from the first submit, not from when the queue gets to the timed flush: an envelope
// submitted while a 300 ms item holds the queue is stored as soon as that item ends, not 100 ms later.
TEST_F(DiagnosticLogWriterTest, TimedFlushCountsFromTheFirstSubmitNotFromWhenABusyQueueGetsToIt) {
    auto writer = makeWriter(kApplication);
    // This item is ahead of the flush in the queue. The submit happens at 0 ms, so its flush is
    // due at 100; when the item ends the clock shows 300, and the flush must store at once without
    // starting a sleep.
    writer->queue().post([this] { flushClock.advance(Duration::milliseconds(300)); }); // busy for 300 ms
    writer->submit(makeEnvelope(1), true); // from outside the queue, while that item waits to run
    run();
    ASSERT_TRUE(databaseExists()) << "the flush was due 200 ms before the queue got to it";
    EXPECT_EQ(payloads(), std::vector<std::string>{makeEnvelope(1).canonicalJSON()});
    EXPECT_EQ(flushClock.sleeperCount(), 0u);
}

TEST_F(DiagnosticLogWriterTest, AccessFlushesEarlyAndLeavesTheTimedFlushQueued) {
    auto writer = makeWriter(kApplication);
    writer->submit(makeEnvelope(1), true);
    const auto seen = access(*writer, [](DiagnosticDatabase* database) {
        return database ? static_cast<int>(database->segments().size()) : -1;
    });
    EXPECT_EQ(seen, 1);
    // The early flush stored the envelope but did not cancel the timer, so the next submit must
    // not start a second one.
    EXPECT_EQ(flushClock.sleeperCount(), 1u);
    writer->submit(makeEnvelope(2), true);
    run();
    EXPECT_EQ(flushClock.sleeperCount(), 1u); // still the one queued before the access
    // The old timer picks up envelope 2, which came after the access. Envelope 1 is already in the
    // file, so there are two rows and neither is stored twice.
    advanceFlush(Duration::milliseconds(100));
    EXPECT_EQ(payloads().size(), 2u);
}

TEST_F(DiagnosticLogWriterTest, AccessBeforeAnyDatabaseFileGetsNothingAndCreatesNothing) {
    auto writer = makeWriter(kApplication);
    // The body is called even when there is no database and gets a null pointer, so a body that
    // may run this early has to check for it.
    const bool sawNothing = access(*writer, [](DiagnosticDatabase* database) { return database == nullptr; });
    EXPECT_TRUE(sawNothing);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DiagnosticLogWriterTest, AccessRethrowsTheBodysError) {
    auto writer = makeWriter(kApplication);
    EXPECT_THROW(access(*writer, [](DiagnosticDatabase*) -> int { throw std::runtime_error("body"); }), std::runtime_error);
}

TEST_F(DiagnosticLogWriterTest, OverflowWithinOneFlushStoresTheDropMarkerAfterTheEvents) {
    auto writer = makeWriter(kApplication);
    // The buffer has 256 places. Of 259 envelopes the last three find it full, and the flush
    // writes 256 rows and one marker with a count of 3.
    for (std::uint64_t i = 1; i <= 259; ++i) writer->submit(makeEnvelope(i), true);
    advanceFlush(Duration::milliseconds(100));
    const auto stored = payloads();
    ASSERT_EQ(stored.size(), 257u);
    EXPECT_EQ(stored[255], makeEnvelope(256).canonicalJSON()); // the newest three were refused
    EXPECT_EQ(stored.back(), marker(3));
    Inspector inspect(databaseFile);
    // The row of the marker carries the time of the manual wall clock, which no test moves.
    EXPECT_DOUBLE_EQ(static_cast<double>(inspect.integer("SELECT CAST(time AS INTEGER) FROM log ORDER BY id DESC LIMIT 1")),
                     1'900'000'000.0);
}

TEST_F(DiagnosticLogWriterTest, FullBufferGivesUpTheOldestSummaryFirst) {
    auto writer = makeWriter(kApplication);
    // Takes all 256 places, two of them with summaries, so the next submit has to push something
    // out or be refused.
    for (std::uint64_t i = 1; i <= 256; ++i) {
        writer->submit(makeEnvelope(i, i == 10 || i == 20 ? "audio.summary" : "test.machine"), true);
    }
    writer->submit(makeEnvelope(300), true);                  // evicts summary 10
    writer->submit(makeEnvelope(301, "audio.summary"), true); // a new summary is refused although 20 waits
    advanceFlush(Duration::milliseconds(100));
    const auto stored = payloads();
    ASSERT_EQ(stored.size(), 257u);
    // Compares the whole JSON text. The machine must be the one used in submit, or the answer is
    // false even for an envelope that was stored.
    auto holds = [&](std::uint64_t sequence, const char* machine) {
        return std::find(stored.begin(), stored.end(), makeEnvelope(sequence, machine).canonicalJSON()) != stored.end();
    };
    EXPECT_FALSE(holds(10, "audio.summary"));
    EXPECT_TRUE(holds(20, "audio.summary"));
    EXPECT_TRUE(holds(300, "test.machine"));
    EXPECT_FALSE(holds(301, "audio.summary"));
    // One summary evicted and one refused: both kinds of loss go into the same count. The other
    // 256 rows are the 254 ordinary envelopes, summary 20 and envelope 300.
    EXPECT_EQ(stored.back(), marker(2));
}

TEST_F(DiagnosticLogWriterTest, LossesOfUnpersistedEnvelopesAreLoggedNotStored) {
    auto writer = makeWriter(kTool);
    // False means that the envelope is not meant for the database. The last two of the 258 find
    // the buffer full, and their loss becomes a log line, so even a loss does not create the file.
    for (std::uint64_t i = 1; i <= 258; ++i) writer->submit(makeEnvelope(i), false);
    advanceFlush(Duration::milliseconds(100));
    EXPECT_FALSE(databaseExists());
    const auto text = logText();
    EXPECT_EQ(countOccurrences(text, "[TevraState] "), 256);
    EXPECT_EQ(countOccurrences(text, "diagnostic records dropped=2"), 1);
}

TEST_F(DiagnosticLogWriterTest, LinesUpToTheLimitAreStoredAndLongerOnesCountAsDrops) {
    auto writer = makeWriter(kApplication);
    const auto fits = testing::envelopeWithLineLength(8'192, 1);
    // One character over the limit, in the same flush as a line that just fits: losing this one
    // must not affect the other.
    const auto tooLong = testing::envelopeWithLineLength(8'193, 2);
    writer->submit(fits, true);
    writer->submit(tooLong, true);
    advanceFlush(Duration::milliseconds(100));
    const auto stored = payloads();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], fits.canonicalJSON());
    EXPECT_EQ(stored[1], marker(1));
}

TEST_F(DiagnosticLogWriterTest, EnvelopeThatCannotBeEncodedCountsAsADrop) {
    auto writer = makeWriter(kApplication);
    auto broken = makeEnvelope(1);
    // JSON has no infinity, so this envelope cannot become a line. Only this one is lost: the next
    // is stored and the marker counts 1.
    broken.wallTime = std::numeric_limits<double>::infinity();
    writer->submit(broken, true);
    writer->submit(makeEnvelope(2), true);
    advanceFlush(Duration::milliseconds(100));
    EXPECT_EQ(payloads(), (std::vector<std::string>{makeEnvelope(2).canonicalJSON(), marker(1)}));
}

TEST_F(DiagnosticLogWriterTest, ConsoleLinesFollowTheProcessKind) {
    struct Case {
        const char* what;
        DiagnosticSwitches switches;
        // Console lines expected for both envelopes together. One of the two is a failure, so half
        // of the lines must be errors and the other half info.
        int lines;
    };
    const std::vector<Case> cases = {
        {"application", kApplication, 0},
        {"application with stderr", DiagnosticSwitches::from(true, {"--state-trace-stderr"}), 2},
        {"tool", kTool, 2},
        {"quiet tool", DiagnosticSwitches::from(false, {"--quiet-state-trace"}), 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        // A file of its own per case: the log keeps the file it last wrote open.
        logFile = temporary / ("unified-" + std::to_string(++index) + ".log");
        ::setenv("JORVALE_LOG_FILE", logFile.c_str(), 1);
        auto writer = makeWriter(c.switches);
        writer->submit(makeEnvelope(1), true);
        writer->submit(makeEnvelope(2, "test.machine", StateTraceOutcome::failed), true);
        advanceFlush(Duration::milliseconds(100));
        const auto text = logText();
        EXPECT_EQ(countOccurrences(text, "[TevraState] "), c.lines) << c.what;
        EXPECT_EQ(countOccurrences(text, " error com.jorvale.tests StateMachine: [TevraState] "), c.lines / 2) << c.what;
        EXPECT_EQ(countOccurrences(text, " info com.jorvale.tests StateMachine: [TevraState] "), c.lines / 2) << c.what;
    }
}

TEST_F(DiagnosticLogWriterTest, FailedStoreIsLoggedPausesFiveSecondsAndItsLossesReachTheNextMarker) {
    auto writer = makeWriter(kApplication); // no console switch: the failure is logged all the same
    std::filesystem::create_directories(databaseFile); // the database cannot be opened
    writer->submit(makeEnvelope(1), true);
    advanceFlush(Duration::milliseconds(100));
    EXPECT_EQ(countOccurrences(logText(), " error com.jorvale.tests StateMachine: 保存本地诊断失败"), 1);

    // The path is free again and a store would now succeed, so the missing file below shows that
    // the pause stops it and not the disk.
    std::filesystem::remove(databaseFile);
    writer->submit(makeEnvelope(2), true);
    advanceFlush(Duration::milliseconds(100));
    EXPECT_FALSE(databaseExists()); // skipped without touching the disk

    // The pause is over after exactly five seconds. Envelope 3 is stored, and the marker counts 2:
    // envelope 1 from the failed store and envelope 2 from the flush skipped in the pause.
    retryClock.advance(Duration::seconds(5));
    writer->submit(makeEnvelope(3), true);
    advanceFlush(Duration::milliseconds(100));
    EXPECT_EQ(payloads(), (std::vector<std::string>{makeEnvelope(3).canonicalJSON(), marker(2)}));
    // Still one error line: a flush skipped during the pause does not log the failure again.
    EXPECT_EQ(countOccurrences(logText(), "保存本地诊断失败"), 1);
}

// A damaged file would fail every store for ever: it is moved aside, with its journal, and the traces go to
// a fresh database at once, without a failed store.
TEST_F(DiagnosticLogWriterTest, ADamagedDatabaseIsMovedAsideAndAFreshOneTakesTheTraces) {
    struct Case {
        const char* name;
        bool throughAccess; // the library looks before the first store
    };
    for (const Case c : {Case{"store", false}, Case{"access", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Does not begin with the header of a SQLite file, so it cannot be opened as a database.
        const std::string damage(8'192, 'x');
        platform::FileIO::writeAtomically(databaseFile, damage);
        // SQLite finds a journal by the name of its database. One left behind would be taken for
        // the journal of the fresh file, so it has to move together with the damaged one.
        std::filesystem::path journal = databaseFile;
        journal += "-wal";
        platform::FileIO::writeAtomically(journal, std::string_view("left by the damaged file"));
        std::filesystem::remove(logFile);
        auto writer = makeWriter(kApplication);
        if (c.throughAccess) {
            // With nothing but a damaged file on disk the body gets null, and access does not
            // throw.
            EXPECT_EQ(access(*writer, [](DiagnosticDatabase* database) { return database != nullptr; }), false);
        }
        writer->submit(makeEnvelope(1), true);
        advanceFlush(Duration::milliseconds(100));
        EXPECT_EQ(payloads(), std::vector<std::string>{makeEnvelope(1).canonicalJSON()});
        // The damaged bytes survive unchanged under another name.
        EXPECT_EQ(testing::readFile(folder / "diagnostics.sqlite.unreadable"), damage);
        EXPECT_NE(testing::readFile(journal), "left by the damaged file") << "the fresh file got the old journal";
        EXPECT_EQ(countOccurrences(logText(), "保存本地诊断失败"), 0) << logText();
        // The next stores go to the fresh file without a pause.
        writer->submit(makeEnvelope(2), true);
        advanceFlush(Duration::milliseconds(100));
        EXPECT_EQ(payloads().size(), 2u);
    }
}

TEST_F(DiagnosticLogWriterTest, AccessStillWorksDuringThePause) {
    auto writer = makeWriter(kApplication);
    writer->submit(makeEnvelope(1), true);
    advanceFlush(Duration::milliseconds(100));
    ASSERT_EQ(payloads().size(), 1u);
    {
        Inspector other(databaseFile);
        other.exec("BEGIN IMMEDIATE"); // another writer holds the lock: the next store fails
        writer->submit(makeEnvelope(2), true);
        advanceFlush(Duration::milliseconds(100));
        other.exec("ROLLBACK");
    }
    // The lock is gone, but the retry clock has not moved, so the pause is still on. Reading goes
    // on regardless and finds the one segment of envelope 1.
    const int segments = access(*writer, [](DiagnosticDatabase* database) {
        return database ? static_cast<int>(database->segments().size()) : -1;
    });
    EXPECT_EQ(segments, 1);
}

// Two calls with the same name describe the same part with different contents. Tests vary the
// frames to see which of the two the database kept: "kept.caf:480" is the older and "kept.caf:960"
// the newer.
DiagnosticAudioFile part(const std::string& name, std::uint64_t frames = 480) {
    DiagnosticAudioFile file;
    file.name = name;
    file.stream = DiagnosticAudioStream{"C", 1, DiagnosticDirection::send};
    file.recordingID = UUID::random();
    file.rate = 48'000;
    file.channels = 2;
    file.frames = frames;
    return file;
}

// Sorted, so that the tests do not depend on the order in which the database lists its parts.
// Without a database the list is empty.
std::vector<std::string> audioNames(DiagnosticDatabase* database) {
    std::vector<std::string> names;
    if (!database) return names;
    for (auto& [file, exported] : database->audio()) names.push_back(file.name + ":" + std::to_string(file.frames));
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DiagnosticLogWriterTest, AudioIndexAndRemoveReachTheDatabase) {
    auto writer = makeWriter(kApplication);
    writer->index(part("a.caf"));
    writer->index(part("b.caf"));
    writer->removeAudio("a.caf");
    // No clock moves here: audio operations do not wait for the timed flush. They run in the order
    // of the calls, so the remove finds a.caf already indexed.
    run();
    EXPECT_EQ(access(*writer, audioNames), std::vector<std::string>{"b.caf:480"});
}

TEST_F(DiagnosticLogWriterTest, AudioOperationsDuringThePauseAreHeldAndRetriedInOrder) {
    auto writer = makeWriter(kApplication);
    writer->index(part("kept.caf"));
    run();
    {
        Inspector other(databaseFile);
        other.exec("BEGIN IMMEDIATE"); // another writer holds the lock: the next store fails
        writer->submit(makeEnvelope(1), true);
        advanceFlush(Duration::milliseconds(100)); // the pause begins
        other.exec("ROLLBACK");
    }
    // Order matters for these four: if the remove ran before the index of new.caf, that part would
    // survive. The second index of kept.caf must replace its 480 frames with 960.
    writer->index(part("new.caf"));
    writer->index(part("kept.caf", 960));
    writer->removeAudio("new.caf");
    writer->index(part("later.caf"));
    run();
    EXPECT_EQ(access(*writer, audioNames), std::vector<std::string>{"kept.caf:480"}); // held, not dropped

    // No submit or further index follows: the held operations are retried by the end of the pause
    // alone.
    retryClock.advance(Duration::seconds(5));
    run();
    EXPECT_EQ(access(*writer, audioNames), (std::vector<std::string>{"kept.caf:960", "later.caf:480"}));
}

TEST_F(DiagnosticLogWriterTest, HeldRemoveFollowedByAnIndexOfTheSamePartStillClearsItsExportedMark) {
    auto writer = makeWriter(kApplication);
    writer->index(part("again.caf"));
    run();
    access(*writer, [](DiagnosticDatabase* database) {
        database->markExported("again.caf");
        return true;
    });
    {
        Inspector other(databaseFile);
        other.exec("BEGIN IMMEDIATE"); // another writer holds the lock: the next store fails
        writer->submit(makeEnvelope(1), true);
        advanceFlush(Duration::milliseconds(100)); // the pause begins
        other.exec("ROLLBACK");
    }
    // The index does not make this remove redundant. Skipping it would update the frames but leave
    // the exported mark on a part that is new.
    writer->removeAudio("again.caf");
    writer->index(part("again.caf", 960));
    retryClock.advance(Duration::seconds(5));
    run();
    const auto parts = access(*writer, [](DiagnosticDatabase* database) { return database->audio(); });
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].first.frames, 960u);
    EXPECT_FALSE(parts[0].second); // the part was removed in between: its old mark went with it
}

TEST_F(DiagnosticLogWriterTest, HeldAudioOperationsAreGivenUpAfterRepeatedFailures) {
    auto writer = makeWriter(kApplication);
    std::filesystem::create_directories(databaseFile); // never opens
    writer->index(part("a.caf"));
    run();
    // The first attempt was made before the loop, so there is one more failure than there are
    // retries. Each turn ends one pause and makes one retry, and the last of them gives up.
    for (int attempt = 0; attempt < DiagnosticLogWriter::kAudioRetryLimit; ++attempt) {
        retryClock.advance(Duration::seconds(5));
        run();
    }
    EXPECT_EQ(countOccurrences(logText(), "diagnostic audio index given up count=1"), 1);
    // Long after the last pause nothing may be tried again; another attempt would add an error
    // line to the count below.
    retryClock.advance(Duration::seconds(60));
    run();
    EXPECT_EQ(countOccurrences(logText(), "保存本地诊断失败"), DiagnosticLogWriter::kAudioRetryLimit + 1);
}

} // namespace
} // namespace jorvale
