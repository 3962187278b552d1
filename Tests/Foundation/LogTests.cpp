/*
 * Checks the log file named by JORVALE_LOG_FILE: the layout of a line, the escaping of line
 * breaks, the file's permissions, and that lines stay whole when several threads write. Each test
 * sets or clears the variable for its own scope, logs, and then reads the file back as lines.
 */
#include "Platform/Foundation/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using jorvale::testing::ScopedEnvironment;
using jorvale::testing::TemporaryFolder;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(LogTest, AppendsOneLinePerMessageToTheLogFile) {
    TemporaryFolder folder;
    auto path = folder / "log.txt";
    ScopedEnvironment file("JORVALE_LOG_FILE", path.string());
    Log log("com.jorvale.mac", "TevraState");
    log.info("first");
    // log() has no level in its name; it writes at the notice level, as the table below expects.
    log.log("second");
    log.error("multi\nline\r\nmessage");

    auto lines = linesOf(FileIO::read(path));
    ASSERT_EQ(lines.size(), 3u);
    const char* levels[] = {"info", "notice", "error"};
    // Line breaks inside a message come out as the two-character escapes \n and \r. Written raw,
    // the third message would spread over several lines and the count of 3 would fail.
    const char* messages[] = {"first", "second", "multi\\nline\\r\\nmessage"};
    const std::string pidText = "[" + std::to_string(::getpid()) + "]";
    for (std::size_t i = 0; i < 3; ++i) {
        // <time> <program>[<pid>] <level> <subsystem> <category>: <message>
        std::istringstream fields(lines[i]);
        std::string time, program, level, subsystem, category;
        fields >> time >> program >> level >> subsystem >> category;
        // The first colon followed by a space ends the category. The colons inside the time have
        // no space after them, so they don't match.
        std::string message = lines[i].substr(lines[i].find(": ") + 2);
        // 24 characters fit a UTC time with milliseconds, such as 2030-01-02T03:04:05.678Z: 10 for
        // the date, the T, 12 for the time and the Z.
        EXPECT_EQ(time.size(), 24u) << lines[i];
        EXPECT_EQ(time[10], 'T');
        EXPECT_EQ(time.back(), 'Z');
        EXPECT_TRUE(program.ends_with(pidText)) << program;
        EXPECT_EQ(level, levels[i]);
        EXPECT_EQ(subsystem, "com.jorvale.mac");
        EXPECT_EQ(category, "TevraState:");
        EXPECT_EQ(message, messages[i]);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(LogTest, WritesNothingToAFileWhenNoneIsNamed) {
    TemporaryFolder folder;
    ScopedEnvironment file("JORVALE_LOG_FILE", std::nullopt);
    Log("com.jorvale.test", "quiet").log("only to syslog");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(LogTest, ConcurrentWritersNeverTearLines) {
    TemporaryFolder folder;
    auto path = folder / "log.txt";
    ScopedEnvironment file("JORVALE_LOG_FILE", path.string());
    constexpr int kThreads = 6, kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Every thread has a Log of its own, so whole lines must hold across separate objects
            // that write to one file; a lock inside each object would not be enough.
            Log log("com.jorvale.test", "thread" + std::to_string(t));
            for (int i = 0; i < kMessages; ++i) log.info(std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& thread : threads) thread.join();
    auto lines = linesOf(FileIO::read(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kMessages));
    for (const auto& line : lines) {
        // The body is one repeated letter and holds no separator, so the last match is the one
        // before it.
        auto colon = line.rfind(": ");
        ASSERT_NE(colon, std::string::npos);
        std::string body = line.substr(colon + 2);
        // Stops the test on a wrong length, so body[0] below is never read from an empty body.
        ASSERT_EQ(body.size(), 100u) << line;
        // A letter that differs from the first would mean that the text of two threads was mixed
        // in one line.
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << line;
    }
}

TEST(LogTest, NamesItsLevels) {
    EXPECT_EQ(logLevelName(LogLevel::info), "info");
    EXPECT_EQ(logLevelName(LogLevel::notice), "notice");
    EXPECT_EQ(logLevelName(LogLevel::error), "error");
}

} // namespace
} // namespace jorvale::platform
