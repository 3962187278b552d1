// Interoperability with an independent implementation of the format (libavcodec), both directions.
#include "Codecs/AppleALAC/JVALAC.h"
#include "Tests/Codecs/JVALACTestHandles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "Codecs/ALAC/ALACBitReader.h"
#include "Codecs/ALAC/ALACDecoder.h"
#include "Codecs/ALAC/ALACEncoder.h"
#include "Tests/Support/TestSignals.h"

namespace jorvale {
namespace {

using testsignals::packS24;
using testsignals::sineSweep;
using testsignals::toFloat;
using testsignals::whiteNoise;

// libavcodec's decoder, given our magic cookie inside an 'alac' atom as its extradata.
class ReferenceDecoder {
public:
    // Rebuilds the 36-byte extradata that libavcodec expects: a 12-byte atom header, then the 24
    // cookie bytes. Extradata, rate and layout have to be in place before avcodec_open2, because
    // the codec parses them while opening. A fatal assertion cannot be used in a constructor, so
    // the open result is stored and tests check opened() before they decode.
    ReferenceDecoder(const std::uint8_t* cookie, std::uint32_t rate, std::uint32_t channels) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
        context_ = avcodec_alloc_context3(codec);
        constexpr int kAtomBytes = 36;
        // The buffer comes from the av_malloc family because avcodec_free_context releases it. The
        // zeroed padding past the 36 bytes is demanded by libavcodec, whose readers may run beyond
        // the stated size.
        context_->extradata = static_cast<std::uint8_t*>(av_mallocz(kAtomBytes + AV_INPUT_BUFFER_PADDING_SIZE));
        context_->extradata_size = kAtomBytes;
        // Atom size as a big-endian 32-bit number, where 36 fits in the last byte, then the type,
        // then four zero bytes of version and flags.
        const std::uint8_t header[12] = {0, 0, 0, kAtomBytes, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
        std::memcpy(context_->extradata, header, 12);
        std::memcpy(context_->extradata + 12, cookie, JV_ALAC_COOKIE_SIZE);
        context_->sample_rate = static_cast<int>(rate);
        av_channel_layout_default(&context_->ch_layout, static_cast<int>(channels));
        opened_ = avcodec_open2(context_, codec, nullptr) == 0;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~ReferenceDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    bool opened() const { return opened_; }

    // Interleaved 24-bit samples of one frame, or nothing when libavcodec refuses it.
    std::vector<std::int32_t> decode(const std::uint8_t* data, std::size_t length) {
        // libavcodec may read past the end of a packet, so the frame is copied in front of zeroed
        // padding. The packet size still states the real length, which keeps the padding out of
        // the decoded data.
        std::vector<std::uint8_t> padded(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), data, length);
        packet_->data = padded.data();
        packet_->size = static_cast<int>(length);
        std::vector<std::int32_t> out;
        if (avcodec_send_packet(context_, packet_) < 0) {
            return out;
        }
        // One packet can yield several frames or none, so frames are taken until the decoder asks
        // for more input.
        while (avcodec_receive_frame(context_, frame_) == 0) {
            EXPECT_EQ(frame_->format, AV_SAMPLE_FMT_S32P);
            const int channels = frame_->ch_layout.nb_channels;
            for (int i = 0; i < frame_->nb_samples; ++i) {
                for (int c = 0; c < channels; ++c) {
                    // Planes hold 24-bit samples in the upper bits of 32-bit words. The arithmetic
                    // shift restores value and sign: 0xFFFFFF00 becomes -1. Walking frames outside
                    // and channels inside turns the planes into interleaved order.
                    out.push_back(reinterpret_cast<const std::int32_t*>(frame_->extended_data[c])[i] >> 8);
                }
            }
        }
        // The packet only borrows the local buffer, which dies on return, so the pointer is
        // cleared and the packet can be reused for the next call.
        packet_->data = nullptr;
        packet_->size = 0;
        return out;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool opened_ = false;
};

// libavcodec's encoder of 24-bit audio (its frames are 4096 frames long, the last one shorter).
struct ReferenceStream {
    std::vector<std::uint8_t> cookie;  // the 24 bytes inside the extradata atom
    std::vector<std::vector<std::uint8_t>> packets;
    // Stays 0 when the encoder could not be opened; cookie and packets are then empty too, which
    // the callers' size assertions catch.
    std::uint32_t frameLength = 0;
};

// Encodes interleaved samples in one run: open the encoder, copy out its cookie and frame length,
// feed frame after frame while collecting packets, then flush. When opening fails it returns an
// empty stream instead of failing the test itself.
ReferenceStream referenceEncode(const std::vector<std::int32_t>& samples, std::uint32_t rate, std::uint32_t channels,
                                int compressionLevel) {
    ReferenceStream stream;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_fmt = AV_SAMPLE_FMT_S32P;
    context->bits_per_raw_sample = 24;
    context->sample_rate = static_cast<int>(rate);
    context->compression_level = compressionLevel;
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
    if (avcodec_open2(context, codec, nullptr) != 0) {
        avcodec_free_context(&context);
        return stream;
    }
    EXPECT_EQ(context->extradata_size, 36);
    // Skips the 12-byte atom header, the reverse of what ReferenceDecoder adds, because our
    // decoders take the bare 24-byte cookie.
    stream.cookie.assign(context->extradata + 12, context->extradata + 36);
    // The frame size is chosen by the encoder while it opens, so it can be read only after
    // avcodec_open2.
    stream.frameLength = static_cast<std::uint32_t>(context->frame_size);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const std::size_t total = samples.size() / channels;
    // Takes whatever packets are ready. The bytes are copied before the unref, which releases the
    // packet's buffer.
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            stream.packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    // A tail shorter than a full frame is sent with its own length: 9192 frames go out as 4096,
    // 4096 and 1000, and a 480-frame input is a single short frame.
    for (std::size_t start = 0; start < total; start += stream.frameLength) {
        const std::size_t count = std::min<std::size_t>(stream.frameLength, total - start);
        // av_frame_get_buffer sizes the planes from sample count, format and layout, so all three
        // come first. They are set again on every pass because av_frame_unref below resets them.
        frame->nb_samples = static_cast<int>(count);
        frame->format = AV_SAMPLE_FMT_S32P;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        for (std::uint32_t c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<std::int32_t*>(frame->extended_data[c]);
            for (std::size_t i = 0; i < count; ++i) {
                // Moves the 24 bits to the top of the word, the alignment decode() undoes. The
                // shift is done unsigned so that negative samples are well defined: -1 becomes
                // 0xFFFFFF00.
                plane[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples[(start + i) * channels + c]) << 8);
            }
        }
        EXPECT_EQ(avcodec_send_frame(context, frame), 0);
        // The encoder keeps its own reference to the samples if it still needs them, so the frame
        // can be emptied for the next pass.
        av_frame_unref(frame);
        drain();
    }
    // A null frame tells the encoder that the input has ended. Packets it still holds come out
    // only after this, hence the second drain.
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return stream;
}

using codectest::cookieOf;
using codectest::DecoderPtr;
using codectest::EncoderPtr;

struct SignalCase {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
    // Frames per encoded block. makeSignal ignores it and takes its length as a separate argument.
    std::uint32_t block;
    int kind;  // 0 sweep, 1 full-scale noise, 2 quiet noise, 3 silence
};

// Returns frames x channels interleaved samples. Noise seeds are fixed, so a failing case can be
// repeated with the same input.
std::vector<std::int32_t> makeSignal(const SignalCase& c, std::uint32_t frames) {
    switch (c.kind) {
    case 0:
        return sineSweep(frames, c.channels, c.rate);
    case 1:
        return whiteNoise(frames, c.channels, testsignals::kMax24, 7);
    case 2:
        return whiteNoise(frames, c.channels, 300, 11);
    default:
        // Parentheses are needed here: braces would build a two-element vector instead of a run of
        // zeros.
        return std::vector<std::int32_t>(std::size_t{frames} * c.channels, 0);
    }
}

// GoogleTest appends this to the test name, so case names must be unique and made of letters,
// digits or underscores.
std::string caseName(const testing::TestParamInfo<SignalCase>& info) { return info.param.name; }

// Both tests below run for every SignalCase in the list that follows them, once through the
// compressing encoder and once through the escape path.
class OurFramesDecodeInReference : public testing::TestWithParam<SignalCase> {};

// Compressed frames of every kind of content (predicted, shifted, escaped for noise) decode bit-exactly.
TEST_P(OurFramesDecodeInReference, CompressedFramesDecodeBitExactly) {
    const SignalCase& c = GetParam();
    EncoderPtr encoder(jv_alac_encoder_create_for_block(c.rate, c.channels, c.block));
    ASSERT_NE(encoder, nullptr);
    const auto cookie = cookieOf(encoder.get());
    ReferenceDecoder reference(cookie.data(), c.rate, c.channels);
    ASSERT_TRUE(reference.opened());
    // Twelve consecutive blocks pass through one encoder and one reference decoder, so whatever
    // either side carries from block to block is covered too.
    const std::uint32_t blocks = 12;
    const auto samples = makeSignal(c, c.block * blocks);
    const auto pcm = packS24(samples);
    // jv_alac_encode wants more room than ten bytes per frame, even though real frames are
    // smaller: 4801 bytes for a block of 480.
    std::vector<std::uint8_t> out(c.block * 10 + 1);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        // Counts samples, not frames or bytes, so the packed input is addressed at three times
        // this value.
        const std::size_t first = std::size_t{b} * c.block * c.channels;
        const int32_t length =
            jv_alac_encode(encoder.get(), pcm.data() + first * 3, c.block, out.data(), static_cast<uint32_t>(out.size()));
        ASSERT_GT(length, 0);
        const auto decoded = reference.decode(out.data(), static_cast<std::size_t>(length));
        const std::vector<std::int32_t> expected(samples.begin() + static_cast<std::ptrdiff_t>(first),
                                                 samples.begin() + static_cast<std::ptrdiff_t>(first + c.block * c.channels));
        ASSERT_EQ(decoded, expected) << "block " << b;
    }
}

// Escape frames built from float samples decode bit-exactly, silence after the real frames included.
TEST_P(OurFramesDecodeInReference, EscapeFramesDecodeBitExactly) {
    const SignalCase& c = GetParam();
    EncoderPtr encoder(jv_alac_encoder_create_for_block(c.rate, c.channels, c.block));
    ASSERT_NE(encoder, nullptr);
    const auto cookie = cookieOf(encoder.get());
    ReferenceDecoder reference(cookie.data(), c.rate, c.channels);
    ASSERT_TRUE(reference.opened());
    const auto samples = makeSignal(c, c.block);
    const auto floats = toFloat(samples);
    // The exact size of an escape frame: three bytes per sample plus 4 bytes for 26 bits of header
    // and end tag, rounded up. A stereo block of 480 gives 2884.
    std::vector<std::uint8_t> out(c.block * c.channels * 3 + 4);
    const std::uint32_t frames = c.block - 7;  // a short block: the rest is silence
    // A value the encoder must overwrite: the check for 0 then proves that the count is written
    // even when nothing clips.
    std::uint32_t clipped = 99;
    const int32_t length = jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), frames, out.data(),
                                                             static_cast<uint32_t>(out.size()), &clipped);
    ASSERT_EQ(length, static_cast<int32_t>(out.size()));
    EXPECT_EQ(clipped, 0u);
    // The input holds a full block of signal, but the last seven frames are not announced to the
    // encoder. They must come back as zeros, not as the samples lying behind the announced end.
    auto expected = samples;
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(frames * c.channels), expected.end(), 0);
    EXPECT_EQ(reference.decode(out.data(), out.size()), expected);
}

// Rate, channel count and block length must form a combination the wrapper supports, otherwise
// encoder creation returns null and the case fails at its first assertion.
INSTANTIATE_TEST_SUITE_P(
    Signals, OurFramesDecodeInReference,
    testing::Values(SignalCase{"MonoSweep441", 44100, 1, 441, 0}, SignalCase{"MonoSweep1440", 48000, 1, 1440, 0},
                    SignalCase{"StereoSweep480", 48000, 2, 480, 0}, SignalCase{"StereoSweep1280", 48000, 2, 1280, 0},
                    SignalCase{"MonoNoise120", 48000, 1, 120, 1}, SignalCase{"StereoNoise960", 48000, 2, 960, 1},
                    SignalCase{"MonoQuietNoise480", 48000, 1, 480, 2},
                    SignalCase{"StereoQuietNoise1323", 44100, 2, 1323, 2},
                    SignalCase{"StereoSilence512", 48000, 2, 512, 3}, SignalCase{"MonoSilence882", 44100, 1, 882, 3}),
    caseName);

struct ResidualCase {
    const char* name;
    int kind;  // 0 silence, 1 quiet tone, 2 quiet noise
};

class StereoResidualFramesDecodeInReference : public testing::TestWithParam<ResidualCase> {};

// A stereo escape frame of 1280 frames is 1280 x 6 + 4 = 7684 bytes. A shorter result therefore
// proves that the residual coding was used, and the reference decoder then proves that it is
// lossless.
TEST_P(StereoResidualFramesDecodeInReference, DecodeBitExactly) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 1280));
    ASSERT_NE(encoder, nullptr);
    ASSERT_EQ(jv_alac_enable_stereo_residual(encoder.get()), 0);
    const auto cookie = cookieOf(encoder.get());
    ReferenceDecoder reference(cookie.data(), 48000, 2);
    ASSERT_TRUE(reference.opened());
    std::vector<std::int32_t> samples;
    switch (GetParam().kind) {
    case 0:
        samples.assign(2560, 0);
        break;
    case 1:
        samples.resize(2560);
        for (std::size_t i = 0; i < 1280; ++i) {
            // Both channels follow one 440 Hz tone with a peak near 838861. The right one is
            // scaled to 0.8 and gets a sawtooth of 0 to 6 added, so the channels are closely
            // related without being multiples of each other.
            const double tone = 0.1 * testsignals::kMax24 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0);
            samples[2 * i] = static_cast<std::int32_t>(std::lround(tone));
            samples[2 * i + 1] = static_cast<std::int32_t>(std::lround(0.8 * tone)) + static_cast<std::int32_t>(i % 7);
        }
        break;
    default:
        samples = whiteNoise(1280, 2, 2000, 5);
        break;
    }
    // The conversion loses nothing, since a float holds every 24-bit integer exactly and the
    // divisor is a power of two. That is why the result can be compared with the integers.
    const auto floats = toFloat(samples);
    std::vector<std::uint8_t> out(7684);
    std::uint32_t clipped = 0;
    const int32_t length = jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 1280, out.data(),
                                                             static_cast<uint32_t>(out.size()), &clipped);
    ASSERT_GT(length, 0);
    ASSERT_LT(length, 7684) << "the residual frame was expected to replace the escape frame";
    EXPECT_EQ(reference.decode(out.data(), static_cast<std::size_t>(length)), samples);
}

INSTANTIATE_TEST_SUITE_P(Signals, StereoResidualFramesDecodeInReference,
                         testing::Values(ResidualCase{"Silence", 0}, ResidualCase{"QuietTone", 1},
                                         ResidualCase{"QuietNoise", 2}),
                         [](const testing::TestParamInfo<ResidualCase>& info) { return std::string(info.param.name); });

// The library encoder outside fast mode (independent stereo channels where they are shorter) and
// with partial frames, which the wrapper never sends.
TEST(LibraryEncoderFramesDecodeInReference, StandardModeAndPartialFrames) {
    for (bool fast : {true, false}) {
        alac::ALACEncoder encoder;
        encoder.SetFastMode(fast);
        encoder.SetFrameSize(1024);
        alac::ALACStreamFormat output;
        output.kind = alac::ALACFormatKind::alac;
        output.sampleRate = 48000;
        output.formatFlags = alac::kALACFlag24BitSource;
        output.framesPerPacket = 1024;
        output.channelsPerFrame = 2;
        ASSERT_EQ(encoder.InitializeEncoder(output), alac::ALACStatus::noError);
        alac::ALACStreamFormat input;
        input.kind = alac::ALACFormatKind::linearPCM;
        input.sampleRate = 48000;
        input.formatFlags = alac::kALACPCMFlagSignedInteger | alac::kALACPCMFlagPacked;
        input.bitsPerChannel = 24;
        input.channelsPerFrame = 2;
        // Two channels of three packed bytes.
        input.bytesPerFrame = 6;
        const auto cookie = encoder.magicCookie().encoded();
        ReferenceDecoder reference(cookie.data(), 48000, 2);
        ASSERT_TRUE(reference.opened());
        // The cookie announces 1024 frames, so the three shorter sizes travel as partial frames
        // that state their own count. The same encoder and decoder handle all four sizes in turn.
        for (std::uint32_t frames : {1024u, 1000u, 17u, 1u}) {
            std::vector<std::int32_t> samples(std::size_t{frames} * 2);
            // A faint sweep with a peak near 16777 beside unrelated noise of at most 30. With so
            // little in common between them, mixing the channels gains little, which favours
            // coding them independently.
            const auto left = sineSweep(frames, 1, 48000, 0.002);
            const auto right = whiteNoise(frames, 1, 30, frames);
            for (std::uint32_t i = 0; i < frames; ++i) {
                samples[2 * i] = left[i];
                samples[2 * i + 1] = right[i];
            }
            const auto pcm = packS24(samples);
            std::vector<std::uint8_t> out(encoder.maxFrameBytes());
            std::uint32_t written = 0;
            ASSERT_EQ(encoder.Encode(input, pcm.data(), frames, out.data(), static_cast<std::uint32_t>(out.size()), &written),
                      alac::ALACStatus::noError);
            // Only the written bytes are passed on. Equality also checks the frame count, because
            // a decoder that returned the full 1024 frames would give a longer vector.
            EXPECT_EQ(reference.decode(out.data(), written), samples) << "fast " << fast << ", " << frames << " frames";
        }
    }
}

struct ReferenceCase {
    const char* name;
    std::uint32_t channels;
    int kind;
    // Passed straight to libavcodec, where -1 selects the codec's default level.
    int compressionLevel;
};

class ReferenceFramesDecodeInOurs : public testing::TestWithParam<ReferenceCase> {};

// Whole reference streams (4096-frame frames and a short last one) through our library decoder.
TEST_P(ReferenceFramesDecodeInOurs, LibraryDecoderIsBitExact) {
    const ReferenceCase& c = GetParam();
    // Two full frames of 4096 and a rest of 1000, which is why exactly three packets are expected.
    const std::uint32_t frames = 4096 * 2 + 1000;
    const auto samples = makeSignal(SignalCase{c.name, 48000, c.channels, 480, c.kind}, frames);
    const ReferenceStream stream = referenceEncode(samples, 48000, c.channels, c.compressionLevel);
    ASSERT_EQ(stream.cookie.size(), 24u);
    ASSERT_EQ(stream.packets.size(), 3u);
    alac::ALACDecoder decoder;
    ASSERT_EQ(decoder.Init(stream.cookie.data(), 24), alac::ALACStatus::noError);
    std::vector<std::int32_t> decoded;
    // Sized for a full frame and reused for every packet; after the last one only the first 1000
    // frames are fresh, so the count in produced decides how much is unpacked.
    std::vector<std::uint8_t> pcm(std::size_t{stream.frameLength} * c.channels * 3);
    for (const auto& packet : stream.packets) {
        alac::ALACBitReader bits(packet.data(), static_cast<std::uint32_t>(packet.size()));
        std::uint32_t produced = 0;
        ASSERT_EQ(decoder.Decode(&bits, pcm.data(), stream.frameLength, c.channels, &produced),
                  alac::ALACStatus::noError);
        const auto part = testsignals::unpackS24(pcm.data(), std::size_t{produced} * c.channels);
        decoded.insert(decoded.end(), part.begin(), part.end());
    }
    EXPECT_EQ(decoded, samples);
}

// One short reference frame per block carries the block length itself; our wrapper decodes it with
// our own cookie for that block length.
TEST_P(ReferenceFramesDecodeInOurs, WrapperDecodesReferenceBlocks) {
    const ReferenceCase& c = GetParam();
    const std::uint32_t block = 480;
    // This encoder encodes nothing; it only supplies a cookie for blocks of 480.
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, c.channels, block));
    ASSERT_NE(encoder, nullptr);
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, c.channels, block));
    ASSERT_NE(decoder, nullptr);
    const auto samples = makeSignal(SignalCase{c.name, 48000, c.channels, block, c.kind}, block * 3);
    for (std::uint32_t b = 0; b < 3; ++b) {
        const std::vector<std::int32_t> part(samples.begin() + b * block * c.channels,
                                             samples.begin() + (b + 1) * block * c.channels);
        // Every block gets a new reference encoder, so its 480 frames form a whole stream with one
        // short packet. Our decoder handle is kept across the three, so a frame must decode
        // without help from the ones before it.
        const ReferenceStream stream = referenceEncode(part, 48000, c.channels, c.compressionLevel);
        ASSERT_EQ(stream.packets.size(), 1u);
        std::vector<float> out(block * c.channels);
        ASSERT_EQ(jv_alac_decode_float(decoder.get(), stream.packets[0].data(),
                                       static_cast<uint32_t>(stream.packets[0].size()), block, out.data(),
                                       static_cast<uint32_t>(out.size())),
                  static_cast<int32_t>(block));
        // Exact float comparison is intended: both sides are 24-bit integers divided by the same
        // power of two.
        EXPECT_EQ(out, toFloat(part)) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReferenceFramesDecodeInOurs,
    testing::Values(ReferenceCase{"MonoSweepDefault", 1, 0, -1}, ReferenceCase{"StereoSweepDefault", 2, 0, -1},
                    ReferenceCase{"StereoSweepFastest", 2, 0, 0}, ReferenceCase{"StereoSweepBest", 2, 0, 2},
                    ReferenceCase{"MonoNoiseDefault", 1, 1, -1}, ReferenceCase{"StereoNoiseDefault", 2, 1, -1},
                    ReferenceCase{"StereoQuietNoiseDefault", 2, 2, -1}, ReferenceCase{"StereoSilenceDefault", 2, 3, -1}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jorvale
