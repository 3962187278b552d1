// jorvale-pipewire-bridge: makes the audio server's virtual microphone and virtual speaker the desktop's
// (PipeWireBridge.h).
//
//   jorvale-pipewire-bridge [--socket PATH] [--journal FILE] [--metrics FILE]
//
// --socket: the audio server's socket (default: the audio hardware client's); --journal: the journal of the
// desktop's sink; --metrics: where the counters are written once a second. Runs until SIGTERM or SIGINT,
// then gives the desktop back the sink it had. Exit status 0, 64 on a usage error.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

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
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    jorvale::platform::pipewire::PipeWireBridge bridge(options);
    bridge.run(gStop);
    return 0;
}
