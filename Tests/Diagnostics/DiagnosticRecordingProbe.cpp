// A process that records 90 s of a 1 kHz mono ramp into the folder given as its argument (one sealed part
// and an open one), writes "ready" to standard output and waits to be killed.

#include "RecordingTestSupport.h"
#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"

#include "DiagnosticTestSupport.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace jorvale;
    PooledDiagnosticAudioRecorder recorder(DiagnosticAudioRecorder::Configuration{argv[1], 1'000'000'000, {
        [](const DiagnosticAudioFile&) {}, [](const std::string&) {},
        [](const DiagnosticAudioStream&, const std::string&) {}}});
    recorder.setEnabled(true);
    const DiagnosticAudioStream stream{"CONN-PROBE", 1, DiagnosticDirection::receive};
    for (std::uint64_t frame = 0; frame < 90'000; frame += 100) {
        recorder.offer(testing::ramp(frame, 100), stream, 1'000, 1, frame);
        if (frame % 5'000 == 4'900) testing::runToEnd(recorder.flush());
    }
    testing::runToEnd(recorder.flush());
    std::fwrite("ready", 1, 5, stdout);
    std::fflush(stdout);
    for (;;) ::pause();
}
