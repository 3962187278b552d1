// The speaker capture's costs: the driver's IO operations per cycle (ours through the plug-in's table,
// beside the bare loopback ring they wrap), a 10 ms block through the shared ring (ours, beside a plain
// copy of the same block), a 10 ms capture read through the capture actor from a running device, and the
// capture latency in frames from a frame the player wrote to its read by the capture.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Apps/macOS/Audio/JVSpeakerCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"
#include "AudioCore/JVLoopback.h"
#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/AudioHardware/AudioServerPlugIn.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCycleFrames = 256;
// Holds only at 48 kHz, which is why RunningCapture::start sets the device to that rate.
constexpr std::uint32_t kBlockFrames = 480; // 10 ms at 48 kHz

// Loads and starts the driver once per process: the static keeps the first result, so later calls
// share one running driver. A failed load is kept too, as a null ref that the caller has to check
// for.
AudioServerPlugInDriverRef loadDriver() {
    static AudioServerPlugInDriverRef driver = [] {
        void* library = ::dlopen(JORVALE_BENCH_SPEAKER_DRIVER_OBJECT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return AudioServerPlugInDriverRef{};
        auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(library, "NullAudio_Create"));
        JVUUIDBytes type{};
        jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &type);
        auto ref = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, &type));
        (*ref)->Initialize(ref, nullptr);
        (*ref)->StartIO(ref, 3, 0);
        return ref;
    }();
    return driver;
}

// One device cycle as the audio server runs it: WriteMix of the output, then ReadInput.
void BM_DriverCycle_Ours(benchmark::State& state) {
    AudioServerPlugInDriverRef driver = loadDriver();
    if (driver == nullptr) {
        state.SkipWithError("driver not loaded");
        return;
    }
    // Interleaved stereo, so 256 frames take 512 floats.
    std::vector<float> mix(2 * kCycleFrames, 0.25f), input(2 * kCycleFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    double t = 0;
    for (auto _ : state) {
        // The write runs ahead of the read, as output does on a device. At t = 0 the write covers
        // frames 768 to 1023 and the read starts at -256; frame 768 is read when t reaches 1024,
        // four cycles later.
        cycle.mOutputTime.mSampleTime = t + 3 * kCycleFrames;
        cycle.mInputTime.mSampleTime = t - kCycleFrames;
        // The mix is written before the input is read, and each operation goes through the full
        // Will, Begin, Do and End sequence, so the table's call overhead is counted for both.
        for (std::uint32_t op : {kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput}) {
            // The driver's answer is not acted on; both operations run whatever it says.
            std::uint8_t will = 0;
            (*driver)->WillDoIOOperation(driver, 3, 0, op, &will, nullptr);
            (*driver)->BeginIOOperation(driver, 3, 0, op, kCycleFrames, &cycle);
            (*driver)->DoIOOperation(driver, 3, op == kAudioServerPlugInIOOperationWriteMix ? 8 : 4, 0, op, kCycleFrames,
                                     &cycle, op == kAudioServerPlugInIOOperationWriteMix ? mix.data() : input.data(),
                                     nullptr);
            (*driver)->EndIOOperation(driver, 3, 0, op, kCycleFrames, &cycle);
        }
        // Asked once per cycle, so the clock query is part of the measured cost; the values
        // themselves are unused.
        double zs = 0;
        std::uint64_t zh = 0, seed = 0;
        (*driver)->GetZeroTimeStamp(driver, 3, 0, &zs, &zh, &seed);
        benchmark::DoNotOptimize(input.data());
        t += kCycleFrames;
    }
    // Items are frames, so this rate can be set directly against the one from
    // BM_DriverCycle_RingOnly.
    state.SetItemsProcessed(state.iterations() * kCycleFrames);
}
BENCHMARK(BM_DriverCycle_Ours);

// Calls the ring functions directly, with no plug-in table, operation sequence or clock query,
// which leaves the ring's own share of the cycle.
void BM_DriverCycle_RingOnly(benchmark::State& state) {
    std::vector<float> mix(2 * kCycleFrames, 0.25f), input(2 * kCycleFrames);
    std::int64_t t = 0;
    for (auto _ : state) {
        jv_loopback_write(t + 3 * kCycleFrames, reinterpret_cast<const JVStereoFrame*>(mix.data()), kCycleFrames);
        // Starts 512 frames earlier than the driver case's input time: at t = 0 it reads from -768
        // while the write starts at 768, so a frame is read six cycles after it was written.
        jv_loopback_read(t - kCycleFrames - 512, reinterpret_cast<JVStereoFrame*>(input.data()), kCycleFrames);
        benchmark::DoNotOptimize(input.data());
        t += kCycleFrames;
    }
    state.SetItemsProcessed(state.iterations() * kCycleFrames);
}
BENCHMARK(BM_DriverCycle_RingOnly);

// A 10 ms block written into the shared ring and read back.
void BM_SharedRingBlock_Ours(benchmark::State& state) {
    JVSpeakerPCMInput* input = jv_speaker_pcm_input_create_tap();
    // The output has room for a whole slot, not just for the 480 frames asked for.
    std::vector<float> block(2 * kBlockFrames, 0.5f), out(2 * JV_SHARED_PCM_SLOT_FRAMES);
    std::uint64_t frame = 0;
    for (auto _ : state) {
        jv_shared_pcm_write(&input->writer, frame, block.data(), nullptr, kBlockFrames);
        // Asks for the very frame just written, on the same thread, so the figure includes no
        // waiting for a writer and no contention.
        JVSpeakerPCMRead r = jv_speaker_pcm_input_read(input, true, frame, 0, out.data(), kBlockFrames);
        benchmark::DoNotOptimize(r);
        frame += kBlockFrames;
    }
    jv_speaker_pcm_input_close(input);
    state.SetItemsProcessed(state.iterations() * kBlockFrames);
}
BENCHMARK(BM_SharedRingBlock_Ours);

// Two copies, one in and one out, stand for the ring's write and read. Each moves 480 stereo float
// frames, 3840 bytes.
void BM_SharedRingBlock_PlainCopy(benchmark::State& state) {
    std::vector<float> block(2 * kBlockFrames, 0.5f), slot(2 * kBlockFrames), out(2 * kBlockFrames);
    for (auto _ : state) {
        std::memcpy(slot.data(), block.data(), block.size() * sizeof(float));
        std::memcpy(out.data(), slot.data(), slot.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlockFrames);
}
BENCHMARK(BM_SharedRingBlock_PlainCopy);

// A running device in an in-process server: a player proc that stamps its frames with their output
// sample time, and the capture reading 10 ms blocks.
struct RunningCapture {
    // Declared first so that it is destroyed last: the server's socket, the plug-in link and the
    // preferences all live in it.
    jorvale::testing::TempFolder folder;
    std::unique_ptr<jorvale::platform::AudioServer> server;
    std::unique_ptr<jorvale::platform::AudioHardwareClient> client;
    std::unique_ptr<jorvale::platform::UserDefaults> defaults;
    jorvale::testing::IOThread io;
    std::shared_ptr<jorvale::VirtualSpeakerCapture> capture;
    AudioObjectID device = 0;
    AudioDeviceIOProcID player = nullptr;
    // One past the last frame the player wrote, in output sample time. The IO callback stores it
    // and the benchmark thread loads it.
    std::atomic<std::uint64_t> written{0};

    // Static because the audio API takes a plain function pointer; the instance comes back through
    // the data argument.
    static OSStatus play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
        auto* self = static_cast<RunningCapture*>(data);
        if (out == nullptr || out->mNumberBuffers == 0 || out->mBuffers[0].mData == nullptr) return 0;
        auto* samples = static_cast<float*>(out->mBuffers[0].mData);
        const auto first = static_cast<std::uint64_t>(outputTime->mSampleTime);
        // A stereo float frame is 8 bytes, so a 4096 byte buffer holds 512 frames.
        const std::uint32_t frames = out->mBuffers[0].mDataByteSize / 8;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Stamps run from 1 to 65536 and then wrap: frame 65535 gives 65536, frame 65536 gives
            // 1. They are never zero, so they differ from silence, and a float holds each of them
            // exactly.
            samples[2 * i] = static_cast<float>((first + i) % 65536 + 1);
            samples[2 * i + 1] = 0;
        }
        // Published after the samples are filled in, so the count never runs ahead of the data.
        self->written.store(first + frames, std::memory_order_release);
        return 0;
    }

    // Brings up the server, client, player and capture in that order, since each needs the one
    // before. On false the object may be partly built, which the destructor allows for.
    bool start() {
        // The driver bundle is linked into the plug-in folder before the server that is given this
        // folder starts.
        std::filesystem::create_directories(folder.path() / "PlugIns");
        std::filesystem::create_directory_symlink(JORVALE_BENCH_SPEAKER_DRIVER_BUNDLE,
                                                  folder.path() / "PlugIns" / "TevraSpeaker.driver");
        jorvale::platform::AudioServer::Config config;
        config.socketPath = folder.path() / "run" / "audio.sock";
        config.plugInDirectory = folder.path() / "PlugIns";
        server = std::make_unique<jorvale::platform::AudioServer>(config);
        server->start();
        jorvale::platform::AudioHardwareClient::Options options;
        options.socketPath = config.socketPath.string();
        // The client uses the server created above, through the same socket path.
        options.startServer = false;
        client = std::make_unique<jorvale::platform::AudioHardwareClient>(options);
        defaults = std::make_unique<jorvale::platform::UserDefaults>("bench", folder.path() / "defaults");
        defaults->setBool("enableSpeakerCaptureSourceFrames", true);
        defaults->setInteger("speakerHALBufferFrames", 512);
        device = client->deviceForUID("com.jorvale.speaker.device");
        double rate = 48000;
        AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        // At 48 kHz a block of 480 frames is 10 ms; the pause leaves time for the change before
        // the player is attached.
        client->setPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate);
        std::this_thread::sleep_for(100ms);
        if (client->createIOProcID(device, &play, this, &player) != 0 || client->startIOProc(device, player) != 0) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
        jorvale::VirtualSpeakerCapture::Dependencies d;
        d.hardware = client.get();
        d.defaults = defaults.get();
        capture = jorvale::VirtualSpeakerCapture::create(io.executor(), {}, d);
        // The discard runs only if the start succeeded, and both must report ok.
        return io.outcome(capture->start(false, false)) == "ok" && io.outcome(capture->discard()) == "ok";
    }
    // Tears down in reverse: the capture stops while its client still exists, then the player is
    // removed, then the client goes before its server. The checks let this run after a failed
    // start; a non-null player implies a client, because only the client sets it.
    ~RunningCapture() {
        if (capture) io.outcome(capture->stop());
        if (player != nullptr) {
            client->stopIOProc(device, player);
            client->destroyIOProcID(device, player);
        }
        client.reset();
        if (server) server->stop();
    }
};

void BM_CaptureReadPer10msBlock(benchmark::State& state) {
    RunningCapture running;
    if (!running.start()) {
        state.SkipWithError("capture did not start");
        return;
    }
    double latency = 0;
    // Counts only reads that gave a block with a source frame; other reads are timed but stay out
    // of the latency mean.
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Wait, untimed, until a whole block is queued, so the timed part is the read itself.
        while (running.io.await(running.capture->queuedFrames()) < kBlockFrames) std::this_thread::sleep_for(1ms);
        state.ResumeTiming();
        auto r = running.io.await(running.capture->readForSend(kBlockFrames, true, true,
                                                               jorvale::AudioCaptureRetry::Window::short_, false));
        state.PauseTiming();
        if (r.kind == jorvale::SpeakerCaptureRead::Kind::block && r.captured.deviceInputFrame) {
            // The frame the player wrote last against the one the capture just read.
            const std::uint64_t readSource = *r.captured.deviceInputFrame + r.captured.frames() - 1 - 512;
            // With written at 10000 and a 480 frame block whose device frame is 8512, readSource
            // is 8512 + 480 - 1 - 512 = 8479 and this adds 1521 frames.
            latency += static_cast<double>(running.written.load() - readSource);
            ++blocks;
        }
        state.ResumeTiming();
    }
    // Reports 0 when no read carried a source frame, which avoids dividing by zero.
    state.counters["latencyFrames"] = blocks > 0 ? latency / static_cast<double>(blocks) : 0;
}
// The fixed count keeps the library from rerunning the whole setup to find one. Fifty blocks are
// about half a second of audio.
BENCHMARK(BM_CaptureReadPer10msBlock)->Iterations(50)->Unit(benchmark::kMicrosecond);

} // namespace
