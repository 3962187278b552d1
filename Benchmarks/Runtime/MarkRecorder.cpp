// The recording process of the runtime benchmark: records a device's input through the audio server, like any
// program that records the virtual microphone, and reports every mark it reads (MarkDetector.h); its line
// "mark <monotonic ns> <level>" gives the time this process read it (CLOCK_MONOTONIC, comparable across
// processes) and the level 10 frames into it.
//   jorvale-bench-mark-recorder <audio server socket> <device uid>
// Prints "ready" once recording, then one line per mark; ends at SIGTERM or SIGINT, or when its parent is gone.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "Benchmarks/Runtime/MarkDetector.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"

namespace {

struct Detector {
    jorvale::bench::MarkDetector marks;

    static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                           AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<Detector*>(data);
        if (in == nullptr || in->mNumberBuffers == 0) return 0;
        const std::uint32_t channels = std::max<std::uint32_t>(1, in->mBuffers[0].mNumberChannels);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
        self->marks.scan(static_cast<const float*>(in->mBuffers[0].mData), in->mBuffers[0].mDataByteSize / (4 * channels),
                         channels, ns);
        return 0;
    }
};

std::atomic<bool> stopping{false};
void onSignal(int) { stopping.store(true); }

} // namespace

int main(int argc, char** argv) {
    using jorvale::platform::AudioHardwareClient;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <audio server socket> <device uid>\n", argv[0]);
        return 2;
    }
    ::signal(SIGTERM, onSignal);
    ::signal(SIGINT, onSignal);
    AudioHardwareClient::Options options;
    options.socketPath = argv[1];
    options.startServer = false;
    AudioHardwareClient client(options);
    const AudioObjectID device = client.deviceForUID(argv[2]);
    if (device == 0) {
        std::fprintf(stderr, "no device %s\n", argv[2]);
        return 1;
    }
    static Detector detector;
    AudioDeviceIOProcID proc = nullptr;
    if (client.createIOProcID(device, &Detector::record, &detector, &proc) != 0 || client.startIOProc(device, proc) != 0) {
        std::fprintf(stderr, "cannot record %s\n", argv[2]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::uint64_t reported = 0;
    const pid_t parent = ::getppid();
    while (!stopping.load() && ::getppid() == parent) {
        ::usleep(2000);
        const std::uint64_t written = detector.marks.written.load(std::memory_order_acquire);
        for (; reported < written; ++reported) {
            std::printf("mark %llu %.4f\n", static_cast<unsigned long long>(detector.marks.times[reported % jorvale::bench::MarkDetector::kRing]),
                        static_cast<double>(detector.marks.levels[reported % jorvale::bench::MarkDetector::kRing]));
        }
        std::fflush(stdout);
    }
    client.stopIOProc(device, proc);
    client.destroyIOProcID(device, proc);
    return 0;
}
