// The trace sink as each kind of program sees it, with real processes: standard error, the unified log, the
// database as the sqlite3 shell reads it, and the database after the writer is killed mid-write.
#include "Shared/Diagnostics/DiagnosticDatabase.h"

#include "DiagnosticTestSupport.h"
#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace jorvale {
namespace {

using testing::Inspector;
using testing::TemporaryFolder;

// The status is the raw value from waitpid and not an exit code: 0 means a normal exit with code
// 0, while a signal or any other code gives something else. The -1 stays if waitpid fills in
// nothing.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A final newline does not add an empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> result;
    for (auto& line : lines(text)) {
        if (line.find(needle) != std::string::npos) result.push_back(line);
    }
    return result;
}

// One isolated home per test: Application Support, settings, runtime folder and log file of its own.
class DiagnosticProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These have to exist before the first probe starts. Mode 0700 matters most for the
        // runtime folder, which the XDG rules want closed to other users.
        for (const auto& folder : {home(), dataHome(), configHome(), runtime()}) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0700);
        }
    }

    std::filesystem::path home() const { return temporary / "home"; }
    std::filesystem::path dataHome() const { return temporary / "data"; }
    std::filesystem::path configHome() const { return temporary / "config"; }
    std::filesystem::path runtime() const { return temporary / "runtime"; }
    std::filesystem::path logFile() const { return temporary / "unified.log"; }
    // Has to match the path the application builds from XDG_DATA_HOME. If the two drifted apart,
    // the tests that expect no database would pass without checking anything.
    std::filesystem::path diagnosticsFolder() const { return dataHome() / "Jorvale" / "LocalDiagnostics"; }
    std::filesystem::path databaseFile() const { return diagnosticsFolder() / DiagnosticDatabase::kFileName; }

    // Call it before the probe starts. The stream is a temporary and closes at the end of its
    // statement, so the settings are complete on disk when this returns.
    void enableLogModeInDefaults() {
        std::filesystem::create_directories(configHome() / "jorvale");
        std::ofstream(configHome() / "jorvale" / "jorvale.json") << R"({"diagnosticRecordingEnabled": true})";
    }

    // Keeps the variables of the test process and replaces the five that point to folders and the
    // log. A map has one value for each name, so the child cannot see an inherited HOME beside the
    // new one.
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> values;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            const auto equals = text.find('=');
            // Splits at the first equals sign only: "A=b=c" gives the name A and the value "b=c".
            // An entry without one is left out.
            if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
        }
        values["HOME"] = home();
        values["XDG_DATA_HOME"] = dataHome();
        values["XDG_CONFIG_HOME"] = configHome();
        values["XDG_RUNTIME_DIR"] = runtime();
        values["JORVALE_LOG_FILE"] = logFile();
        std::vector<std::string> result;
        for (auto& [key, value] : values) result.push_back(key + "=" + value);
        return result;
    }

    // Starts the probe with its standard output and error going to files (or stdout to `outPipe`).
    pid_t start(const char* program, std::vector<std::string> arguments, int outPipe = -1) {
        // The program's own name is argv[0]. It goes in before the pointers are taken: argv and
        // envp point into these strings, so neither list may change until posix_spawn has
        // returned.
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        auto env = environment();
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto out = (temporary / "stdout.txt").string();
        const auto err = (temporary / "stderr.txt").string();
        if (outPipe >= 0) {
            posix_spawn_file_actions_adddup2(&actions, outPipe, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // Truncated on each start, so the output of one run has to be read before the next begins.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // Takes the program as a path, without a search through PATH, and returns the error number
        // itself where other calls set errno.
        const int result = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) throw std::runtime_error("cannot start the probe");
        return pid;
    }

    // Reads the files only after the probe has ended, when they are complete. A probe that fails
    // is not an error here: the caller has to check the status.
    Outcome runProbe(const char* program, std::vector<std::string> arguments) {
        const pid_t pid = start(program, std::move(arguments));
        Outcome outcome;
        ::waitpid(pid, &outcome.status, 0);
        outcome.out = testing::readFile(temporary / "stdout.txt");
        outcome.err = testing::readFile(temporary / "stderr.txt");
        return outcome;
    }

    // Uses the separate sqlite3 program to see the file as an outside reader does. The SQL stands
    // between single quotes on the command line, so it must not contain any; the queries put JSON
    // paths in double quotes, and the shell leaves their dollar sign alone. If the program cannot
    // be started the result is empty.
    std::string shell(const std::string& sql) {
        const std::string command = std::string(JORVALE_SQLITE3_SHELL) + " '" + databaseFile().string() + "' '" + sql + "'";
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
            ::pclose(pipe);
        }
        return output;
    }

    TemporaryFolder temporary;
};

TEST_F(DiagnosticProcessTest, StandardErrorAndUnifiedLogFollowTheSwitchesOfEachKindOfProgram) {
    // Each case plays the same four records, two of them failures. The numbers say how many reach
    // standard error and how many the log.
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> switches;
        std::size_t stderrLines;
        std::size_t logLines;
    };
    const std::vector<Case> cases = {
        {"tool", JORVALE_TRACE_PROBE, {}, 0, 4},
        {"tool with stderr", JORVALE_TRACE_PROBE, {"--state-trace-stderr"}, 4, 4},
        {"quiet tool", JORVALE_TRACE_PROBE, {"--quiet-state-trace"}, 0, 0},
        {"quiet tool with stderr", JORVALE_TRACE_PROBE, {"--quiet-state-trace", "--state-trace-stderr"}, 0, 0},
        {"application", JORVALE_TRACE_PROBE_APP, {}, 0, 0},
        {"application with stderr", JORVALE_TRACE_PROBE_APP, {"--state-trace-stderr"}, 4, 4},
        {"quiet means nothing to the application", JORVALE_TRACE_PROBE_APP, {"--quiet-state-trace", "--state-trace-stderr"}, 4, 4},
    };
    for (const auto& c : cases) {
        // The cases share one log file, so the lines of the previous probe have to go before the
        // next one starts.
        std::filesystem::remove(logFile());
        auto arguments = c.switches;
        arguments.insert(arguments.end(), {"--scenario", "records"});
        const auto outcome = runProbe(c.program, arguments);
        ASSERT_EQ(outcome.status, 0) << c.what << "\n" << outcome.err;

        const auto stderrLines = linesWith(outcome.err, "[TevraState] ");
        EXPECT_EQ(stderrLines.size(), c.stderrLines) << c.what << "\n" << outcome.err;
        std::vector<std::string> events;
        for (const auto& line : stderrLines) {
            ASSERT_EQ(line.rfind("[TevraState] ", 0), 0u) << line;
            // The prefix is 13 characters long, with its space. The rest of the line has to decode
            // as a complete envelope.
            const auto envelope = StateTraceEnvelope::decode(line.substr(13));
            events.push_back(envelope.record.event);
            EXPECT_FALSE(envelope.record.fields.count("previousRepeats")) << c.what; // verbose runs fold nothing
        }
        if (c.stderrLines == 4) {
            EXPECT_EQ(events, (std::vector<std::string>{"probe.changed", "probe.ignored", "probe.failed", "probe.failed"}));
        }
        const auto logText = testing::readFile(logFile());
        EXPECT_EQ(linesWith(logText, "StateMachine: [TevraState] ").size(), c.logLines) << c.what;
        EXPECT_EQ(linesWith(logText, " error ").size(), c.logLines / 2) << c.what; // the two failures
        EXPECT_FALSE(std::filesystem::exists(databaseFile())) << c.what; // log mode is off in all of them
    }
}

TEST_F(DiagnosticProcessTest, ApplicationInLogModeStoresFilteredTracesInAWalDatabaseTheShellCanRead) {
    enableLogModeInDefaults();
    const auto outcome = runProbe(JORVALE_TRACE_PROBE_APP, {"--scenario", "records"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(linesWith(outcome.err, "[TevraState] ").empty());
    EXPECT_TRUE(linesWith(testing::readFile(logFile()), "[TevraState] ").empty()); // database only

    ASSERT_TRUE(std::filesystem::exists(databaseFile()));
    // The WAL mode is recorded in the database file, so a shell opened later reports what the
    // writer chose.
    EXPECT_EQ(shell("PRAGMA journal_mode;"), "wal\n");
    const auto schema = shell(".schema");
    // SQLite keeps the text of a CREATE statement with its line breaks and spaces. Reformatting
    // that SQL therefore fails here even if the columns stay the same.
    EXPECT_NE(schema.find("CREATE TABLE log (\n    id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, "
                          "payload BLOB NOT NULL\n);"),
              std::string::npos)
        << schema;
    EXPECT_NE(schema.find("CREATE INDEX log_segment ON log(segment);"), std::string::npos) << schema;
    EXPECT_NE(schema.find("CREATE TABLE audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL);"), std::string::npos);
    EXPECT_NE(schema.find("CREATE TABLE exported (id TEXT PRIMARY KEY);"), std::string::npos);
    // The payload column holds a BLOB, so the cast hands json_extract text.
    EXPECT_EQ(shell("SELECT json_extract(CAST(payload AS TEXT), \"$.record.event\") FROM log ORDER BY id;"),
              "probe.changed\nprobe.failed\n"); // ignored dropped, the repeated failure folded

    struct stat info {};
    ASSERT_EQ(::stat(diagnosticsFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(databaseFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(DiagnosticProcessTest, ToolKeepsLogModeOffWhateverTheDefaultsHold) {
    enableLogModeInDefaults();
    const auto outcome = runProbe(JORVALE_TRACE_PROBE, {"--scenario", "records"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The four lines prove that the probe did its work, so the absent database is not just the
    // result of a run that traced nothing.
    EXPECT_EQ(linesWith(testing::readFile(logFile()), "StateMachine: [TevraState] ").size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(databaseFile()));
}

TEST_F(DiagnosticProcessTest, SwitchingLogModeOnRecordsItAndStoresWhatFollows) {
    // No settings are written here, so log mode is off at the start and the scenario turns it on.
    // The switch itself makes the first row, ahead of the record that follows it.
    const auto outcome = runProbe(JORVALE_TRACE_PROBE_APP, {"--scenario", "logmode"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(std::filesystem::exists(databaseFile()));
    EXPECT_EQ(shell("SELECT json_extract(CAST(payload AS TEXT), \"$.record.machine\") || \" \" || "
                    "json_extract(CAST(payload AS TEXT), \"$.record.event\") FROM log ORDER BY id;"),
              "diagnostics localLog.enabled\nprobe.machine probe.changed\n");
}

TEST_F(DiagnosticProcessTest, ApplicationTransitionsSkipUnchangedAcceptedStepsButKeepFailures) {
    enableLogModeInDefaults();
    const auto outcome = runProbe(JORVALE_TRACE_PROBE_APP, {"--scenario", "transitions"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The query returns every row, so a step that was accepted without changing the state would
    // show up as a third line.
    EXPECT_EQ(shell("SELECT json_extract(CAST(payload AS TEXT), \"$.record.event\") || \" \" || "
                    "json_extract(CAST(payload AS TEXT), \"$.record.outcome\") FROM log ORDER BY id;"),
              "refuse failed\nstart transition\n");
}

TEST_F(DiagnosticProcessTest, IsolatedRecordingUsesAFreshFolderPerLaunchInTheTemporaryFolder) {
    enableLogModeInDefaults();
    // Both launches get the same runtime folder, so a fixed folder name would leave one folder
    // instead of the two expected below.
    for (int launch = 0; launch < 2; ++launch) {
        const auto outcome = runProbe(JORVALE_TRACE_PROBE_APP, {"--audio-perf-isolated-recording", "--scenario", "records"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(runtime() / "jorvale")) {
        if (entry.path().filename().string().rfind("JorvaleRecording-", 0) == 0) folders.push_back(entry.path());
    }
    ASSERT_EQ(folders.size(), 2u);
    for (const auto& folder : folders) EXPECT_TRUE(std::filesystem::exists(folder / DiagnosticDatabase::kFileName));
    // Log mode is on in the settings, yet the usual database is not created: the isolated folder
    // replaces it and is not a second copy.
    EXPECT_FALSE(std::filesystem::exists(databaseFile()));
    // The log is not removed between the launches, so it holds one line from each.
    EXPECT_EQ(linesWith(testing::readFile(logFile()), "com.jorvale.mac RecordingBenchmark: diagnosticsDirectory=").size(), 2u);
}

TEST_F(DiagnosticProcessTest, DatabaseKilledMidWriteOpensAgainWithEveryCommittedRecord) {
    enableLogModeInDefaults();
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The test's copy of the write end is closed right after the start. While it stayed open, read
    // would never report the end of the pipe, and a probe that died early would hang the test.
    const pid_t pid = start(JORVALE_TRACE_PROBE_APP, {"--scenario", "stream"}, pipeEnds[1]);
    ::close(pipeEnds[1]);

    // Read commit reports until enough batches are in, then kill while the next ones are being written.
    std::uint64_t committed = 0;
    // A read can stop in the middle of a line, so the unfinished part waits here. If "committed
    // 12" arrives first and "00" with the newline later, the result has to be 1200 and not 12.
    std::string pending;
    char buffer[256];
    while (committed < 2'000) {
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        // Either the probe has ended or the read failed. The total then stays below 2,000, and the
        // assertion after the loop prints the probe's standard error.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Each report is a running total, so the newest replaces the one before and nothing is
            // added up.
            if (line.rfind("committed ", 0) == 0) committed = std::stoull(line.substr(10));
        }
    }
    ::kill(pid, SIGKILL);
    // Killing, waiting and closing come before the assertions, since a failed ASSERT leaves the
    // test at once and would otherwise leave the probe running. SIGKILL cannot be caught, so the
    // probe gets no chance to close its database.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeEnds[0]);
    ASSERT_GE(committed, 2'000u) << testing::readFile(temporary / "stderr.txt");
    // Proves that the signal ended the probe, so it had not already finished and closed the file
    // normally.
    ASSERT_TRUE(WIFSIGNALED(status));

    {
        Inspector inspect(databaseFile());
        EXPECT_EQ(inspect.texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        // The probe may have committed more than it had reported when it was killed, so rows above
        // the last reported number are ignored. Counting distinct numbers means a duplicate cannot
        // hide a gap: with 2,000 reported, the result is 2,000 only if each number from 1 to 2,000
        // is there.
        const std::string count =
            "SELECT count(DISTINCT CAST(json_extract(CAST(payload AS TEXT), '$.record.fields.n') AS INTEGER)) FROM log "
            "WHERE CAST(json_extract(CAST(payload AS TEXT), '$.record.fields.n') AS INTEGER) BETWEEN 1 AND " +
            std::to_string(committed);
        EXPECT_EQ(inspect.integer(count.c_str()), static_cast<std::int64_t>(committed));
    }
    // The inspector's scope has ended, so its connection is closed before the application's own
    // class opens the file.
    DiagnosticDatabase reopened(diagnosticsFolder(), 25'165'824);
    EXPECT_GT(reopened.bytes(), 0);
    reopened.append({{1.0, "{}"}}); // and it takes new rows
}

} // namespace
} // namespace jorvale
