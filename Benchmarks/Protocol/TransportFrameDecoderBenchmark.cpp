// Frame decoder throughput for a session-like stream: control frames mixed with mono and stereo audio frames,
// delivered in reads of random sizes up to one full read (65,536 bytes), as the read loop sees them.
#include "Shared/Protocol/TransportFrameDecoder.h"

#include "Shared/Protocol/ControlMessage.h"
#include "Shared/Protocol/TransportFrameEncoder.h"

#include <benchmark/benchmark.h>

#include <random>

namespace jorvale {
namespace {

// An encoded byte stream and the reads it arrives in. The chunk sizes add up to the size of
// `bytes`, so a reader can step through them by offset without a bounds check.
struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> chunkSizes;
    std::size_t frames = 0;
};

Stream makeStream(std::size_t maximumChunk) {
    // The fixed seed repeats the stream from run to run. The frames are drawn before the chunk
    // sizes, so each benchmark argument decodes the same bytes and only the cuts differ.
    std::mt19937 random(42);
    Stream stream;
    ControlMessage progress;
    progress.kind = ControlMessage::Kind::speakerProgress;
    progress.session = 7;
    progress.playedFrames = 123'456'789;
    progress.receivedThrough = 123'456'000;
    auto control = progress.encodedBytes();
    // Stops at the first whole frame that reaches 8,388,608 bytes, so the stream never ends inside
    // a frame.
    while (stream.bytes.size() < (8u << 20)) {
        std::vector<std::uint8_t> frame;
        switch (random() % 4) {
        case 0: frame = TransportFrameEncoder::encode(TransportFrameEncoder::Payload::raw(1, control)); break;
        default: {
            ALACAudioPacket packet;
            packet.epoch = 7;
            packet.rate = 48'000;
            packet.channels = random() % 2 ? 1 : 2;
            packet.frameCount = 480;
            // 200 to 2,599 copies of one random byte.
            packet.payload.assign(200 + random() % 2'400, std::uint8_t(random()));
            frame = TransportFrameEncoder::encode(TransportFrameEncoder::Payload::alac(packet));
        }
        }
        stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
        ++stream.frames;
    }
    std::uniform_int_distribution<std::size_t> size(1, maximumChunk);
    for (std::size_t done = 0; done < stream.bytes.size();) {
        std::size_t n = std::min(size(random), stream.bytes.size() - done);
        stream.chunkSizes.push_back(n);
        done += n;
    }
    return stream;
}

void decodeMixedFrames(benchmark::State& state) {
    const Stream stream = makeStream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // A fresh decoder per pass starts with no bytes left from the last one; its construction
        // is timed too.
        TransportFrameDecoder decoder;
        std::size_t offset = 0, frames = 0;
        for (std::size_t n : stream.chunkSizes) {
            decoder.append(std::span<const std::uint8_t>(stream.bytes.data() + offset, n));
            offset += n;
            // One read may complete no frame or several: with reads of at most 1,500 bytes, a
            // 2,599-byte payload spans at least two.
            while (auto frame = decoder.next()) {
                benchmark::DoNotOptimize(frame->payload.data());
                ++frames;
            }
        }
        if (frames != stream.frames) state.SkipWithError("frame count mismatch");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["frames"] = static_cast<double>(stream.frames);
}

BENCHMARK(decodeMixedFrames)->Arg(1'500)->Arg(16'384)->Arg(65'536)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jorvale
