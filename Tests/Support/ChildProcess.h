#pragma once
// Programs that a test runs in processes of their own: the audio server, the control tool, players.
//
// 1. spawnProcess(args, stdoutFD): starts args[0] (a path) with the test's environment, standard output
//    sent to `stdoutFD` when one is given; the pid, or nothing when it could not be started.
// 2. spawnTiedProcess(args): starts args[0] (a path) silent (standard streams on /dev/null: its output would
//    hold the test runner's pipes open) and ended with this process whatever way it ends (a display server a
//    crashed test would otherwise leave behind). Descriptors this process holds without close-on-exec stay
//    open in it (a pipe end the program is told to write to).
// 3. waitForExit(pid, limit): the exit status (128 + the signal for a child ended by one), or nothing when
//    the child did not end in time; it is then killed and reaped, so no zombie is left either way.
// 4. AudioServerProcess: the audio server program on a socket of the test's own (`folder`/run/audio.sock,
//    its storage in `folder`/storage). The destructor stops it with SIGTERM and records a test failure when
//    it does not end within 10 s (it is then killed). crash() kills it at once, as a crash would.
// 5. All calls are made from the test's own thread; nothing here is shared between threads.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace jorvale::testing {

inline std::optional<pid_t> spawnProcess(const std::vector<std::string>& args, int stdoutFD = -1) {
    if (args.empty()) return std::nullopt;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFD >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFD, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

inline std::optional<pid_t> spawnTiedProcess(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class AudioServerProcess {
public:
    // `program` is the server's path, `pluginDir` the folder it loads plug-ins from.
    AudioServerProcess(const std::filesystem::path& folder, const std::string& program, const std::string& pluginDir)
        : socket_((folder / "run" / "audio.sock").string()) {
        std::filesystem::create_directories(folder / "run");
        std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
        if (auto pid = spawnProcess({program, "--socket", socket_, "--plugin-dir", pluginDir, "--storage-dir",
                                     (folder / "storage").string()})) {
            pid_ = *pid;
        }
    }
    ~AudioServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!waitForExit(pid_, std::chrono::seconds(10))) ADD_FAILURE() << "the audio server did not end on SIGTERM";
        }
    }
    AudioServerProcess(const AudioServerProcess&) = delete;
    AudioServerProcess& operator=(const AudioServerProcess&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    // Kills the server at once, as a crash would, and waits until it is gone.
    bool crash() {
        if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
        const bool gone = waitForExit(pid_, std::chrono::seconds(10)).has_value();
        pid_ = -1;
        return gone;
    }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

} // namespace jorvale::testing
