// Our ALAC codec against libavcodec's on the same 10 ms blocks (48 kHz, 24-bit, mono and stereo), two seconds
// of a sweep and of speech-like audio.
//
// Every iteration is one round: both sides code the whole signal once, in an order drawn at random, so a busy
// machine slows both alike and neither always runs with the warmer cache. Counters:
//   ours_us, reference_us   mean time of one side for the two seconds of audio, with ours_p50_us,
//                           ours_p99_us, reference_p50_us and reference_p99_us over the rounds
//   speed_ratio             median over the rounds of reference time / our time (above 1: ours is faster)
//   size_ratio              our bytes / libavcodec's bytes for the same input (below 1: ours is smaller)
// The encoders are compared at each of libavcodec's compression levels 0, 1 and 2. Level 0 stores the audio
// uncompressed, so there it is compared with our stored (escape) frames, and levels 1 and 2 with our
// compressing encoder; the decoders on the packets our compressing encoder made. Before timing, every stream is checked to decode bit for bit to its input: ours with our
// decoder and libavcodec's, libavcodec's with its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "Codecs/AppleALAC/JVALAC.h"
#include "Tests/Support/TestSignals.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<std::uint8_t>>;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 480;
constexpr std::uint32_t kBlocks = 200;  // two seconds
constexpr int kAtomBytes = 36;          // 'alac' atom: 12 header bytes and the 24-byte cookie

enum Signal { sweep, speech };

std::vector<std::int32_t> makeInput(Signal signal, std::uint32_t channels) {
    return signal == sweep ? jorvale::testsignals::sineSweep(kRate * 2, channels, kRate, 0.5)
                           : jorvale::testsignals::speechLike(kRate * 2, channels, kRate, 7);
}

const char* signalName(Signal signal) { return signal == sweep ? "sweep" : "speech"; }

// Median of the per-round ratios: robust against the rounds a busy machine spoils.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct Ours {
    explicit Ours(std::uint32_t channels) : channels(channels) {
        encoder = jv_alac_encoder_create_for_block(kRate, channels, kBlock);
        cookie.resize(JV_ALAC_COOKIE_SIZE);
        if (encoder == nullptr ||
            jv_alac_cookie(encoder, cookie.data(), JV_ALAC_COOKIE_SIZE) != JV_ALAC_COOKIE_SIZE) {
            jv_alac_encoder_destroy(encoder);
            throw std::runtime_error("encoder set-up failed");
        }
        decoder = jv_alac_decoder_create_for_block(cookie.data(), JV_ALAC_COOKIE_SIZE, kRate, channels, kBlock);
        if (decoder == nullptr) {
            jv_alac_encoder_destroy(encoder);
            throw std::runtime_error("decoder set-up failed");
        }
        out.resize(kBlock * 10 + 1);
        pcm.resize(std::size_t{kBlock} * channels * 3);
    }
    ~Ours() {
        jv_alac_encoder_destroy(encoder);
        jv_alac_decoder_destroy(decoder);
    }

    // The whole signal; the packets are kept only when asked.
    // `stored`: escape frames only (what libavcodec's level 0 writes).
    std::uint64_t encode(const std::vector<std::uint8_t>& input, Packets* packets, bool stored = false) {
        std::uint64_t bytes = 0;
        for (std::uint32_t b = 0; b < kBlocks; ++b) {
            const std::uint8_t* block = input.data() + std::size_t{b} * kBlock * channels * 3;
            const int32_t length =
                stored ? jv_alac_encode_uncompressed(encoder, block, kBlock, out.data(), static_cast<uint32_t>(out.size()))
                       : jv_alac_encode(encoder, block, kBlock, out.data(), static_cast<uint32_t>(out.size()));
            if (length <= 0) return 0;
            bytes += static_cast<std::uint64_t>(length);
            if (packets) packets->emplace_back(out.begin(), out.begin() + length);
        }
        return bytes;
    }

    // Decodes every packet; appends the samples when `samples` is given.
    bool decode(const Packets& packets, std::vector<std::int32_t>* samples) {
        for (const auto& packet : packets) {
            const int32_t frames = jv_alac_decode(decoder, packet.data(), static_cast<uint32_t>(packet.size()),
                                                  pcm.data(), static_cast<uint32_t>(pcm.size()));
            if (frames != static_cast<int32_t>(kBlock)) return false;
            if (samples) {
                auto part = jorvale::testsignals::unpackS24(pcm.data(), std::size_t{kBlock} * channels);
                samples->insert(samples->end(), part.begin(), part.end());
            }
        }
        return true;
    }

    std::uint32_t channels;
    JVALACEncoder* encoder = nullptr;
    JVALACDecoder* decoder = nullptr;
    std::vector<std::uint8_t> cookie;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> pcm;
};

// libavcodec's encoder at one compression level; it takes the block length as its frame size and writes each
// block as a frame that states its own length.
struct ReferenceEncoder {
    ReferenceEncoder(std::uint32_t channels, int level, const std::vector<std::int32_t>& samples) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
        context = avcodec_alloc_context3(codec);
        context->sample_fmt = AV_SAMPLE_FMT_S32P;
        context->bits_per_raw_sample = 24;
        context->sample_rate = kRate;
        context->compression_level = level;
        av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
        context->frame_size = kBlock;
        if (avcodec_open2(context, codec, nullptr) != 0) {
            avcodec_free_context(&context);
            return;
        }
        for (std::uint32_t b = 0; b < kBlocks; ++b) {
            AVFrame* frame = av_frame_alloc();
            frame->nb_samples = kBlock;
            frame->format = AV_SAMPLE_FMT_S32P;
            av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
            av_frame_get_buffer(frame, 0);
            for (std::uint32_t c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<std::int32_t*>(frame->extended_data[c]);
                for (std::uint32_t i = 0; i < kBlock; ++i) {
                    plane[i] = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(samples[(std::size_t{b} * kBlock + i) * channels + c]) << 8);
                }
            }
            frames.push_back(frame);
        }
        packet = av_packet_alloc();
    }
    ~ReferenceEncoder() {
        av_packet_free(&packet);
        for (AVFrame*& frame : frames) av_frame_free(&frame);
        avcodec_free_context(&context);
    }
    bool ready() const { return context != nullptr; }

    std::uint64_t encode(Packets* packets) {
        std::uint64_t bytes = 0;
        for (AVFrame* frame : frames) {
            if (avcodec_send_frame(context, frame) != 0 || avcodec_receive_packet(context, packet) != 0) return 0;
            bytes += static_cast<std::uint64_t>(packet->size);
            if (packets) packets->emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        return bytes;
    }

    AVCodecContext* context = nullptr;
    std::vector<AVFrame*> frames;
    AVPacket* packet = nullptr;
};

// libavcodec's decoder, given a cookie inside an 'alac' atom as its extradata.
struct ReferenceDecoder {
    ReferenceDecoder(const std::uint8_t* cookie, std::uint32_t channels) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
        context = avcodec_alloc_context3(codec);
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(kAtomBytes + AV_INPUT_BUFFER_PADDING_SIZE));
        context->extradata_size = kAtomBytes;
        const std::uint8_t header[12] = {0, 0, 0, kAtomBytes, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
        std::memcpy(context->extradata, header, 12);
        std::memcpy(context->extradata + 12, cookie, JV_ALAC_COOKIE_SIZE);
        context->sample_rate = kRate;
        av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
        if (avcodec_open2(context, codec, nullptr) != 0) avcodec_free_context(&context);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~ReferenceDecoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
    bool ready() const { return context != nullptr; }

    // `packets` carry libavcodec's zeroed tail behind their `sizes` bytes.
    bool decode(Packets& packets, const std::vector<int>& sizes, std::vector<std::int32_t>* samples) {
        for (std::size_t p = 0; p < packets.size(); ++p) {
            packet->data = packets[p].data();
            packet->size = sizes[p];
            if (avcodec_send_packet(context, packet) != 0 || avcodec_receive_frame(context, frame) != 0) return false;
            if (samples) {
                const int channels = frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i) {
                    for (int c = 0; c < channels; ++c) {
                        samples->push_back(reinterpret_cast<const std::int32_t*>(frame->extended_data[c])[i] >> 8);
                    }
                }
            }
            av_frame_unref(frame);
        }
        packet->data = nullptr;
        packet->size = 0;
        return true;
    }

    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

std::vector<int> padForReference(Packets& packets) {
    std::vector<int> sizes;
    for (auto& packet : packets) {
        sizes.push_back(static_cast<int>(packet.size()));
        packet.resize(packet.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    return sizes;
}

// The cookie libavcodec's encoder announces, as our decoder takes it.
std::vector<std::uint8_t> referenceCookie(const AVCodecContext* context) {
    if (context->extradata_size < kAtomBytes) return {};
    return std::vector<std::uint8_t>(context->extradata + 12, context->extradata + kAtomBytes);
}

template <typename Work>
double seconds(Work&& work) {
    const auto began = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - began).count();
}

double percentileOf(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Rounds {
    std::vector<double> ratios;
    std::vector<double> ours;
    std::vector<double> reference;

    void add(double oursSeconds, double referenceSeconds) {
        ours.push_back(oursSeconds);
        reference.push_back(referenceSeconds);
        ratios.push_back(referenceSeconds / oursSeconds);
    }
    void report(benchmark::State& state) const {
        const double rounds = std::max<double>(1, double(ratios.size()));
        double oursSum = 0, referenceSum = 0;
        for (double value : ours) oursSum += value;
        for (double value : reference) referenceSum += value;
        state.counters["ours_us"] = benchmark::Counter(oursSum / rounds * 1e6);
        state.counters["ours_p50_us"] = benchmark::Counter(percentileOf(ours, 0.5) * 1e6);
        state.counters["ours_p99_us"] = benchmark::Counter(percentileOf(ours, 0.99) * 1e6);
        state.counters["reference_us"] = benchmark::Counter(referenceSum / rounds * 1e6);
        state.counters["reference_p50_us"] = benchmark::Counter(percentileOf(reference, 0.5) * 1e6);
        state.counters["reference_p99_us"] = benchmark::Counter(percentileOf(reference, 0.99) * 1e6);
        state.counters["speed_ratio"] = benchmark::Counter(median(ratios));
    }
};

// One round per iteration: each side runs once, in an order drawn from `seed`.
template <typename OursWork, typename ReferenceWork>
Rounds interleave(benchmark::State& state, unsigned seed, OursWork&& ours, ReferenceWork&& reference) {
    std::mt19937 order(seed);
    Rounds rounds;
    for (auto _ : state) {
        double oursSeconds = 0, referenceSeconds = 0;
        if (order() & 1) {
            oursSeconds = seconds(ours);
            referenceSeconds = seconds(reference);
        } else {
            referenceSeconds = seconds(reference);
            oursSeconds = seconds(ours);
        }
        rounds.add(oursSeconds, referenceSeconds);
    }
    return rounds;
}

void Encode(benchmark::State& state) {
    const auto signal = static_cast<Signal>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    const int level = static_cast<int>(state.range(2));
    const bool stored = level == 0;
    state.SetLabel(std::string(signalName(signal)) + (stored ? " stored" : " compressed") + " vs libavcodec level " +
                   std::to_string(level));
    const auto samples = makeInput(signal, channels);
    const auto input = jorvale::testsignals::packS24(samples);
    Ours ours(channels);
    ReferenceEncoder reference(channels, level, samples);
    if (!reference.ready()) {
        state.SkipWithError("libavcodec's ALAC encoder is missing");
        return;
    }

    // Each stream must give back the input exactly: ours through both decoders, libavcodec's through its own
    // (our decoder takes only cookies whose frame-byte limit is ours).
    Packets ourPackets, referencePackets;
    const std::uint64_t ourBytes = ours.encode(input, &ourPackets, stored);
    const std::uint64_t referenceBytes = reference.encode(&referencePackets);
    {
        std::vector<std::int32_t> byOurs, byReference, referenceByReference;
        ReferenceDecoder check(ours.cookie.data(), channels);
        const auto cookie = referenceCookie(reference.context);
        Packets padded = ourPackets;
        const auto sizes = padForReference(padded);
        Packets referencePadded = referencePackets;
        const auto referenceSizes = padForReference(referencePadded);
        const char* failed = nullptr;
        if (ourBytes == 0 || referenceBytes == 0 || cookie.size() != JV_ALAC_COOKIE_SIZE) {
            failed = "an encoder refused a block";
        } else if (!ours.decode(ourPackets, &byOurs) || byOurs != samples) {
            failed = "our stream is not bit-exact through our decoder";
        } else if (!check.ready() || !check.decode(padded, sizes, &byReference) || byReference != samples) {
            failed = "our stream is not bit-exact through libavcodec's decoder";
        } else {
            ReferenceDecoder own(cookie.data(), channels);
            if (!own.ready() || !own.decode(referencePadded, referenceSizes, &referenceByReference) ||
                referenceByReference != samples) {
                failed = "libavcodec's stream is not bit-exact through its decoder";
            }
        }
        if (failed) {
            state.SkipWithError(failed);
            return;
        }
    }

    const Rounds rounds = interleave(state, 11, [&] { benchmark::DoNotOptimize(ours.encode(input, nullptr, stored)); },
                                     [&] { benchmark::DoNotOptimize(reference.encode(nullptr)); });
    rounds.report(state);
    state.counters["size_ratio"] = benchmark::Counter(double(ourBytes) / double(referenceBytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlocks * kBlock);
}

// Both decoders decode the same packets: the ones our encoder made from the common input.
void Decode(benchmark::State& state) {
    const auto signal = static_cast<Signal>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    state.SetLabel(signalName(signal));
    const auto samples = makeInput(signal, channels);
    Ours ours(channels);
    Packets packets;
    ours.encode(jorvale::testsignals::packS24(samples), &packets);
    ReferenceDecoder reference(ours.cookie.data(), channels);
    if (!reference.ready()) {
        state.SkipWithError("libavcodec's ALAC decoder is missing");
        return;
    }
    Packets padded = packets;
    const auto sizes = padForReference(padded);
    std::vector<std::int32_t> byOurs, byReference;
    if (!ours.decode(packets, &byOurs) || !reference.decode(padded, sizes, &byReference) || byOurs != samples ||
        byReference != samples) {
        state.SkipWithError("a round trip is not bit-exact");
        return;
    }

    const Rounds rounds = interleave(state, 13, [&] { benchmark::DoNotOptimize(ours.decode(packets, nullptr)); },
                                     [&] { benchmark::DoNotOptimize(reference.decode(padded, sizes, nullptr)); });
    rounds.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlocks * kBlock);
}

BENCHMARK(Encode)->ArgNames({"signal", "channels", "level"})->ArgsProduct({{sweep, speech}, {1, 2}, {0, 1, 2}});
BENCHMARK(Decode)->ArgNames({"signal", "channels"})->ArgsProduct({{sweep, speech}, {1, 2}});

}  // namespace
