// The desktop's side of the runtime benchmark: records a PipeWire source (48 kHz mono float) as any desktop
// program records the phone's microphone, and reports every mark it reads (MarkDetector.h) as
// "mark <monotonic ns> <level>": the time this process got the buffer holding it.
//   jorvale-bench-pipewire-mark-recorder <node name>
// Runs against the PipeWire daemon of its environment (XDG_RUNTIME_DIR). Prints "ready" once its stream
// runs, then one line per mark; ends at SIGTERM or SIGINT, or when its parent is gone.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "Benchmarks/Runtime/MarkDetector.h"

namespace {

struct Recorder {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    jorvale::bench::MarkDetector marks;
    std::atomic<bool> streaming{false};
    bool saidReady = false;
    std::uint64_t reported = 0;
    pid_t parent = 0;
};

void onProcess(void* data) {
    auto& r = *static_cast<Recorder*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(r.stream);
    if (buffer == nullptr) return;
    const spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        r.marks.scan(reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset), size / 4, 1, ns);
    }
    pw_stream_queue_buffer(r.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    static_cast<Recorder*>(data)->streaming.store(state == PW_STREAM_STATE_STREAMING);
}

// Every 2 ms on the main loop: the marks so far, and the end when the parent is gone.
void onTimer(void* data, std::uint64_t) {
    auto& r = *static_cast<Recorder*>(data);
    if (!r.saidReady && r.streaming.load()) {
        r.saidReady = true;
        std::printf("ready\n");
    }
    const std::uint64_t written = r.marks.written.load(std::memory_order_acquire);
    for (; r.reported < written; ++r.reported) {
        const std::size_t at = r.reported % jorvale::bench::MarkDetector::kRing;
        std::printf("mark %llu %.4f\n", static_cast<unsigned long long>(r.marks.times[at]),
                    static_cast<double>(r.marks.levels[at]));
    }
    std::fflush(stdout);
    if (::getppid() != r.parent) pw_main_loop_quit(r.loop);
}

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Recorder*>(data)->loop); }

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <node name>\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    static Recorder r;
    r.parent = ::getppid();
    r.loop = pw_main_loop_new(nullptr);
    if (r.loop == nullptr) {
        std::fprintf(stderr, "no PipeWire loop\n");
        return 1;
    }
    pw_loop* loop = pw_main_loop_get_loop(r.loop);
    pw_loop_add_signal(loop, SIGINT, onSignal, &r);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &r);
    spa_source* timer = pw_loop_add_timer(loop, onTimer, &r);
    timespec every{0, 2'000'000};
    pw_loop_update_timer(loop, timer, &every, &every, false);

    static pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    events.state_changed = onStateChanged;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Production", PW_KEY_TARGET_OBJECT, argv[1], nullptr);
    r.stream = pw_stream_new_simple(loop, "jorvale-bench-pipewire-mark-recorder", props, &events, &r);
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 1;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    if (r.stream == nullptr ||
        pw_stream_connect(r.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1) != 0) {
        std::fprintf(stderr, "cannot record %s\n", argv[1]);
        return 1;
    }
    pw_main_loop_run(r.loop);
    pw_stream_destroy(r.stream);
    pw_main_loop_destroy(r.loop);
    pw_deinit();
    return 0;
}
