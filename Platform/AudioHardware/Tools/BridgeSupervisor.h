#pragma once
// The audio server program's keeper of the PipeWire bridge (jorvale-pipewire-bridge): the server starts
// the bridge when it starts, so whoever starts the server (the application, a client, a script) also gets
// its devices onto the desktop. The bridge is told the server's socket and process id (it ends with the
// server) and shares the server's standard error, so without a PipeWire daemon the server's log holds the
// bridge's one line about it. A bridge that ends with a status other than 0 (a crash, a kill) is started
// again, after 1 s and then twice as long each time it lived less than 10 s, up to 60 s; one that ends
// with 0 (another bridge serves the socket) is not. stop() ends the bridge with SIGTERM, so that it gives
// the desktop back its sink, and waits for it (5 s, then SIGKILL).

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace jorvale::platform {

class BridgeSupervisor {
public:
    BridgeSupervisor(std::string program, std::string socket) : program_(std::move(program)), socket_(std::move(socket)) {
        thread_ = std::thread([this] { keep(); });
    }
    ~BridgeSupervisor() { stop(); }
    BridgeSupervisor(const BridgeSupervisor&) = delete;
    BridgeSupervisor& operator=(const BridgeSupervisor&) = delete;

    void stop() {
        {
            std::unique_lock lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            if (child_ > 0) {
                ::kill(child_, SIGTERM);
                if (!wake_.wait_for(lock, std::chrono::seconds(5), [&] { return child_ <= 0; })) {
                    ::kill(child_, SIGKILL);
                }
            }
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void keep() {
        using namespace std::chrono;
        auto pause = seconds(1);
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const pid_t pid = spawn();
            if (pid <= 0) {
                std::fprintf(stderr, "jorvale-audio-server: the PipeWire bridge %s cannot be started: %s\n",
                             program_.c_str(), std::strerror(-pid));
                return;
            }
            child_ = pid;
            const auto started = steady_clock::now();
            lock.unlock();
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            lock.lock();
            child_ = -1;
            wake_.notify_all();
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return; // it chose to leave (another bridge serves) or was asked to
            }
            pause = steady_clock::now() - started >= seconds(10) ? seconds(1) : std::min<seconds>(pause * 2, seconds(60));
            wake_.wait_for(lock, pause, [&] { return stopping_; });
        }
    }

    // Starts the bridge with default signal handling and an empty signal mask (the server blocks SIGTERM
    // and SIGINT for its own sigwait); a negative errno when it cannot.
    pid_t spawn() {
        const std::string parent = std::to_string(::getpid());
        std::vector<char*> argv{const_cast<char*>(program_.c_str()), const_cast<char*>("--socket"),
                                const_cast<char*>(socket_.c_str()), const_cast<char*>("--parent"),
                                const_cast<char*>(parent.c_str()), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program_.c_str(), nullptr, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        return rc == 0 ? pid : -rc;
    }

    const std::string program_;
    const std::string socket_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    pid_t child_ = -1;
    std::thread thread_;
};

} // namespace jorvale::platform
