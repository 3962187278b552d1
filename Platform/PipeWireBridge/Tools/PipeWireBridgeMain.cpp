// jorvale-pipewire-bridge: makes the audio server's virtual microphone and virtual speaker the desktop's
// (PipeWireBridge.h).
//
//   jorvale-pipewire-bridge [--socket PATH] [--journal FILE] [--metrics FILE]
//
// --socket: the audio server's socket (default: the audio hardware client's); --journal: the journal of the
// desktop's sink; --metrics: where the counters are written once a second. Runs until SIGTERM or SIGINT,
// then gives the desktop back the sink it had. One bridge runs per audio server: a second one says so and
// leaves. Exit status 0, 64 on a usage error.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/PipeWireBridge/PipeWireBridge.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop.store(true); }

int usage() {
    std::fprintf(stderr, "usage: jorvale-pipewire-bridge [--socket PATH] [--journal FILE] [--metrics FILE]\n");
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    jorvale::platform::pipewire::PipeWireBridge::Options options;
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
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "jorvale-pipewire-bridge: another bridge serves %s\n", socket.c_str());
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    jorvale::platform::pipewire::PipeWireBridge bridge(options);
    bridge.run(gStop);
    return 0;
}
