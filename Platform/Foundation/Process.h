#pragma once
// Child processes: posix_spawn of an absolute path with an explicit environment and optional pipes.
//
// 1. The executable must be an absolute path (no PATH search); arguments and environment are passed
//    exactly as given, nothing is inherited unless the caller copies it (currentEnvironment()).
// 2. The child gets descriptors 0, 1 and 2 only: our pipe ends are close-on-exec and every other
//    descriptor is closed in the child. Standard streams that are not piped are connected to /dev/null,
//    unless inheritance is asked for.
// 3. SIGPIPE is ignored in this process from the first spawn on, so writing to a child that died gives
//    EPIPE instead of killing us.
// 4. The child is reaped by its pid only (never waitpid(-1)): wait(), tryWait() or asyncWait(). Dropping
//    a Process neither kills nor reaps it; a child that was never waited for stays a zombie until this
//    process ends, so owners wait.
// 5. A Process is owned by one thread or strand at a time; it is movable, not copyable.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

namespace jorvale::platform {

class ProcessError : public std::runtime_error {
public:
    ProcessError(const std::string& what, std::error_code code);
    const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

struct ProcessExit {
    bool exited = false; // true: code holds the exit status; false: signal holds the terminating signal
    int code = 0;
    int signal = 0;

    bool succeeded() const { return exited && code == 0; }
    bool operator==(const ProcessExit&) const = default;
};

enum class ProcessStream {
    null,    // /dev/null
    pipe,    // a pipe whose other end this process holds
    inherit, // this process's own stream
};

struct ProcessOptions {
    std::filesystem::path executable;
    std::vector<std::string> arguments;   // argv[1...]; argv[0] is the executable's file name
    std::vector<std::string> environment; // "NAME=value" entries, exactly these
    ProcessStream standardInput = ProcessStream::null;
    ProcessStream standardOutput = ProcessStream::null;
    ProcessStream standardError = ProcessStream::inherit;
};

class Process {
public:
    // Throws ProcessError when the path is not absolute or the spawn fails (also when the executable
    // does not exist or cannot run).
    static Process spawn(const ProcessOptions& options);

    // This process's environment as "NAME=value" entries, to extend for a child.
    static std::vector<std::string> currentEnvironment();

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const noexcept { return pid_; }

    // Our ends of the pipes (-1 when the stream is not piped or was closed / released).
    int standardInput() const noexcept { return stdin_; }
    int standardOutput() const noexcept { return stdout_; }
    int standardError() const noexcept { return stderr_; }

    // Hands the descriptor to the caller (e.g. for an asio stream_descriptor); the Process forgets it.
    int releaseStandardInput() noexcept;
    int releaseStandardOutput() noexcept;
    int releaseStandardError() noexcept;
    void closeStandardInput() noexcept;

    // Sends a signal; false when the child is already reaped or the signal could not be sent.
    bool sendSignal(int signal) noexcept;

    // The exit once reaped; blocking and non-blocking forms. After the first success both return the
    // same value again.
    ProcessExit wait();
    std::optional<ProcessExit> tryWait();
    // Waits on the awaiting coroutine's executor without blocking it (a pidfd where the kernel has one,
    // otherwise short polls). Throws CancellationError when the awaiting coroutine is cancelled; the child
    // is left running and can be waited for again.
    asio::awaitable<ProcessExit> asyncWait();

    std::optional<ProcessExit> exitStatus() const noexcept { return exit_; }

private:
    Process() = default;
    void closeAll() noexcept;

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::optional<ProcessExit> exit_;
};

} // namespace jorvale::platform
