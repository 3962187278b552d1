/*
 * Starts real child processes and checks their pipes, arguments, environment, exit status, signals
 * and asynchronous waiting. Most children are small shell scripts built by shell(), while
 * readAll() and writeAll() move text through the pipe descriptors. A child is reaped by a wait at
 * the end of its test, so scripts that block need their input closed or a signal first.
 */
#include "Platform/Foundation/Process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Platform/Foundation/Task.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using jorvale::testing::drain;
using jorvale::testing::runUntil;

// Returns when every write end of the pipe is closed, which normally means that the child has
// ended. An interrupted read is retried; any other error ends the loop as well and gives the text
// so far.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A write may take only part of the text, so the rest is offered again. A failed assertion leaves
// only this helper, and the calling test goes on.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        ASSERT_GT(n, 0);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

ProcessOptions shell(std::string script) {
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", std::move(script)};
    // The child gets only this PATH, so scripts can't depend on the environment of the test run.
    options.environment = {"PATH=/usr/bin:/bin"};
    return options;
}

TEST(ProcessTest, TalksThroughPipesAndReportsTheExitCode) {
    auto options = shell("read line; echo \"got:$line\"; echo oops >&2; exit 3");
    options.standardInput = ProcessStream::pipe;
    options.standardOutput = ProcessStream::pipe;
    options.standardError = ProcessStream::pipe;
    Process process = Process::spawn(options);
    EXPECT_GT(process.pid(), 0);
    writeAll(process.standardInput(), "hello\n");
    process.closeStandardInput();
    // Reading one pipe to its end before the other works because the output is tiny. A child that
    // filled the error pipe would block while this call still waited for standard output to close.
    EXPECT_EQ(readAll(process.standardOutput()), "got:hello\n");
    EXPECT_EQ(readAll(process.standardError()), "oops\n");
    ProcessExit exit = process.wait();
    // The fields are whether the child exited by itself, its exit code, and the signal that ended
    // it.
    EXPECT_EQ(exit, (ProcessExit{true, 3, 0}));
    EXPECT_FALSE(exit.succeeded());
    // The system hands out an exit status once, so later calls must answer from the stored one.
    EXPECT_EQ(process.wait(), exit);
    EXPECT_EQ(process.tryWait(), exit);
}

TEST(ProcessTest, PassesExactlyTheGivenArgumentsAndEnvironment) {
    ProcessOptions options;
    options.executable = "/usr/bin/env";
    options.environment = {"JORVALE_A=1", "JORVALE_B=two words"};
    options.standardOutput = ProcessStream::pipe;
    Process process = Process::spawn(options);
    // env without arguments prints its environment; just these two lines show that nothing was
    // inherited.
    EXPECT_EQ(readAll(process.standardOutput()), "JORVALE_A=1\nJORVALE_B=two words\n");
    EXPECT_TRUE(process.wait().succeeded());

    auto quoting = shell("printf '%s|' \"$@\"");
    // With sh -c, the first argument after the script becomes $0 and "$@" starts at the next one.
    // Without this filler, "a b" would be missing from the output.
    quoting.arguments.push_back("argv0");
    quoting.arguments.insert(quoting.arguments.end(), {"a b", "'c'", "$HOME", ""});
    quoting.standardOutput = ProcessStream::pipe;
    Process second = Process::spawn(quoting);
    // printf repeats its format for each argument, so four arguments give four bars, and the empty
    // last one shows as two bars in a row. $HOME stays literal because no shell expands it.
    EXPECT_EQ(readAll(second.standardOutput()), "a b|'c'|$HOME||");
    second.wait();
}

TEST(ProcessTest, RefusesRelativeOrMissingExecutables) {
    ProcessOptions relative;
    relative.executable = "sh";
    // A bare name is refused and not looked up in PATH.
    EXPECT_THROW(Process::spawn(relative), ProcessError);
    ProcessOptions missing;
    missing.executable = "/nonexistent/jorvale-tool";
    try {
        Process::spawn(missing);
        FAIL() << "expected ProcessError";
    } catch (const ProcessError& e) {
        // A program that can't be started is reported by spawn itself with the system's error
        // code, not as an exit status of the child.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(ProcessTest, OurPipeEndsDoNotLeakIntoOtherChildren) {
    auto holder = shell("cat >/dev/null");
    holder.standardInput = ProcessStream::pipe;
    holder.standardOutput = ProcessStream::pipe;
    // From here on this process holds the write end of one pipe and the read end of another. If
    // the next child inherited them, they would show up in its list of descriptors.
    Process first = Process::spawn(holder);

    ProcessOptions lister;
    lister.executable = "/bin/ls";
    lister.arguments = {"/proc/self/fd"};
    lister.standardOutput = ProcessStream::pipe;
    lister.standardError = ProcessStream::null;
    Process second = Process::spawn(lister);
    // 0, 1, 2 and the folder ls itself reads.
    EXPECT_EQ(readAll(second.standardOutput()), "0\n1\n2\n3\n");
    second.wait();
    // cat reads until its input ends, so wait() would block forever if this end stayed open.
    first.closeStandardInput();
    EXPECT_TRUE(first.wait().succeeded());
}

TEST(ProcessTest, ReportsDeathBySignalAndSurvivesWritingToADeadChild) {
    // exec replaces the shell, so the signal hits the sleep itself and leaves no orphan behind.
    auto options = shell("exec sleep 60");
    options.standardInput = ProcessStream::pipe;
    Process process = Process::spawn(options);
    EXPECT_FALSE(process.tryWait().has_value());
    EXPECT_TRUE(process.sendSignal(SIGKILL));
    ProcessExit exit = process.wait();
    EXPECT_EQ(exit, (ProcessExit{false, 0, SIGKILL}));
    // The system may reuse the pid of a reaped child, so signals are refused from here on.
    EXPECT_FALSE(process.sendSignal(SIGTERM));
    // SIGPIPE is ignored: the write fails with EPIPE instead of ending this test binary.
    ssize_t n = ::write(process.standardInput(), "x", 1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessTest, AsyncWaitResumesWhenTheChildEndsAndStopsOnCancel) {
    asio::io_context io;
    Process quick = Process::spawn(shell("exit 5"));
    std::optional<ProcessExit> exit;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { exit = co_await quick.asyncWait(); }, asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return exit.has_value(); }));
    EXPECT_EQ(exit, (ProcessExit{true, 5, 0}));

    Process slow = Process::spawn(shell("exec sleep 60"));
    std::string outcome;
    auto task = Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await slow.asyncWait();
            outcome = "ended";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    // Lets the task reach asyncWait() before the cancel, so that a wait already in progress is
    // what gets cancelled.
    drain(io);
    task.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return !outcome.empty(); }));
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_FALSE(slow.tryWait().has_value()); // still running, still ours to reap
    slow.sendSignal(SIGKILL);
    EXPECT_EQ(slow.wait().signal, SIGKILL);
}

} // namespace
} // namespace jorvale::platform
