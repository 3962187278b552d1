// Encode and decode throughput of 10 ms blocks (48 kHz, 24-bit, mono and stereo): our codec and
// libavcodec's on the same input in the same run. Compare the items_per_second (frames) of the
// matching Ours/Reference pairs; the counter "bytes_per_block" shows what each encoder produced.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "Codecs/AppleALAC/JVALAC.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 480;
constexpr std::uint32_t kBlocks = 200;  // two seconds of audio, cycled

// Music-like input: a slow sweep at -6 dB plus quiet noise in the low bits, the right channel
// delayed and a little softer.
std::vector<std::int32_t> makeInput(std::uint32_t channels) {
    std::mt19937 generator(42);
    std::normal_distribution<double> noise(0.0, 64.0);
    const std::uint32_t frames = kBlock * kBlocks;
    std::vector<std::int32_t> samples(std::size_t{frames} * channels);
    double phase = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double frequency = 50.0 * std::pow(2.0, 8.0 * i / frames);
        phase += 2 * M_PI * frequency / kRate;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double value = 0.5 * 8388607.0 * std::sin(phase - 0.3 * c) * (c == 0 ? 1.0 : 0.8) + noise(generator);
            samples[std::size_t{i} * channels + c] = static_cast<std::int32_t>(std::lround(value));
        }
    }
    return samples;
}

std::vector<std::uint8_t> pack(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint32_t>(samples[i]);
        out[3 * i] = static_cast<std::uint8_t>(v);
        out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    }
    return out;
}

struct OurPackets {
    std::vector<std::uint8_t> cookie;
    std::vector<std::vector<std::uint8_t>> packets;
};

OurPackets encodeOurs(std::uint32_t channels) {
    OurPackets result;
    JVALACEncoder* encoder = jv_alac_encoder_create_for_block(kRate, channels, kBlock);
    result.cookie.resize(JV_ALAC_COOKIE_SIZE);
    if (encoder == nullptr || jv_alac_cookie(encoder, result.cookie.data(), JV_ALAC_COOKIE_SIZE) != JV_ALAC_COOKIE_SIZE) {
        jv_alac_encoder_destroy(encoder);
        throw std::runtime_error("encoder set-up failed");
    }
    const auto pcm = pack(makeInput(channels));
    std::vector<std::uint8_t> out(kBlock * 10 + 1);
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
        const int32_t length =
            jv_alac_encode(encoder, pcm.data() + std::size_t{b} * kBlock * channels * 3, kBlock, out.data(),
                           static_cast<uint32_t>(out.size()));
        if (length <= 0) {
            throw std::runtime_error("encode failed");
        }
        result.packets.emplace_back(out.begin(), out.begin() + length);
    }
    jv_alac_encoder_destroy(encoder);
    return result;
}

void OursEncode(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    JVALACEncoder* encoder = jv_alac_encoder_create_for_block(kRate, channels, kBlock);
    if (encoder == nullptr) {
        state.SkipWithError("encoder refused");
        return;
    }
    const auto pcm = pack(makeInput(channels));
    std::vector<std::uint8_t> out(kBlock * 10 + 1);
    std::uint32_t b = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const int32_t length = jv_alac_encode(encoder, pcm.data() + std::size_t{b} * kBlock * channels * 3, kBlock,
                                              out.data(), static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(length);
        if (length <= 0) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes += static_cast<std::uint64_t>(length);
        b = (b + 1) % kBlocks;
    }
    jv_alac_encoder_destroy(encoder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
    state.counters["bytes_per_block"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

// libavcodec's encoder takes the block length as its frame size; it then writes each 10 ms block as a
// frame that states its own length.
void ReferenceEncode(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_fmt = AV_SAMPLE_FMT_S32P;
    context->bits_per_raw_sample = 24;
    context->sample_rate = kRate;
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
    if (avcodec_open2(context, codec, nullptr) != 0) {
        avcodec_free_context(&context);
        state.SkipWithError("libavcodec's ALAC encoder is missing");
        return;
    }
    context->frame_size = kBlock;
    const auto samples = makeInput(channels);
    std::vector<AVFrame*> frames(kBlocks);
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
        frames[b] = frame;
    }
    AVPacket* packet = av_packet_alloc();
    std::uint32_t b = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (avcodec_send_frame(context, frames[b]) != 0 || avcodec_receive_packet(context, packet) != 0) {
            state.SkipWithError("libavcodec refused a block");
            break;
        }
        bytes += static_cast<std::uint64_t>(packet->size);
        av_packet_unref(packet);
        b = (b + 1) % kBlocks;
    }
    av_packet_free(&packet);
    for (AVFrame*& frame : frames) {
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
    state.counters["bytes_per_block"] = benchmark::Counter(double(bytes) / double(std::max<std::int64_t>(1, state.iterations())));
}

// Both decoders decode the same packets: the ones our encoder made from the common input.
void OursDecode(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const OurPackets stream = encodeOurs(channels);
    JVALACDecoder* decoder =
        jv_alac_decoder_create_for_block(stream.cookie.data(), JV_ALAC_COOKIE_SIZE, kRate, channels, kBlock);
    if (decoder == nullptr) {
        state.SkipWithError("decoder refused");
        return;
    }
    std::vector<float> out(kBlock * channels);
    std::uint32_t b = 0;
    for (auto _ : state) {
        const auto& packet = stream.packets[b];
        const int32_t frames = jv_alac_decode_float(decoder, packet.data(), static_cast<uint32_t>(packet.size()), kBlock,
                                                    out.data(), static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(frames);
        if (frames != static_cast<int32_t>(kBlock)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % kBlocks;
    }
    jv_alac_decoder_destroy(decoder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

void ReferenceDecode(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    OurPackets stream = encodeOurs(channels);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    constexpr int kAtomBytes = 36;
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(kAtomBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    context->extradata_size = kAtomBytes;
    const std::uint8_t header[12] = {0, 0, 0, kAtomBytes, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    std::memcpy(context->extradata, header, 12);
    std::memcpy(context->extradata + 12, stream.cookie.data(), JV_ALAC_COOKIE_SIZE);
    context->sample_rate = kRate;
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
    if (avcodec_open2(context, codec, nullptr) != 0) {
        avcodec_free_context(&context);
        state.SkipWithError("libavcodec's ALAC decoder is missing");
        return;
    }
    // libavcodec reads ahead into a zeroed tail behind every packet.
    std::vector<int> sizes;
    for (auto& packet : stream.packets) {
        sizes.push_back(static_cast<int>(packet.size()));
        packet.resize(packet.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::uint32_t b = 0;
    for (auto _ : state) {
        packet->data = stream.packets[b].data();
        packet->size = sizes[b];
        if (avcodec_send_packet(context, packet) != 0 || avcodec_receive_frame(context, frame) != 0) {
            state.SkipWithError("libavcodec refused a packet");
            break;
        }
        benchmark::DoNotOptimize(frame->extended_data[0]);
        av_frame_unref(frame);
        b = (b + 1) % kBlocks;
    }
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

BENCHMARK(OursEncode)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(ReferenceEncode)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(OursDecode)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(ReferenceDecode)->ArgName("channels")->Arg(1)->Arg(2);

}  // namespace
