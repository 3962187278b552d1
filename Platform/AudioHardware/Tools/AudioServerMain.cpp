// jorvale-audio-server: the user's audio server.
//
//   jorvale-audio-server [--socket PATH] [--plugin-dir DIR] [--storage-dir DIR] [--detach]
//                        [--pipewire-bridge PATH|none]
//
// Defaults: the socket of AudioHardwareClient::defaultSocketPath(), the plug-in folder of
// AudioServer::defaultPlugInDirectory(), the storage folder of AudioServer::defaultStorageDirectory().
// --detach forks the server into its own session, away from the caller's standard streams (its log
// goes to "<socket>.log"), and returns at once (clients start it so). Runs until
// SIGTERM or SIGINT. Exit status 0 also when another server already serves the socket.
// Once serving, the server starts and keeps the PipeWire bridge (BridgeSupervisor.h): --pipewire-bridge
// names its program, "none" starts none; the default is $JORVALE_PIPEWIRE_BRIDGE_PATH, else the bridge
// built with the server, else "jorvale-pipewire-bridge" beside the server's program when it is there.
// The bridge is stopped before the server.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/AudioHardware/Tools/BridgeSupervisor.h"

using jorvale::platform::AudioHardwareClient;
using jorvale::platform::AudioServer;
using jorvale::platform::BridgeSupervisor;

namespace {

// The bridge's program, empty when there is none to start.
std::string bridgeProgram(std::string chosen) {
    if (chosen.empty()) {
        if (const char* env = std::getenv("JORVALE_PIPEWIRE_BRIDGE_PATH"); env != nullptr && *env != '\0') {
            chosen = env;
        }
    }
#ifdef JORVALE_PIPEWIRE_BRIDGE_EXECUTABLE
    if (chosen.empty() && ::access(JORVALE_PIPEWIRE_BRIDGE_EXECUTABLE, X_OK) == 0) {
        chosen = JORVALE_PIPEWIRE_BRIDGE_EXECUTABLE;
    }
#endif
    if (chosen.empty()) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            std::string beside(self);
            beside = beside.substr(0, beside.rfind('/') + 1) + "jorvale-pipewire-bridge";
            if (::access(beside.c_str(), X_OK) == 0) {
                chosen = beside;
            }
        }
    }
    return chosen == "none" ? std::string() : chosen;
}

int usage() {
    std::fprintf(stderr, "usage: jorvale-audio-server [--socket PATH] [--plugin-dir DIR] [--storage-dir DIR] [--detach]\n"
                         "                            [--pipewire-bridge PATH|none]\n");
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    AudioServer::Config config;
    bool detach = false;
    std::string bridge;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--socket") {
            const char* v = value();
            if (v == nullptr) {
                return usage();
            }
            config.socketPath = v;
        } else if (arg == "--plugin-dir") {
            const char* v = value();
            if (v == nullptr) {
                return usage();
            }
            config.plugInDirectory = v;
        } else if (arg == "--storage-dir") {
            const char* v = value();
            if (v == nullptr) {
                return usage();
            }
            config.storageDirectory = v;
        } else if (arg == "--pipewire-bridge") {
            const char* v = value();
            if (v == nullptr) {
                return usage();
            }
            bridge = v;
        } else if (arg == "--detach") {
            detach = true;
        } else {
            return usage();
        }
    }
    try {
        if (config.socketPath.empty()) {
            config.socketPath = AudioHardwareClient::defaultSocketPath();
        }
        if (config.plugInDirectory.empty()) {
            config.plugInDirectory = AudioServer::defaultPlugInDirectory();
        }
        if (config.storageDirectory.empty()) {
            config.storageDirectory = AudioServer::defaultStorageDirectory();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jorvale-audio-server: %s\n", e.what());
        return 1;
    }
    if (detach) {
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid > 0) {
            return 0;
        }
        ::setsid();
        // The detached server holds none of the caller's streams (a parent reading the caller's
        // standard error would wait for it); its log goes to a private file beside the socket.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const std::string logPath = config.socketPath.string() + ".log";
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(log >= 0 ? log : null, STDERR_FILENO);
            ::close(null);
        }
        if (log >= 0) {
            ::close(log);
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    AudioServer server(config);
    try {
        server.start();
    } catch (const std::exception& e) {
        // Losing the race to another server on the same socket is not a failure: it serves the clients.
        std::string what = e.what();
        if (what.find("another server") != std::string::npos) {
            return 0;
        }
        std::fprintf(stderr, "jorvale-audio-server: %s\n", e.what());
        return 1;
    }
    std::optional<BridgeSupervisor> supervisor;
    if (const std::string program = bridgeProgram(bridge); !program.empty()) {
        supervisor.emplace(program, config.socketPath.string());
    }
    int received = 0;
    sigwait(&signals, &received);
    if (supervisor) {
        supervisor->stop();
    }
    server.stop();
    return 0;
}
