// jorvale-pipewire-bridge: makes the audio server's virtual microphone and virtual speaker the desktop's
// (PipeWireBridge.h).
//
//   jorvale-pipewire-bridge [--socket PATH] [--journal FILE] [--metrics FILE] [--parent PID]
//
// --socket: the audio server's socket (default: the audio hardware client's); --journal: the journal of the
// desktop's sink; --metrics: where the counters are written once a second; --parent: the audio server that
// started it (the bridge ends with it, as on SIGTERM). Runs until SIGTERM or SIGINT, then gives the desktop
// back the sink it had. One bridge runs per audio server: a second one says so and leaves; the lock file
// "pipewire-bridge.lock" beside the socket holds the running bridge's process id (one that is leaving is
// waited for, up to 5 s). Exit status 0 (also when
// another bridge serves), 64 on a usage error.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/PipeWireBridge/PipeWireBridge.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop.store(true); }

int usage() {
    std::fprintf(stderr, "usage: jorvale-pipewire-bridge [--socket PATH] [--journal FILE] [--metrics FILE] [--parent PID]\n");
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    jorvale::platform::pipewire::PipeWireBridge::Options options;
    pid_t parent = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[++i];
        if (arg == "--socket") {
            options.audioServerSocket = value;
        } else if (arg == "--journal") {
            options.journal = value;
        } else if (arg == "--metrics") {
            options.metrics = value;
        } else if (arg == "--parent") {
            char* end = nullptr;
            parent = static_cast<pid_t>(std::strtol(value, &end, 10));
            if (end == value || *end != '\0' || parent <= 0) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    const std::filesystem::path socket = options.audioServerSocket.empty()
                                             ? jorvale::platform::AudioHardwareClient::defaultSocketPath()
                                             : options.audioServerSocket;
    const std::filesystem::path lockFile = socket.parent_path() / "pipewire-bridge.lock";
    try {
        jorvale::platform::FileIO::createPrivateDirectory(socket.parent_path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jorvale-pipewire-bridge: %s\n", e.what());
        return 1;
    }
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A bridge that is leaving (its audio server ended) still holds the lock for a moment: wait up to 5 s.
    bool locked = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    for (int i = 0; lock >= 0 && !locked && i < 50; ++i) {
        ::usleep(100000);
        locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        std::fprintf(stderr, "jorvale-pipewire-bridge: another bridge serves %s\n", socket.c_str());
        return 0;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) < 0) {
        std::fprintf(stderr, "jorvale-pipewire-bridge: cannot write %s\n", lockFile.c_str());
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (parent > 0) {
        // Ends with the audio server that started it (the handler above is in place first); a server that
        // is gone already ends it at once.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            return 0;
        }
    }
    jorvale::platform::pipewire::PipeWireBridge bridge(options);
    bridge.run(gStop);
    return 0;
}
