// 10 ms microphone packets through a paired session's read loop and its receive pipeline to the session's
// audio callback, against two references: the same packets cut by a frame decoder and handed to a receive
// pipeline directly, and cut and decoded on one thread (the floor under both). Each case runs on its own
// (google benchmark's order), not interleaved; each reports its mean with p50 and p99 over repetitions.
// BM_SessionArrivalToDeliveryDelay times one frame at a time from its arrival at the transport to the audio
// callback (the decoder included) and reports the mean, the median and the 99th percentile.
// BM_SessionHandOffsFromReadToRing counts the hand-offs of one packet on a single-threaded io_context: the
// handlers the context runs from the transport's read completion (the first, not a hand-off) until the packet
// reaches a stand-in for the virtual microphone (an actor on a strand of its own, reached like
// VirtualMicOutput::push); each one after the first is the packet's work queued for a thread to pick up.
// Not timed; the count is the result (work queued to a pool other than this context, such as a codec queue,
// is not seen here and would come on top).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "Benchmarks/Support/Statistics.h"
#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Task.h"
#include "Shared/Networking/MicSession.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Shared/Protocol/TransportFrameDecoder.h"
#include "Tests/Security/FakeKeychain.h"
#include "Tests/Session/Support/MemorySessionTransport.h"

using namespace jorvale;

namespace {

constexpr std::uint64_t kEpoch = 1;
constexpr int kBatch = 100;

std::uint64_t uptimeNS() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

template <typename Predicate>
void drive(asio::io_context& io, Predicate done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        io.restart();
        if (io.poll() == 0) io.run_for(std::chrono::microseconds(20));
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "benchmark step did not finish\n");
            std::abort();
        }
    }
}

// Runs the context until the session has asked for its next read and nothing is left ready: the receive
// pipeline's worker may still be on its way back to its input when the read is asked for, and that belongs to
// the packet before.
void settle(asio::io_context& io, const testing::MemorySessionTransport& transport) {
    drive(io, [&] { return transport.awaitingRead(); });
    io.restart();
    while (io.poll() > 0) io.restart();
}

// Mean, median and 99th percentile of a sample, as counters.
void percentiles(benchmark::State& state, std::vector<double> values, const char* unit) {
    if (values.empty()) return;
    const bench::Summary summary = bench::summarize(std::move(values));
    const std::string u(unit);
    state.counters["mean_" + u] = summary.mean;
    state.counters["p50_" + u] = summary.p50;
    state.counters["p99_" + u] = summary.p99;
}

// Stands in for the virtual microphone's output: an actor of its own that takes each packet on its strand.
class RingStandIn final : public platform::Actor, public std::enable_shared_from_this<RingStandIn> {
public:
    explicit RingStandIn(const asio::any_io_executor& executor) : Actor(executor) {}
    asio::awaitable<void> push(AudioPacket packet) {
        auto body = [](std::shared_ptr<RingStandIn> self, AudioPacket p) -> asio::awaitable<void> {
            self->frames += p.samples.size();
            ++self->packets;
            co_return;
        };
        auto work = body(shared_from_this(), std::move(packet));
        co_await onStrand(std::move(work));
    }
    std::uint64_t packets = 0;
    std::uint64_t frames = 0;
};

// One encoded 10 ms mono block; packets of the stream differ only in their header.
struct Stream {
    std::shared_ptr<ALACCodec> encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
    ALACAudioPacket block;
    std::uint32_t next = 0;

    Stream() {
        PipelineAudioBlock pcm;
        pcm.epoch = kEpoch;
        pcm.rate = 48'000;
        pcm.channels = 1;
        for (int f = 0; f < 480; ++f) pcm.samples.push_back(0.3f * static_cast<float>((f * 37) % 200 - 100) / 100.0f);
        block = encoder->encodeInWorker(pcm, std::nullopt);
    }
    std::vector<std::uint8_t> frame() {
        ALACAudioPacket packet = block;
        packet.sequence = next;
        packet.frameIndex = 480ull * next;
        ++next;
        return testing::frameBytes(2, packet.encoded());
    }
};

struct SessionBench {
    asio::io_context io;
    std::shared_ptr<testing::MemorySessionTransport> transport = std::make_shared<testing::MemorySessionTransport>();
    std::shared_ptr<MicSession> session;
    Stream stream;
    std::uint64_t delivered = 0;
    std::map<std::uint32_t, std::uint64_t> arrivals;
    std::vector<double> delaysUS;
    std::shared_ptr<RingStandIn> ring = std::make_shared<RingStandIn>(io.get_executor());
    bool toRing = false;
    platform::Task<void> run;

    SessionBench() {
        MicSession::Dependencies d;
        d.executor = io.get_executor();
        d.mainExecutor = io.get_executor();
        d.transportQueue = io.get_executor();
        d.store = SecureStore(std::make_shared<testing::FakeKeychain>());
        d.pipelines = SessionAudioPipelines::Dependencies::live(io.get_executor());
        d.pipelines.trace = [](const StateTraceRecord&) {};
        d.pipelines.verbose = [] { return false; };
        MicSession::Configuration configuration;
        configuration.identity = PairingIdentity(platform::P256SigningKey::generate());
        configuration.localName = "bench";
        configuration.switches = SessionSwitches{};
        session = MicSession::create(configuration, d);
        SessionHandlers handlers;
        handlers.onAudio = [this](AudioPacket packet) -> asio::awaitable<void> {
            ++delivered;
            auto found = arrivals.find(packet.sequence);
            if (found != arrivals.end()) {
                delaysUS.push_back(static_cast<double>(uptimeNS() - found->second) / 1000.0);
                arrivals.erase(found);
            }
            if (toRing) {
                auto pushing = ring->push(std::move(packet));
                co_await std::move(pushing);
            }
        };
        platform::Task<void> setting = platform::Task<void>::start(io.get_executor(), session->setHandlers(handlers));
        drive(io, [&] { return setting.isFinished(); });
        auto s = session;
        auto t = transport;
        auto body = [s, t]() -> asio::awaitable<void> {
            try {
                co_await s->run(t, false, std::nullopt);
            } catch (...) {
            }
        };
        run = platform::Task<void>::start(io.get_executor(), std::move(body));
        drive(io, [&] { return !transport->writtenFrames().empty(); });

        platform::P256SigningKey peer = platform::P256SigningKey::generate();
        ControlMessage hello;
        hello.kind = ControlMessage::Kind::hello;
        hello.publicKey = peer.publicKey().x963Representation();
        hello.signature = peer.signature(transport->pairingExporter());
        hello.capabilities = std::vector<std::string>{"audio-alac-s24-v1", "audio-alac-s24-t10", "connection-admission-v1"};
        ControlMessage approve;
        approve.kind = ControlMessage::Kind::approve;
        transport->push(testing::frameBytes(1, hello.encodedBytes()));
        transport->push(testing::frameBytes(1, approve.encodedBytes()));
        drive(io, [&] { return session->pairing().phase.confirmation().has_value(); });
        platform::Task<void> confirming = platform::Task<void>::start(io.get_executor(), session->confirm());
        drive(io, [&] { return session->pairing().isIdentityConfirmed(); });

        ControlMessage format;
        format.kind = ControlMessage::Kind::format;
        format.session = kEpoch;
        format.rate = 48'000;
        format.channels = 1;
        format.codec = stream.encoder->configuration();
        transport->push(testing::frameBytes(1, format.encodedBytes()));
        drive(io, [&] { return session->rxCodecEpoch() == kEpoch && session->microphoneGate().epoch == kEpoch; });
    }

    ~SessionBench() {
        run.cancel();
        drive(io, [&] { return run.isFinished(); });
    }
};

SessionBench& sessionBench() {
    static SessionBench* bench = new SessionBench();
    return *bench;
}

void BM_SessionReadLoop(benchmark::State& state) {
    SessionBench& b = sessionBench();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < kBatch; ++i) {
            std::vector<std::uint8_t> frame = b.stream.frame();
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        const std::uint64_t target = b.delivered + kBatch;
        state.ResumeTiming();
        b.transport->push(std::move(bytes));
        drive(b.io, [&] { return b.delivered >= target; });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same frames cut by a frame decoder and submitted to a receive pipeline directly, without a session.
struct PipelineBench {
    asio::io_context io;
    Stream stream;
    std::shared_ptr<SessionAudioPipelines> pipelines;
    std::uint64_t delivered = 0;

    PipelineBench() {
        SessionAudioPipelines::Dependencies d = SessionAudioPipelines::Dependencies::live(io.get_executor());
        d.trace = [](const StateTraceRecord&) {};
        d.verbose = [] { return false; };
        pipelines = SessionAudioPipelines::create(io.get_executor(), std::string("reference"), d);
        SessionAudioPipelines::Deliver deliver = [this](PipelineAudioBlock) -> asio::awaitable<void> {
            ++delivered;
            co_return;
        };
        SessionAudioPipelines::Failure failure = [](std::string) -> asio::awaitable<void> { co_return; };
        platform::Task<void> preparing = platform::Task<void>::start(
            io.get_executor(), pipelines->prepareReceiver(kEpoch, stream.encoder->configuration(),
                                                          {.allowMicrophoneGaps = true}, std::move(deliver),
                                                          std::move(failure)));
        drive(io, [&] { return preparing.isFinished(); });
    }
};

asio::awaitable<void> submitAll(std::shared_ptr<SessionAudioPipelines> pipelines, std::vector<std::uint8_t> bytes) {
    TransportFrameDecoder decoder;
    for (std::size_t offset = 0; offset < bytes.size(); offset += TransportFrameDecoder::maximumChunkByteCount) {
        const std::size_t count = std::min(bytes.size() - offset, TransportFrameDecoder::maximumChunkByteCount);
        decoder.append(std::span<const std::uint8_t>(bytes.data() + offset, count));
        while (auto frame = decoder.next()) {
            std::optional<ALACAudioPacket> packet =
                ALACAudioPacket::parse(frame->payload, ALACBlockDuration::tenMilliseconds);
            if (!packet) std::abort();
            auto receiving = pipelines->receive(std::move(*packet));
            co_await std::move(receiving);
        }
    }
}

void BM_ReferenceDecoderAndPipeline(benchmark::State& state) {
    static PipelineBench* b = new PipelineBench();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < kBatch; ++i) {
            std::vector<std::uint8_t> frame = b->stream.frame();
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        const std::uint64_t target = b->delivered + kBatch;
        state.ResumeTiming();
        platform::Task<void> submitting =
            platform::Task<void>::start(b->io.get_executor(), submitAll(b->pipelines, std::move(bytes)));
        drive(b->io, [&] { return b->delivered >= target && submitting.isFinished(); });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The floor: the same frames cut by a frame decoder, parsed and decoded directly on this thread, without a
// session, an executor hop or a pipeline job.
void BM_ReferenceDecoderAndCodec(benchmark::State& state) {
    Stream stream;
    std::shared_ptr<ALACCodec> decoder = ALACCodec::makeDecoder(stream.encoder->configuration());
    std::uint64_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < kBatch; ++i) {
            std::vector<std::uint8_t> frame = stream.frame();
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        state.ResumeTiming();
        TransportFrameDecoder frames;
        for (std::size_t offset = 0; offset < bytes.size(); offset += TransportFrameDecoder::maximumChunkByteCount) {
            const std::size_t count = std::min(bytes.size() - offset, TransportFrameDecoder::maximumChunkByteCount);
            frames.append(std::span<const std::uint8_t>(bytes.data() + offset, count));
            while (auto frame = frames.next()) {
                std::optional<ALACAudioPacket> packet =
                    ALACAudioPacket::parse(frame->payload, ALACBlockDuration::tenMilliseconds);
                if (!packet) std::abort();
                samples += decoder->decodeSerially(*packet).samples.size();
            }
        }
    }
    benchmark::DoNotOptimize(samples);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SessionArrivalToDeliveryDelay(benchmark::State& state) {
    SessionBench& b = sessionBench();
    b.delaysUS.clear();
    for (auto _ : state) {
        std::vector<std::uint8_t> frame = b.stream.frame();
        const std::size_t before = b.delaysUS.size();
        b.arrivals[b.stream.next - 1] = uptimeNS();
        b.transport->push(std::move(frame));
        drive(b.io, [&] { return b.delaysUS.size() > before; });
    }
    percentiles(state, b.delaysUS, "us");
}

void BM_SessionHandOffsFromReadToRing(benchmark::State& state) {
    SessionBench& b = sessionBench();
    b.toRing = true;
    // The session waits in its read: nothing is queued before the frame arrives.
    settle(b.io, *b.transport);
    std::vector<double> counts;
    for (auto _ : state) {
        const std::uint64_t target = b.ring->packets + 1;
        b.transport->push(b.stream.frame());
        std::size_t handlers = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (b.ring->packets < target) {
            b.io.restart();
            handlers += b.io.poll_one();
            if (std::chrono::steady_clock::now() > end) {
                std::fprintf(stderr, "the packet did not reach the ring\n");
                std::abort();
            }
        }
        counts.push_back(static_cast<double>(handlers) - 1.0);
        // What the packet left behind (the return from the ring, the loop's way back to its read) runs before
        // the next one.
        settle(b.io, *b.transport);
    }
    b.toRing = false;
    percentiles(state, counts, "handOffs");
}

} // namespace

// p50 and p99 of the repetitions beside google benchmark's mean.
using jorvale::bench::p50Statistic;
using jorvale::bench::p99Statistic;

BENCHMARK(BM_SessionReadLoop)->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("p50", p50Statistic)->ComputeStatistics("p99", p99Statistic);
BENCHMARK(BM_ReferenceDecoderAndPipeline)->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("p50", p50Statistic)->ComputeStatistics("p99", p99Statistic);
BENCHMARK(BM_ReferenceDecoderAndCodec)->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("p50", p50Statistic)->ComputeStatistics("p99", p99Statistic);
BENCHMARK(BM_SessionArrivalToDeliveryDelay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionHandOffsFromReadToRing)->Iterations(200);
