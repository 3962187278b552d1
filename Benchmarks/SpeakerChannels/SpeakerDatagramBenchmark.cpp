// Speaker datagrams: sealing and opening rates, the CPU a 48 kHz stereo stream costs per second of audio on
// loopback (fragment, seal, send, receive, open, reassemble), and the share of packets the repair fragment
// recovers under random fragment loss. Each measurement of ours runs beside a reference: bare AES-GCM over the
// same bytes, and bare UDP sockets carrying the same datagrams unsealed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "Platform/Security/AESGCM.h"
#include "Shared/Networking/SpeakerMediaChannel.h"
#include "Shared/Security/SpeakerMediaFragments.h"
#include "Shared/Security/SpeakerProgressCipher.h"

namespace jorvale {
namespace {

// One epoch for the whole file: keys are derived under it, packets carry it and the reassembly is
// told to expect it, so the three must agree.
constexpr std::uint64_t kEpoch = 3;
// A 20 ms block of 48 kHz stereo ALAC is typically a few kilobytes: four data fragments and the repair.
constexpr std::size_t kEncodingBytes = 4'000;
constexpr std::uint16_t kFrames = 960;
// 48'000 / 960 = 50 packets of 20 ms; the loops that speak of an audio second run this many.
constexpr int kPacketsPerAudioSecond = 48'000 / kFrames;

// A fixed 32-byte value in place of a session's exporter. Sender and receiver both take it from
// here, so they work from the same key material.
std::vector<std::uint8_t> binding() { return std::vector<std::uint8_t>(32, 0x3C); }

// The payload is shortened by the header, so header and payload together come to kEncodingBytes,
// the size the references pass to chunkCount. The bytes are a pattern, not real ALAC, since
// nothing here decodes them; packet 1 begins 1, 8, 15, and packet 2 has frameIndex 1'920.
ALACAudioPacket packet(std::uint32_t sequence) {
    ALACAudioPacket p;
    p.epoch = kEpoch;
    p.sequence = sequence;
    p.frameIndex = std::uint64_t(sequence) * kFrames;
    p.rate = 48'000;
    p.channels = 2;
    p.frameCount = kFrames;
    p.payload.resize(kEncodingBytes - ALACAudioPacket::kHeaderByteCount);
    for (std::size_t i = 0; i < p.payload.size(); ++i) p.payload[i] = static_cast<std::uint8_t>(i * 7 + sequence);
    return p;
}

// Counts CPU time of all threads in the process, so work on pool threads is included and sleeping
// adds almost nothing. Only differences between two readings mean anything.
double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_SealFragments(benchmark::State& state) {
    auto fragments = *SpeakerMediaFragments::make(binding(), kEpoch);
    ALACAudioPacket p = packet(1);
    std::size_t datagrams = 0;
    for (auto _ : state) {
        auto sealed = fragments.seal(p);
        datagrams += sealed->size();
        benchmark::DoNotOptimize(sealed);
    }
    state.counters["datagrams_per_s"] = benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
}

void BM_ReferenceAESGCMSealSameBytes(benchmark::State& state) {
    auto key = *SpeakerDatagramKeys::derive(binding(), kEpoch, SpeakerDatagramKind::mediaFragment);
    std::vector<std::uint8_t> chunk(1'172, 0x55);
    std::vector<std::uint8_t> nonce(12, 1);
    // The extra one stands for the repair fragment: four data chunks make five seals per
    // iteration.
    const std::size_t count = SpeakerMediaFragments::chunkCount(kEncodingBytes) + 1;
    std::size_t datagrams = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(platform::AESGCM::seal(key, nonce, chunk));
        datagrams += count;
    }
    state.counters["datagrams_per_s"] = benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
}

void BM_OpenAndReassembleFragments(benchmark::State& state) {
    auto fragments = *SpeakerMediaFragments::make(binding(), kEpoch);
    std::vector<std::vector<std::vector<std::uint8_t>>> sealed;
    // Sealing 64 packets ahead keeps its cost out of the loop, which then times opening and
    // reassembly alone.
    for (std::uint32_t s = 0; s < 64; ++s) sealed.push_back(*fragments.seal(packet(s)));
    SpeakerMediaFragments::Reassembly reassembly;
    std::uint32_t index = 0;
    std::size_t datagrams = 0;
    for (auto _ : state) {
        const auto& set = sealed[index % sealed.size()];
        std::optional<ALACAudioPacket> done;
        // Sequence numbers must keep rising for the window: re-stamp by re-sealing is too costly, so start a
        // fresh reassembly whenever the set list wraps.
        if (index % sealed.size() == 0) reassembly = SpeakerMediaFragments::Reassembly();
        // Stops one short of the end: the last datagram of a set is the repair, which is not
        // needed when no data fragment is missing. A set of five therefore counts as four below.
        for (std::size_t i = 0; i + 1 < set.size(); ++i) {
            auto fragment = fragments.open(set[i]);
            done = reassembly.insert(*fragment, Duration::zero(), kEpoch);
        }
        datagrams += set.size() - 1;
        benchmark::DoNotOptimize(done);
        ++index;
    }
    state.counters["datagrams_per_s"] = benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
}

void BM_ProgressSealAndOpen(benchmark::State& state) {
    auto cipher = *SpeakerProgressCipher::make(binding(), kEpoch);
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        // Braced initializers are evaluated left to right, so the third value sees the incremented
        // sequence: the first datagram carries 1 and 480, the second 2 and 960.
        auto datagram = cipher.seal({kEpoch, ++sequence, sequence * 480});
        benchmark::DoNotOptimize(cipher.open(datagram));
    }
    // Each iteration handles its datagram twice, one seal and one open, hence the factor of two.
    state.counters["datagrams_per_s"] = benchmark::Counter(double(state.iterations() * 2), benchmark::Counter::kIsRate);
}

// One second of audio per iteration through the real channels on loopback.
void BM_LoopbackStreamPerAudioSecond(benchmark::State& state) {
    asio::thread_pool pool(3);
    auto executor = pool.get_executor();
    auto receiver = SpeakerMediaChannel::make(executor);
    auto sender = SpeakerMediaChannel::make(executor);
    // Incremented on pool threads and read by the benchmark thread, so it has to be atomic.
    std::atomic<std::uint64_t> delivered{0};
    SpeakerMediaChannel::ReceiverRequest request;
    request.epoch = kEpoch;
    request.exporter = binding();
    request.local = platform::NetworkHost::parse("127.0.0.1");
    request.peer = request.local;
    request.ingressPacketCapacity = 64;
    request.onPacket = [&delivered](ALACAudioPacket) -> asio::awaitable<void> {
        ++delivered;
        co_return;
    };
    // Runs a coroutine on the pool and blocks the benchmark thread until it ends, rethrowing what
    // it threw. Because of that wait, the bodies may capture locals by reference.
    auto run = [&](auto body) { return asio::co_spawn(executor, body, asio::use_future).get(); };
    // The receiver goes first, because the sender's request needs the port it returns.
    const std::uint16_t port = run([&]() { return receiver->prepareReceiver(request); });
    SpeakerMediaChannel::SenderRequest send{kEpoch, binding(), request.local, request.peer, port, true};
    run([&]() { return sender->prepareSender(send); });
    std::uint32_t next = 0;
    double cpu = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        const double before = processCPUSeconds();
        // Counts from what has arrived, not from what was sent. If 48 of the first 50 packets
        // arrive, the next target is 98 rather than 100, so an old loss does not make each later
        // iteration wait out its deadline.
        const std::uint64_t target = delivered.load() + kPacketsPerAudioSecond;
        for (int i = 0; i < kPacketsPerAudioSecond; ++i) {
            ALACAudioPacket p = packet(next);
            for (;;) {
                // The same packet is offered again until it is accepted; next moves on only
                // afterwards, so sequence numbers have no gaps on the sending side.
                auto result = run([&]() { return sender->submit(p, std::nullopt); });
                if (result == SpeakerMediaChannel::Submission::sent) break;
                std::this_thread::sleep_for(std::chrono::microseconds(100));  // four in flight: let one complete
            }
            ++next;
        }
        // A packet the kernel dropped on the way never arrives: wait for the rest, not forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (delivered.load() < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        cpu += processCPUSeconds() - before;
        audioSeconds += 1;
    }
    state.counters["cpu_ms_per_audio_s"] = cpu * 1'000 / audioSeconds;
    state.counters["delivered_share"] = double(delivered.load()) / double(next);
    run([&]() { return sender->stop(std::nullopt); });
    run([&]() { return receiver->stop(std::nullopt); });
    // join returns only when the pool has no work left, so both channels are stopped before it. It
    // also keeps delivered alive for the handlers that hold a reference to it.
    pool.join();
}

// The same datagrams, unsealed, over bare loopback sockets: what the network alone costs.
void BM_ReferenceBareUDPPerAudioSecond(benchmark::State& state) {
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks a free one; getsockname writes it back into this
    // structure and connect then aims tx at it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(tx, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::size_t perPacket = SpeakerMediaFragments::chunkCount(kEncodingBytes) + 1;
    std::vector<std::uint8_t> datagram(1'200, 0x11);
    std::vector<std::uint8_t> buffer(2'000);
    double cpu = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        const double before = processCPUSeconds();
        for (int i = 0; i < kPacketsPerAudioSecond; ++i) {
            // One packet's datagrams are sent and then drained on the same thread, so no more than
            // one packet's worth waits in the socket buffer.
            for (std::size_t f = 0; f < perPacket; ++f) ::send(tx, datagram.data(), datagram.size(), 0);
            for (std::size_t f = 0; f < perPacket; ++f) ::recv(rx, buffer.data(), buffer.size(), 0);
        }
        cpu += processCPUSeconds() - before;
        audioSeconds += 1;
    }
    state.counters["cpu_ms_per_audio_s"] = cpu * 1'000 / audioSeconds;
    ::close(rx);
    ::close(tx);
}

// Random loss of single fragments (percent given by the argument): how many packets that lost something are
// recovered by their repair fragment.
void BM_RepairShareUnderRandomLoss(benchmark::State& state) {
    const double lossPercent = double(state.range(0));
    auto fragments = *SpeakerMediaFragments::make(binding(), kEpoch);
    // The fixed seed repeats the same sequence of losses from run to run, given the same number of
    // iterations.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> uniform(0, 100);
    std::uint64_t damaged = 0;
    std::uint64_t recovered = 0;
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint32_t sequence = 0;
    // Lives through the whole run without a reset, as every packet is freshly sealed under a
    // rising sequence number.
    SpeakerMediaFragments::Reassembly reassembly;
    Duration now;
    for (auto _ : state) {
        for (int i = 0; i < kPacketsPerAudioSecond; ++i) {
            auto set = *fragments.seal(packet(sequence++));
            bool lost = false;
            std::optional<ALACAudioPacket> done;
            for (const auto& datagram : set) {
                // The draw lies in [0, 100), so an argument of 5 drops about one datagram in
                // twenty, repair fragments included.
                if (uniform(random) < lossPercent) {
                    lost = true;
                    continue;
                }
                done = reassembly.insert(*fragments.open(datagram), now, kEpoch);
                // Once the packet is complete the rest of its set is neither drawn nor opened. A
                // repair that would have been lost after all data arrived thus does not mark the
                // packet as damaged.
                if (done) break;
            }
            ++sent;
            damaged += lost;
            delivered += done.has_value();
            recovered += lost && done.has_value();
            // A simulated clock: each packet advances it by its own length, 960 / 48'000 s = 20
            // ms, however fast the loop runs.
            now += Duration::milliseconds(20);
        }
    }
    state.counters["packets_delivered_share"] = double(delivered) / double(sent);
    // With nothing damaged there is no share to compute, and 1.0 avoids dividing zero by zero. If
    // 19 of 20 damaged packets complete, it reports 0.95.
    state.counters["damaged_recovered_share"] = damaged ? double(recovered) / double(damaged) : 1.0;
}

BENCHMARK(BM_SealFragments);
BENCHMARK(BM_ReferenceAESGCMSealSameBytes);
BENCHMARK(BM_OpenAndReassembleFragments);
BENCHMARK(BM_ProgressSealAndOpen);
// The work runs on pool threads while the benchmark thread mostly waits, so wall time, not that
// thread's CPU time, has to decide the number of iterations.
BENCHMARK(BM_LoopbackStreamPerAudioSecond)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceBareUDPPerAudioSecond)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepairShareUnderRandomLoss)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jorvale
