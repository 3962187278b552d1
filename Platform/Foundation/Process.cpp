/*
 * Starts a child with posix_spawn, holds this process's ends of its pipes and collects its exit
 * status. spawn() makes the pipes, describes the child's descriptors and signal state, and moves
 * the kept ends into a Process. wait(), tryWait() and asyncWait() share exit_: the first to reap
 * the child stores the result there and later calls return it without another waitpid. Once exit_
 * is set the pid may belong to another process, so sendSignal() refuses to use it.
 */
#include "Platform/Foundation/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

extern char** environ;

namespace jorvale::platform {

namespace {

std::error_code errnoCode(int error) { return std::error_code(error, std::generic_category()); }

// Runs its body once per process, however many threads spawn at the same time.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Owns both ends until takeFD() moves one out. Whatever is left is closed on scope exit, so a
// throw in spawn() leaks no descriptor.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// O_CLOEXEC is set as the pipe is created; a separate fcntl would leave a moment in which another
// thread's spawn could pass the ends on.
void makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError("Cannot create a pipe", errnoCode(errno));
    pipe.read = fds[0];
    pipe.write = fds[1];
}

int takeFD(int& fd) {
    int value = fd;
    fd = -1;
    return value;
}

// Splits a waitpid status: a child that calls exit(3) gives exited = true, code = 3; one killed by
// SIGKILL gives exited = false, signal = 9.
ProcessExit exitFrom(int status) {
    ProcessExit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

    // Connects child descriptor `target` as asked; `pipeEnd` is the child's end of a pipe.
    void connect(ProcessStream stream, int target, int pipeEnd, int openFlags) {
        switch (stream) {
        case ProcessStream::null:
            ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", openFlags, 0);
            break;
        case ProcessStream::pipe:
            // dup2 clears close-on-exec on the copy; the original stays close-on-exec.
            ::posix_spawn_file_actions_adddup2(&actions_, pipeEnd, target);
            break;
        // No action is added, so the child keeps the descriptor it gets from this process.
        case ProcessStream::inherit:
            break;
        }
    }

private:
    posix_spawn_file_actions_t actions_;
};

} // namespace

ProcessError::ProcessError(const std::string& what, std::error_code code)
    : std::runtime_error(what + ": " + code.message()), code_(code) {}

std::vector<std::string> Process::currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

Process Process::spawn(const ProcessOptions& options) {
    ignoreSigpipe();
    if (!options.executable.is_absolute()) {
        throw ProcessError("Refusing to run \"" + options.executable.string() + "\" without an absolute path",
                           errnoCode(EINVAL));
    }

    // Streams that are not piped keep -1 at both ends, which connect() does not read and the
    // Process later reports as "no pipe".
    Pipe in, out, err;
    if (options.standardInput == ProcessStream::pipe) makePipe(in);
    if (options.standardOutput == ProcessStream::pipe) makePipe(out);
    if (options.standardError == ProcessStream::pipe) makePipe(err);

    SpawnActions actions;
    // The child performs these actions in the order they are added. The dup2 calls have to come
    // before the closing of descriptors from 3 up, which would otherwise take the pipe ends away
    // first.
    actions.connect(options.standardInput, STDIN_FILENO, in.read, O_RDONLY);
    actions.connect(options.standardOutput, STDOUT_FILENO, out.write, O_WRONLY);
    actions.connect(options.standardError, STDERR_FILENO, err.write, O_WRONLY);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Descriptors that others opened without close-on-exec (inherited from our own parent, libraries)
    // stay out of the child too.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // The child starts with default signal handling (SIGPIPE in particular) and an empty mask.
    sigset_t defaults, empty;
    // An ignored signal stays ignored across exec, so without this set the child would inherit the
    // SIG_IGN from ignoreSigpipe().
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // posix_spawn takes arrays of non-const char* ended by a null pointer. They point into the
    // local string copies, which must stay unchanged until the call returns. For /usr/bin/env,
    // argv[0] is "env".
    std::string executable = options.executable.string();
    std::vector<char*> argv;
    std::string argv0 = options.executable.filename().string();
    argv.push_back(argv0.data());
    std::vector<std::string> arguments = options.arguments;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int result = ::posix_spawn(&pid, executable.c_str(), actions.get(), &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno, so result is what gets
    // reported.
    if (result != 0) throw ProcessError("Cannot run " + executable, errnoCode(result));

    Process process;
    process.pid_ = pid;
    // Only this process's ends move out. The child's ends close with the Pipe objects on return;
    // if a write end of its output stayed open here, reading that output would never reach end of
    // file.
    process.stdin_ = takeFD(in.write);
    process.stdout_ = takeFD(out.read);
    process.stderr_ = takeFD(err.read);
    return process;
}

// Moving an optional leaves the source engaged, hence the exchange with nullopt: the source ends
// with no pid, no descriptors and no exit.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)), stderr_(std::exchange(other.stderr_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Closed before being overwritten, or the descriptors held so far would leak.
        closeAll();
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

// Closes the pipes, then makes one attempt to reap that does not block. A child still running is
// left running.
Process::~Process() {
    closeAll();
    if (pid_ > 0 && !exit_) {
        // A destructor must not throw: a child already reaped elsewhere only ends the attempt.
        try {
            tryWait();
        } catch (const ProcessError&) {
        }
    }
}

void Process::closeAll() noexcept {
    for (int* fd : {&stdin_, &stdout_, &stderr_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

int Process::releaseStandardInput() noexcept { return takeFD(stdin_); }
int Process::releaseStandardOutput() noexcept { return takeFD(stdout_); }
int Process::releaseStandardError() noexcept { return takeFD(stderr_); }

void Process::closeStandardInput() noexcept {
    if (stdin_ >= 0) ::close(takeFD(stdin_));
}

// Until the child is reaped its pid stays reserved, even if it has already ended, so the signal
// cannot hit an unrelated process.
bool Process::sendSignal(int signal) noexcept {
    if (pid_ <= 0 || exit_) return false;
    return ::kill(pid_, signal) == 0;
}

ProcessExit Process::wait() {
    if (exit_) return *exit_;
    if (pid_ <= 0) throw ProcessError("No child to wait for", errnoCode(ECHILD));
    int status = 0;
    for (;;) {
        pid_t result = ::waitpid(pid_, &status, 0);
        if (result == pid_) break;
        // A signal handler can interrupt the blocking call; the child is still there, so the wait
        // starts again.
        if (result < 0 && errno == EINTR) continue;
        throw ProcessError("Cannot wait for process " + std::to_string(pid_), errnoCode(errno));
    }
    exit_ = exitFrom(status);
    return *exit_;
}

// An empty result means that the child is still running or that this object has no child; errors
// throw.
std::optional<ProcessExit> Process::tryWait() {
    if (exit_) return exit_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) {
        exit_ = exitFrom(status);
        return exit_;
    }
    if (result < 0) throw ProcessError("Cannot wait for process " + std::to_string(pid_), errnoCode(errno));
    return std::nullopt;
}

// Readiness or a timer only tells when to look; tryWait() does the reaping and stores the exit. A
// child that has already ended is returned without suspending.
asio::awaitable<ProcessExit> Process::asyncWait() {
    if (auto done = tryWait()) co_return *done;
    auto executor = co_await asio::this_coro::executor;
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when its process ends. If the kernel refuses the call, the result
    // is negative and the timer loop below takes over.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        // The descriptor object owns pidfd from here and closes it on each way out, cancellation
        // included.
        asio::posix::stream_descriptor descriptor(executor, pidfd);
        for (;;) {
            try {
                co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
            } catch (const std::system_error& e) {
                if (isCancellationCode(e.code())) throw CancellationError();
                throw;
            }
            if (auto done = tryWait()) co_return *done;
        }
    }
#endif
    asio::steady_timer timer(executor);
    for (;;) {
        // A timer expires once, so each round sets it anew. The exit is noticed about 10 ms late
        // at worst, plus scheduling delay.
        timer.expires_after(std::chrono::milliseconds(10));
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const std::system_error& e) {
            if (isCancellationCode(e.code())) throw CancellationError();
            throw;
        }
        if (auto done = tryWait()) co_return *done;
    }
}

} // namespace jorvale::platform
