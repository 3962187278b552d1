// A paired session over real TLS on loopback against the scripted phone.
// BM_MicrophoneFrameToHandler: one 10 ms ALAC frame at a time, from the moment the phone hands it to its TLS
// writer to the decoded AudioPacket reaching the owner's onAudio (median and 99th percentile, microseconds).
// BM_ReferenceParseAndDecode: the floor under it, the same frame parsed and decoded on one thread.
// BM_DuplexCPUPerAudioSecond: one second of duplex audio (100 mono 10 ms frames in, 1,280-frame stereo blocks out
// through the session's encoder to the phone) pushed as fast as it goes; the process CPU time it took, per second
// of audio, without the phone's threads (its TLS thread, and this thread, which encodes the phone's frames),
// whose CPU is reported apart. BM_ReferenceCodecWorkPerAudioSecond: the same decoding and encoding on one thread.
// Each case runs on its own, one after the other (not interleaved); each reports mean, p50 and p99.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "Benchmarks/Support/Statistics.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Network/NetworkListener.h"
#include "Platform/Network/TLSIdentity.h"
#include "Shared/Networking/MicSession.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Networking/NetworkSessionTransport.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Shared/Protocol/ConnectionAdmission.h"
#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Security/FakeKeychain.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"

using namespace jorvale;

namespace {

using Clock = std::chrono::steady_clock;
using K = ControlMessage::Kind;

// CPU time of the whole process, summed over its threads, in seconds. It grows with work done and
// not with waiting, so two readings subtracted give the CPU cost of what ran between them.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Mean, p50 and p99 of a sample as counters named prefix + _mean/_p50/_p99 + suffix.
void statistics(benchmark::State& state, std::vector<double> values, const std::string& prefix,
                const std::string& suffix) {
    // An empty sample adds no counters, so the report then lacks these columns instead of showing
    // zeros.
    if (values.empty()) return;
    const bench::Summary summary = bench::summarize(std::move(values));
    state.counters[prefix + "_mean" + suffix] = summary.mean;
    state.counters[prefix + "_p50" + suffix] = summary.p50;
    state.counters[prefix + "_p99" + suffix] = summary.p99;
}

// Polls a condition that another thread makes true, every 50 microseconds for up to 20 seconds.
// The condition is tested before the deadline, so a result that arrives late but is there still
// counts. On timeout the process aborts, so no destructor runs and no thread is joined.
template <typename Predicate>
void waitFor(Predicate done, const char* what) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > end) {
            std::fprintf(stderr, "benchmark step did not finish: %s\n", what);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Sets just the kind and the session number; the caller fills in whatever else a message needs,
// such as rate or codec.
ControlMessage control(K kind, std::optional<std::uint64_t> session = std::nullopt) {
    ControlMessage message;
    message.kind = kind;
    message.session = session;
    return message;
}

// Builds a repeatable block: the same arguments give the same samples. The frame index follows
// from the sequence number, so block 2 of 480 frames starts at frame 960.
PipelineAudioBlock block(std::uint64_t epoch, std::uint32_t index, std::uint16_t frames, std::uint8_t channels) {
    PipelineAudioBlock b;
    b.epoch = epoch;
    b.sequence = index;
    b.frameIndex = std::uint64_t{frames} * index;
    b.rate = 48'000;
    b.channels = channels;
    b.samples.resize(std::size_t{frames} * channels);
    // The sine runs over the interleaved samples, so in stereo the two channels of a frame lie one
    // step of 0.011 radians apart. The phase depends on the index, so successive blocks differ,
    // and the level stays within 0.4 either way.
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
        b.samples[i] = 0.4f * static_cast<float>(std::sin(0.011 * static_cast<double>(index * 4099 + i)));
    }
    return b;
}

// The receiving service's side: a listener, one session on an io_context of its own thread, and the phone.
struct DuplexBench {
    asio::io_context io;
    // Keeps io.run() from returning while no work is queued. It has to exist before the thread
    // starts, and the thread can be joined once it is released.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
    ConnectionAdmission admission{true};
    std::shared_ptr<platform::NetworkListener> listener;
    // Guards accepted while the listener's handler sets it and the constructing thread polls for
    // it.
    std::mutex acceptedMutex;
    std::shared_ptr<platform::NetworkConnection> accepted;
    std::shared_ptr<MicSession> session;
    std::unique_ptr<testing::ScriptedMicPeer> peer;
    platform::Task<void> running;
    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> delivered{0};
    std::mutex arrivalsMutex;
    // Arrival time of each microphone packet by sequence number, written by onAudio and read by
    // the benchmark thread under arrivalsMutex.
    std::map<std::uint32_t, Clock::time_point> arrivals;
    // One encoder for the life of the session: its configuration is announced to the session once,
    // so both microphone cases must encode with it.
    std::shared_ptr<ALACCodec> microphone = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
    std::uint16_t speakerFrames = 0;

    DuplexBench() {
        // The thread must run before the first blocking get() below: those calls wait for
        // coroutines that this thread alone executes. For the same reason none of them may be made
        // from the io_context's own thread.
        thread = std::thread([this] { io.run(); });
        auto identity = platform::TLSIdentity::fromPKCS12(testing::makePKCS12("secret"), "secret");
        listener = platform::NetworkListener::make(MicTransport::parameters(identity), 0);
        // Installed before the listener starts, so the first connection finds a handler.
        listener->setNewConnectionHandler([this](std::shared_ptr<platform::NetworkConnection> connection) {
            std::lock_guard lock(acceptedMutex);
            accepted = std::move(connection);
        });
        listener->start(io.get_executor());
        waitFor([&] { return listener->port().has_value(); }, "listener");

        MicSession::Dependencies d = MicSession::Dependencies::live(io.get_executor());
        // The session's main executor is the same one-thread io_context, so what it runs there
        // shares that thread with the network callbacks.
        d.mainExecutor = io.get_executor();
        d.store = SecureStore(std::make_shared<testing::FakeKeychain>());
        // Trace and console output go to empty functions, which keeps their formatting targets out
        // of the measured time.
        d.trace = [](const StateTraceRecord&) {};
        d.tracingActive = TraceGate::fixed(false);
        d.verbose = [] { return false; };
        d.console = [](const std::string&) {};
        MicSession::Configuration configuration;
        configuration.localName = "基准 Mac";
        configuration.switches = SessionSwitches{};
        session = MicSession::create(configuration, d);
        SessionHandlers h;
        // Reads session when it is called, so session must be assigned before a peer can ask for
        // admission. The resume argument is ignored.
        h.admitSession = [this](AdmissionRequest request,
                                std::optional<ResumeAdmission>) -> asio::awaitable<AdmissionDecision> {
            co_return admission.respond(request, session->traceID());
        };
        h.onReady = [this]() -> asio::awaitable<void> {
            ready = true;
            co_return;
        };
        h.onAudio = [this](AudioPacket packet) -> asio::awaitable<void> {
            // Stamped before the lock is taken, so waiting for the mutex does not lengthen the
            // measured delay.
            const auto now = Clock::now();
            {
                std::lock_guard lock(arrivalsMutex);
                arrivals[packet.sequence] = now;
            }
            // Raised after the time is stored: a thread that sees the new count will find the
            // matching entry in arrivals.
            delivered.fetch_add(1);
            co_return;
        };
        // Waits until the handlers are in place; the phone is created after this and so cannot be
        // ahead of them.
        asio::co_spawn(io, session->setHandlers(h), asio::use_future).get();

        peer = std::make_unique<testing::ScriptedMicPeer>(*listener->port(), testing::ScriptedMicPeer::Options{});
        waitFor([&] {
            std::lock_guard lock(acceptedMutex);
            return accepted != nullptr;
        }, "accept");
        auto transport = std::make_shared<NetworkSessionTransport>(accepted);
        auto s = session;
        // The lambda captures nothing and takes its pointers as parameters, which are copied into
        // the coroutine frame. Captures would live in the temporary lambda object, which is gone
        // after this statement while the coroutine still runs. Exceptions from run end here, so
        // the task finishes normally when it is cancelled.
        running = platform::Task<void>::start(io.get_executor(), [](std::shared_ptr<MicSession> s,
                                                                    std::shared_ptr<SessionTransport> t)
                                                                     -> asio::awaitable<void> {
            try {
                co_await s->run(t, false, std::nullopt);
            } catch (...) {
            }
        }(s, transport));
        // The pairing steps depend on each other, so each wait confirms one before the next is
        // sent: hello both ways, the admission result, the local confirmation, the phone's
        // approval, and then onReady.
        waitFor([&] { return peer->count(K::hello) == 1; }, "hello");
        peer->send(peer->hello());
        waitFor([&] { return peer->count(K::admissionResult) == 1; }, "admission");
        asio::co_spawn(io, session->confirm(), asio::use_future).get();
        peer->send(control(K::approve));
        waitFor([&] { return ready.load(); }, "ready");

        // A duplex session: both streams belong to duplex epoch 3.
        peer->send(control(K::duplexStart, 3));
        // The two stream messages below name duplex epoch 3, so the session must know it first.
        waitFor([&] { return session->duplexEpoch().has_value(); }, "duplexStart");
        // The microphone stream.
        ControlMessage format = control(K::format, 5);
        // Stream 5 is the epoch that the microphone blocks carry later. The message includes the
        // encoder's own configuration, from which the session learns how to decode them.
        format.duplex = 3;
        format.rate = 48'000;
        format.channels = 1;
        format.codec = microphone->configuration();
        peer->send(format);
        // No audio frame is sent before the session has reported its decoder ready.
        waitFor([&] { return peer->count(K::codecReady) == 1; }, "codecReady");

        // The speaker stream: the phone starts it, the session announces its encoder.
        ControlMessage start = control(K::speakerStart, 9);
        start.rate = 48'000;
        start.channels = 2;
        start.duplex = 3;
        peer->send(start);
        waitFor([&] { return session->speakerGate().epoch.has_value(); }, "speakerStart");
        asio::co_spawn(io, session->send(control(K::speakerReady, 9), 0), asio::use_future).get();
        // The message was sent without a codec, and the session added its own. The block size is
        // taken from what the phone received, so the blocks fit the session's encoder.
        speakerFrames = peer->control(K::speakerReady)->codec->packetFrames;
    }

    // The order matters. The run is cancelled and awaited while the io_context still has a thread
    // to finish it on; then the phone, listener, connection and session go. Releasing the work
    // guard lets io.run() return, without which join() would block forever.
    ~DuplexBench() {
        running.cancel();
        waitFor([&] { return running.isFinished(); }, "end");
        peer.reset();
        listener->cancel();
        listener.reset();
        if (accepted) accepted->cancel();
        accepted.reset();
        session.reset();
        work.reset();
        thread.join();
    }

    // Sends one stereo block and returns when the session's coroutine has completed, so blocks
    // enter in sequence order. Epoch 9 is the number of the speaker stream started above. With
    // 1,280 frames, index 3 starts at frame 3,840.
    void sendSpeaker(std::uint32_t index) {
        PipelineAudioBlock b = block(9, index, speakerFrames, 2);
        SpeakerPacket packet;
        packet.epoch = 9;
        packet.sequence = index;
        packet.frameIndex = b.frameIndex;
        packet.samples = std::move(b.samples);
        // Ten seconds leaves ample time for a block in a burst that is pushed faster than real
        // time.
        const Instant expiry = platform::SystemContinuousClock::shared().now() + Duration::seconds(10);
        asio::co_spawn(io, session->sendSpeakerAudio(std::move(packet), 0, expiry), asio::use_future).get();
    }
};

// The first caller pays for connecting and pairing, before its timed loop begins. The function
// does not hide the bench namespace, because a name before :: is never looked up as a function.
DuplexBench& bench() {
    // Made on first use and ended at exit, before the network runtime it was built on.
    static const std::unique_ptr<DuplexBench> shared = std::make_unique<DuplexBench>();
    return *shared;
}

// The counters live outside the cases because the session does too: a second run, or the next
// case, continues the sequence instead of repeating numbers already sent.
std::uint32_t nextMicrophone = 0;
std::uint32_t nextSpeaker = 0;

void BM_MicrophoneFrameToHandler(benchmark::State& state) {
    DuplexBench& b = bench();
    std::vector<double> delays;
    for (auto _ : state) {
        const std::uint32_t index = nextMicrophone++;
        // Encoded before the clock is read, so the phone's encoding is not part of the delay. At
        // 48 kHz, 480 frames are 10 ms.
        const std::vector<std::uint8_t> frame = b.microphone->encodeInWorker(block(5, index, 480, 1), std::nullopt).encoded();
        // Read before sending; a fast delivery could otherwise already be in the count, and the
        // wait would never end.
        const std::uint64_t before = b.delivered.load();
        const auto sentAt = Clock::now();
        b.peer->sendFrame(2, frame);
        // The polling interval does not blur the result, since the delay uses the time stamped in
        // onAudio and not the moment this wait notices it.
        waitFor([&] { return b.delivered.load() > before; }, "delivery");
        std::lock_guard lock(b.arrivalsMutex);
        delays.push_back(std::chrono::duration<double, std::micro>(b.arrivals[index] - sentAt).count());
        b.arrivals.erase(index);
    }
    statistics(state, std::move(delays), "delay", "_us");
}
// The fixed count replaces the library's own choice. With 400 samples, about four lie above the
// 99th percentile.
BENCHMARK(BM_MicrophoneFrameToHandler)->Iterations(400)->UseRealTime();

void BM_ReferenceParseAndDecode(benchmark::State& state) {
    auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
    auto decoder = ALACCodec::makeDecoder(encoder->configuration());
    // Encoded once outside the loop, so the timed part holds parsing and decoding without
    // encoding.
    const std::vector<std::uint8_t> frame = encoder->encodeInWorker(block(5, 0, 480, 1), std::nullopt).encoded();
    std::vector<double> delays;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::optional<ALACAudioPacket> packet = ALACAudioPacket::parse(frame, ALACBlockDuration::thirtyMilliseconds);
        PipelineAudioBlock decoded = decoder->decodeSerially(*packet);
        // Keeps the compiler from dropping a decode whose result is not used.
        benchmark::DoNotOptimize(decoded.samples.data());
        delays.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    statistics(state, std::move(delays), "delay", "_us");
}
BENCHMARK(BM_ReferenceParseAndDecode)->Iterations(400)->UseRealTime();

void BM_DuplexCPUPerAudioSecond(benchmark::State& state) {
    DuplexBench& b = bench();
    std::vector<double> session;
    std::vector<double> phone;
    // The threads whose CPU time is charged to the phone. This one is included because it encodes
    // the microphone frames, builds the speaker blocks and polls in waitFor.
    const pthread_t phoneThreads[] = {b.peer->nativeThread(), pthread_self()};
    const auto phoneCPU = [&] {
        double sum = 0;
        for (pthread_t t : phoneThreads) sum += bench::threadCPUSeconds(t);
        return sum;
    };
    for (auto _ : state) {
        // The process clock is read first here and last at the end, so its interval encloses that
        // of the phone's threads and the subtraction compares like with like.
        const double before = cpuSeconds();
        const double phoneBefore = phoneCPU();
        // Both totals run on for the whole session, so each iteration waits for an increase over
        // its own starting point.
        const std::uint64_t delivered = b.delivered.load();
        const std::size_t speakerBefore = b.peer->audioPayloads(3).size();
        // One second of audio each way.
        const std::uint32_t speakerBlocks = 48'000 / b.speakerFrames + 1;
        for (std::uint32_t i = 0; i < 100; ++i) {
            const std::uint32_t index = nextMicrophone++;
            b.peer->sendFrame(2, b.microphone->encodeInWorker(block(5, index, 480, 1), std::nullopt).encoded());
        }
        for (std::uint32_t i = 0; i < speakerBlocks; ++i) b.sendSpeaker(nextSpeaker++);
        // Both directions must have arrived before the clocks are read, or work still in flight
        // would be charged to the next iteration.
        waitFor([&] { return b.delivered.load() >= delivered + 100; }, "microphone second");
        waitFor([&] { return b.peer->audioPayloads(3).size() >= speakerBefore + speakerBlocks; }, "speaker second");
        const double phoneUsed = phoneCPU() - phoneBefore;
        // Seconds to milliseconds: 0.050 s for the process with 0.020 s for the phone's threads
        // gives 30 ms for the session.
        session.push_back(1000.0 * (cpuSeconds() - before - phoneUsed));
        phone.push_back(1000.0 * phoneUsed);
        // The arrival times are not used here; clearing them stops the map from growing by 100
        // entries an iteration. The lock is needed because onAudio writes from the other thread.
        std::lock_guard lock(b.arrivalsMutex);
        b.arrivals.clear();
    }
    // The same counter names as in the codec reference below, so the two results can be set side
    // by side.
    statistics(state, std::move(session), "cpu", "_ms_per_audio_s");
    statistics(state, std::move(phone), "phone_cpu", "_ms_per_audio_s");
}
BENCHMARK(BM_DuplexCPUPerAudioSecond)->Iterations(20)->UseRealTime();

void BM_ReferenceCodecWorkPerAudioSecond(benchmark::State& state) {
    auto microphone = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
    auto micDecoder = ALACCodec::makeDecoder(microphone->configuration());
    auto speaker = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::speakerAligned1280);
    // The microphone frame is encoded outside the loop, since that is the phone's work and is left
    // out of the session's figure too.
    const std::vector<std::uint8_t> frame = microphone->encodeInWorker(block(5, 0, 480, 1), std::nullopt).encoded();
    std::vector<double> cpu;
    for (auto _ : state) {
        const double before = cpuSeconds();
        // One hundred frames of 10 ms make the second of microphone audio; the same frame is
        // decoded each time.
        for (std::uint32_t i = 0; i < 100; ++i) {
            std::optional<ALACAudioPacket> packet = ALACAudioPacket::parse(frame, ALACBlockDuration::thirtyMilliseconds);
            benchmark::DoNotOptimize(micDecoder->decodeSerially(*packet).samples.data());
        }
        // 38 blocks of 1,280 frames, the number the duplex case sends at that block size. The two
        // must change together to stay comparable.
        for (std::uint32_t i = 0; i < 38; ++i) {
            benchmark::DoNotOptimize(speaker->encodeInWorker(block(9, i, 1'280, 2), std::nullopt).encoded().data());
        }
        cpu.push_back(1000.0 * (cpuSeconds() - before));
    }
    statistics(state, std::move(cpu), "cpu", "_ms_per_audio_s");
}
BENCHMARK(BM_ReferenceCodecWorkPerAudioSecond)->Iterations(20)->UseRealTime();

} // namespace
