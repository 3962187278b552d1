/*
 * Tests the C interface around the codec from creation to refusal. The usual path is to create an
 * encoder, read its cookie, create a decoder from that cookie with the same rate, channels and
 * block length, then encode and compare the decoded samples bit for bit with the input. Encoding
 * returns a byte count and decoding the frame count of the block, while refusals are negative.
 * Several tests reuse one handle for many blocks, so results must not depend on what was processed
 * before.
 */
#include "Codecs/AppleALAC/JVALAC.h"
#include "Tests/Codecs/JVALACTestHandles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Codecs/ALAC/ALACBitBuffer.h"
#include "Codecs/ALAC/ALACMagicCookie.h"
#include "Tests/Support/TestSignals.h"

namespace jorvale {
namespace {

using testsignals::packS24;
using testsignals::sineSweep;
using testsignals::toFloat;
using testsignals::whiteNoise;

using codectest::cookieOf;
using codectest::DecoderPtr;
using codectest::EncoderPtr;

struct Configuration {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t block;
    bool supported;
};

// Every block length the system uses, and the near misses around them.
const Configuration kConfigurations[] = {
    {48000, 1, 120, true},    {48000, 2, 120, true},    {48000, 1, 480, true},    {48000, 2, 480, true},
    {48000, 1, 960, true},    {48000, 2, 960, true},    {48000, 1, 1440, true},   {48000, 2, 1440, true},
    {44100, 1, 120, true},    {44100, 2, 120, true},    {44100, 1, 441, true},    {44100, 2, 441, true},
    {44100, 1, 882, true},    {44100, 2, 882, true},    {44100, 1, 1323, true},   {44100, 2, 1323, true},
    {48000, 2, 448, true},    {48000, 2, 512, true},    {48000, 2, 1280, true},   {44100, 2, 1280, false},
    {48000, 1, 512, false},   {48000, 1, 448, false},   {48000, 1, 1280, false},  {44100, 2, 448, false},
    {44100, 1, 480, false},   {48000, 1, 441, false},   {32000, 1, 320, false},   {48000, 0, 480, false},
    {48000, 3, 480, false},   {48000, 2, 0, false},     {48000, 2, 1441, false},  {0, 2, 480, false},
    {44100, 2, 1440, false},  {48000, 2, 121, false},
};

// The decoder's cookie is filled in by hand rather than read from an encoder, so decoder creation
// can also be tried for combinations that have no encoder. It always agrees with the arguments, so
// a refusal can only come from the combination itself.
TEST(JVALACConfigurations, CreateOnlySupportedEncodersAndDecoders) {
    // A cookie valid for every supported configuration is built from an encoder of that configuration.
    for (const auto& c : kConfigurations) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.block << " frames");
        EncoderPtr encoder(jv_alac_encoder_create_for_block(c.rate, c.channels, c.block));
        EXPECT_EQ(encoder != nullptr, c.supported);
        alac::ALACMagicCookie cookie;
        cookie.frameLength = c.block;
        cookie.bitDepth = 24;
        cookie.pb = 40;
        cookie.mb = 10;
        cookie.kb = 14;
        cookie.numChannels = static_cast<std::uint8_t>(c.channels);
        cookie.maxRun = 255;
        // The size of an escape frame, the largest the encoder produces: 480 stereo frames give
        // 2884.
        cookie.maxFrameBytes = c.block * c.channels * 3 + 4;
        cookie.sampleRate = c.rate;
        const auto bytes = cookie.encoded();
        DecoderPtr decoder(jv_alac_decoder_create_for_block(bytes.data(), 24, c.rate, c.channels, c.block));
        EXPECT_EQ(decoder != nullptr, c.supported);
    }
}

TEST(JVALACConfigurations, DefaultCreatorsUse120FrameBlocks) {
    EncoderPtr encoder(jv_alac_encoder_create(48000, 1));
    ASSERT_NE(encoder, nullptr);
    const auto cookie = cookieOf(encoder.get());
    // The cookie starts with the frame length as a big-endian 32-bit number, so a length of 120
    // sits in the fourth byte.
    EXPECT_EQ(cookie[3], 120);
    DecoderPtr decoder(jv_alac_decoder_create(cookie.data(), 24, 48000, 1));
    EXPECT_NE(decoder, nullptr);
    // The cookie says 120 frames and the argument 480; a decoder is created only when both agree.
    EXPECT_EQ(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 1, 480), nullptr);
}

TEST(JVALACCookie, DescribesTheEncoder) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(44100, 2, 882));
    ASSERT_NE(encoder, nullptr);
    // Larger than the cookie, so that a write beyond its 24 bytes can be noticed.
    std::uint8_t bytes[30] = {};
    ASSERT_EQ(jv_alac_cookie(encoder.get(), bytes, sizeof bytes), 24);
    // Frame length 882, version 0, 24 bits, Rice 40/10/14, 2 channels, longest run 255, maximum frame
    // bytes 882 * 6 + 4 = 5296, average bit rate at most 44100 * 2 * 24, rate 44100; all big-endian.
    const std::uint8_t expected[24] = {0x00, 0x00, 0x03, 0x72, 0x00, 0x18, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                       0x00, 0x00, 0x14, 0xB0, 0x00, 0x20, 0x4C, 0xC0, 0x00, 0x00, 0xAC, 0x44};
    // In hexadecimal, 882 is 0372, 5296 is 14B0, 44100 x 2 x 24 = 2116800 is 204CC0 and 44100 is
    // AC44.
    EXPECT_TRUE(std::equal(bytes, bytes + 24, expected));
    EXPECT_EQ(bytes[24], 0) << "nothing is written past the cookie";
}

TEST(JVALACCookie, RefusesNullAndShortBuffers) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 480));
    std::uint8_t bytes[24];
    EXPECT_EQ(jv_alac_cookie(nullptr, bytes, 24), -1);
    EXPECT_EQ(jv_alac_cookie(encoder.get(), nullptr, 24), -1);
    // One byte less than the cookie needs.
    EXPECT_EQ(jv_alac_cookie(encoder.get(), bytes, 23), -1);
}

TEST(JVALACStereoResidual, EnablesOnlyOn1280FrameHandles) {
    // Same rate and channel count as the handle that accepts the mode, so the block length alone
    // makes the difference.
    EncoderPtr small(jv_alac_encoder_create_for_block(48000, 2, 960));
    EXPECT_EQ(jv_alac_enable_stereo_residual(small.get()), -1);
    EXPECT_EQ(jv_alac_enable_stereo_residual(nullptr), -1);
    EncoderPtr speaker(jv_alac_encoder_create_for_block(48000, 2, 1280));
    EXPECT_EQ(jv_alac_enable_stereo_residual(speaker.get()), 0);
    // Enabling the mode a second time succeeds again.
    EXPECT_EQ(jv_alac_enable_stereo_residual(speaker.get()), 0);
}

TEST(JVALACNullHandles, AreRefusedEverywhere) {
    std::uint8_t bytes[64] = {};
    float floats[8] = {};
    std::uint32_t clipped = 0;
    // Destroying null does nothing, as with free.
    jv_alac_encoder_destroy(nullptr);
    jv_alac_decoder_destroy(nullptr);
    // Apart from the handle these arguments point to real buffers, so a missing check would be
    // reached rather than hidden by another refusal.
    EXPECT_EQ(jv_alac_encode(nullptr, bytes, 1, bytes, sizeof bytes), -1);
    EXPECT_EQ(jv_alac_encode_uncompressed(nullptr, bytes, 1, bytes, sizeof bytes), -1);
    EXPECT_EQ(jv_alac_encode_uncompressed_float(nullptr, floats, 1, bytes, sizeof bytes, &clipped), -1);
    EXPECT_EQ(jv_alac_decode(nullptr, bytes, 8, bytes, sizeof bytes), -1);
    EXPECT_EQ(jv_alac_decode_float(nullptr, bytes, 8, 1, floats, 8), -1);
    EXPECT_EQ(jv_alac_decoder_create_for_block(nullptr, 24, 48000, 1, 120), nullptr);
}


// Every supported configuration, with a sweep, full-scale noise, quiet noise and silence, through the
// compressed encoder and both decoders: bit-exact.
TEST(JVALACRoundTrip, CompressedFramesRestoreEverySampleInEveryConfiguration) {
    for (const auto& c : kConfigurations) {
        if (!c.supported) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.block << " frames");
        EncoderPtr encoder(jv_alac_encoder_create_for_block(c.rate, c.channels, c.block));
        ASSERT_NE(encoder, nullptr);
        const auto cookie = cookieOf(encoder.get());
        DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, c.rate, c.channels, c.block));
        ASSERT_NE(decoder, nullptr);
        const std::uint32_t blocks = 4;
        const std::uint32_t frames = c.block * blocks;
        // In order: sweep, full-scale noise, quiet noise, silence; the index appears in failure
        // messages. One encoder and decoder process them all, so silence directly follows noise on
        // the same handles.
        const std::vector<std::vector<std::int32_t>> signals = {
            sineSweep(frames, c.channels, c.rate), whiteNoise(frames, c.channels, testsignals::kMax24, 3),
            whiteNoise(frames, c.channels, 40, 4), std::vector<std::int32_t>(std::size_t{frames} * c.channels, 0)};
        for (std::size_t s = 0; s < signals.size(); ++s) {
            const auto& samples = signals[s];
            const auto pcm = packS24(samples);
            // The smallest capacity jv_alac_encode accepts is ten bytes per frame plus one, for
            // mono and stereo alike.
            std::vector<std::uint8_t> packet(c.block * 10 + 1);
            std::vector<std::uint8_t> decodedPCM(c.block * c.channels * 3);
            std::vector<float> decodedFloat(c.block * c.channels);
            for (std::uint32_t b = 0; b < blocks; ++b) {
                const std::size_t first = std::size_t{b} * c.block * c.channels;
                const int32_t length = jv_alac_encode(encoder.get(), pcm.data() + first * 3, c.block, packet.data(),
                                                      static_cast<uint32_t>(packet.size()));
                ASSERT_GT(length, 0) << "signal " << s;
                // When compression does not pay, as with full-scale noise, the frame must fall
                // back to the escape form. That bounds every frame at three bytes per sample plus
                // 4.
                ASSERT_LE(length, static_cast<int32_t>(c.block * c.channels * 3 + 4)) << "never beyond escape size";
                ASSERT_EQ(jv_alac_decode(decoder.get(), packet.data(), static_cast<uint32_t>(length), decodedPCM.data(),
                                         static_cast<uint32_t>(decodedPCM.size())),
                          static_cast<int32_t>(c.block));
                ASSERT_TRUE(std::equal(decodedPCM.begin(), decodedPCM.end(), pcm.begin() + static_cast<std::ptrdiff_t>(first * 3)))
                    << "signal " << s << " block " << b;
                // The same packet is decoded again on the same handle, now to floats, so decoding
                // must not depend on the previous call.
                ASSERT_EQ(jv_alac_decode_float(decoder.get(), packet.data(), static_cast<uint32_t>(length), c.block,
                                               decodedFloat.data(), static_cast<uint32_t>(decodedFloat.size())),
                          static_cast<int32_t>(c.block));
                for (std::size_t i = 0; i < decodedFloat.size(); ++i) {
                    ASSERT_EQ(decodedFloat[i], static_cast<float>(samples[first + i]) / 8388608.0f) << i;
                }
            }
        }
    }
}

TEST(JVALACRoundTrip, SilenceAndSweepsCompress) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 480));
    std::vector<std::uint8_t> packet(4801);
    const auto silence = packS24(std::vector<std::int32_t>(960, 0));
    // 960 silent samples take 2884 bytes as an escape frame but must come to less than 40 here.
    EXPECT_LT(jv_alac_encode(encoder.get(), silence.data(), 480, packet.data(), 4801), 40);
    // A 1 kHz tone at -20 dB needs its low bytes verbatim (8 bits a sample) and little for the rest.
    std::vector<std::int32_t> tone(960);
    for (std::size_t i = 0; i < 480; ++i) {
        // Both channels are identical, so nothing remains of their difference once the encoder
        // mixes them.
        tone[2 * i] = tone[2 * i + 1] =
            static_cast<std::int32_t>(std::lround(0.1 * testsignals::kMax24 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0)));
    }
    const auto tonePCM = packS24(tone);
    // Half of the escape size is 1442 bytes. The verbatim low bytes take 960 of them, which leaves
    // fewer than 482 for everything else.
    EXPECT_LT(jv_alac_encode(encoder.get(), tonePCM.data(), 480, packet.data(), 4801), 2884 / 2);
}

TEST(JVALACRoundTrip, ShortBlockIsPaddedWithSilence) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 480));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 1, 480));
    // 300 frames for a block of 480: the encoder has to supply the other 180 itself.
    const auto samples = whiteNoise(300, 1, 100000, 9);
    const auto pcm = packS24(samples);
    std::vector<std::uint8_t> packet(4801);
    const int32_t length = jv_alac_encode(encoder.get(), pcm.data(), 300, packet.data(), 4801);
    ASSERT_GT(length, 0);
    // Filled with a nonzero pattern, so the silent tail passes only if the decoder really writes
    // zeros there.
    std::vector<std::uint8_t> decoded(480 * 3, 0xEE);
    ASSERT_EQ(jv_alac_decode(decoder.get(), packet.data(), static_cast<uint32_t>(length), decoded.data(), 480 * 3), 480);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), decoded.begin()));
    // The tail begins after 300 frames of three bytes.
    EXPECT_TRUE(std::all_of(decoded.begin() + 900, decoded.end(), [](std::uint8_t b) { return b == 0; }));
    std::vector<float> floats(301, 7.0f);
    // Asks for 300 frames but gets 480 back: the result is the length of the decoded block, not
    // the number of samples written. Callers must not use it as the count of valid output.
    ASSERT_EQ(jv_alac_decode_float(decoder.get(), packet.data(), static_cast<uint32_t>(length), 300, floats.data(), 300), 480);
    EXPECT_EQ(floats[299], static_cast<float>(samples[299]) / 8388608.0f);
    EXPECT_EQ(floats[300], 7.0f) << "only frames x channels samples are written";
}

TEST(JVALACRoundTrip, ShortStereoBlockAfterAFullOneCarriesNoStaleSamples) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 480));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 2, 480));
    std::vector<std::uint8_t> packet(4801);
    // A full block of noise leaves nonzero samples in whatever buffers the encoder keeps. If the
    // short block did not clear the rest, they would show up behind its 100 frames.
    const auto full = packS24(whiteNoise(480, 2, 100000, 3));
    ASSERT_GT(jv_alac_encode(encoder.get(), full.data(), 480, packet.data(), 4801), 0);
    const auto pcm = packS24(whiteNoise(100, 2, 100000, 4));
    const int32_t length = jv_alac_encode(encoder.get(), pcm.data(), 100, packet.data(), 4801);
    ASSERT_GT(length, 0);
    std::vector<std::uint8_t> decoded(480 * 6, 0xEE);
    ASSERT_EQ(jv_alac_decode(decoder.get(), packet.data(), static_cast<uint32_t>(length), decoded.data(), 480 * 6), 480);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), decoded.begin()));
    // 100 stereo frames occupy 600 bytes; everything after them must be silence.
    EXPECT_TRUE(std::all_of(decoded.begin() + 600, decoded.end(), [](std::uint8_t b) { return b == 0; }));
}

struct EncodeArgumentCase {
    const char* name;
    std::uint32_t frames;
    // Output size announced to the encoder; the real buffer always has 1201 bytes.
    std::uint32_t capacity;
    bool nullInput;
    bool nullOutput;
};

TEST(JVALACEncode, RefusesBadArguments) {
    // Every entry spoils a single argument of a valid call. A capacity of 1200 fails and 1201
    // passes, so the limit is strictly more than ten bytes per frame.
    const EncodeArgumentCase cases[] = {
        {"zero frames", 0, 1201, false, false},      {"more frames than the block", 121, 1201, false, false},
        {"capacity of exactly block x 10", 120, 1200, false, false}, {"null input", 120, 1201, true, false},
        {"null output", 120, 1201, false, true},     {"largest frame count", 0xFFFFFFFFu, 1201, false, false},
    };
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 120));
    std::vector<std::uint8_t> pcm(120 * 3, 0);
    std::vector<std::uint8_t> out(1201);
    for (const auto& c : cases) {
        EXPECT_EQ(jv_alac_encode(encoder.get(), c.nullInput ? nullptr : pcm.data(), c.frames,
                                 c.nullOutput ? nullptr : out.data(), c.capacity),
                  -1)
            << c.name;
    }
    // The unspoiled call succeeds on the same handle, which shows that the refusals came from the
    // arguments and left the encoder usable.
    EXPECT_GT(jv_alac_encode(encoder.get(), pcm.data(), 120, out.data(), 1201), 0);
}

// A 100-frame mono escape frame of a 120-frame handle.
TEST(JVALACEscape, ShortMonoFloatBlockBecomesWholeEscapeFrame) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 120));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 1, 120));
    const auto samples = whiteNoise(100, 1, 4000000, 21);
    const auto floats = toFloat(samples);
    // 120 mono frames of three bytes plus 4, although only 100 frames are supplied: an escape
    // frame always covers the whole block.
    std::vector<std::uint8_t> frame(364, 0);
    std::uint32_t clipped = 99;
    ASSERT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 100, frame.data(), 364, &clipped), 364);
    EXPECT_EQ(clipped, 0u);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame[1], 0x00);
    // The header is 23 bits long and its last bit, the escape flag, is 0x02 of the third byte.
    // Samples start right after it without alignment, so the remaining bit is the sign of the
    // first sample.
    EXPECT_EQ(frame[2] & 0xFE, 0x02);
    EXPECT_EQ(frame[2] & 0x01, samples[0] < 0 ? 1 : 0);
    // The end tag of three ones follows at bit 23 + 120 x 24 = 2903. That is the last bit of byte
    // 362, and the other two are the top bits of byte 363.
    EXPECT_EQ(frame[362] & 0x01, 1);
    EXPECT_EQ(frame[363], 0xC0);
    std::vector<std::uint8_t> pcm(360);
    ASSERT_EQ(jv_alac_decode(decoder.get(), frame.data(), 364, pcm.data(), 360), 120);
    const auto all = testsignals::unpackS24(pcm.data(), 120);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), all.begin()));
    EXPECT_TRUE(std::all_of(all.begin() + 100, all.end(), [](std::int32_t v) { return v == 0; }));
    std::vector<float> decoded(100);
    // 100 frames are written, but the block length of 120 is returned.
    ASSERT_EQ(jv_alac_decode_float(decoder.get(), frame.data(), 364, 100, decoded.data(), 100), 120);
    EXPECT_EQ(decoded, floats);
}

TEST(JVALACEscape, PackedAndFloatEscapeFramesAgree) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(44100, 2, 441));
    const auto samples = whiteNoise(441, 2, testsignals::kMax24, 8);
    const auto pcm = packS24(samples);
    const auto floats = toFloat(samples);
    // 441 stereo frames of six bytes plus 4.
    std::vector<std::uint8_t> fromPCM(2650), fromFloat(2650);
    std::uint32_t clipped = 0;
    ASSERT_EQ(jv_alac_encode_uncompressed(encoder.get(), pcm.data(), 441, fromPCM.data(), 2650), 2650);
    ASSERT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 441, fromFloat.data(), 2650, &clipped), 2650);
    EXPECT_EQ(fromPCM, fromFloat);
    // The element tag fills the top three bits of the first byte: 001 for a channel pair, where a
    // mono frame has 000.
    EXPECT_EQ(fromPCM[0], 0x20);
    // These calls miss by one byte of capacity, a missing clip counter, one frame too many and
    // zero frames. With 442 frames the refusal has to come before reading, since the input holds
    // only 441.
    EXPECT_EQ(jv_alac_encode_uncompressed(encoder.get(), pcm.data(), 441, fromPCM.data(), 2649), -1);
    EXPECT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 441, fromFloat.data(), 2649, &clipped), -1);
    EXPECT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 441, fromFloat.data(), 2650, nullptr), -1);
    EXPECT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 442, fromFloat.data(), 2650, &clipped), -1);
    EXPECT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 0, fromFloat.data(), 2650, &clipped), -1);
}

// One float with the integer it should decode to, and whether it counts as clipped.
struct ClipCase {
    float input;
    std::int32_t expected;
    bool clipped;
};

TEST(JVALACEscape, FloatSamplesAreClampedAndRounded) {
    // One step of the 24-bit scale. Multiples ending in a half land between two integers and show
    // the rounding rule: ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
    const float tiny = 1.0f / 8388608.0f;
    // The range is lopsided: -1.0 is exactly -8388608 and does not count as clipped, while 1.0
    // would be 8388608, one more than the maximum, and does.
    const ClipCase cases[] = {
        {1.0f, 8388607, true},          {-1.0f, -8388608, false},       {1.5f, 8388607, true},
        {-1.5f, -8388608, true},        {0.99999988f, 8388607, false},  {0.5f, 4194304, false},
        {0.0f, 0, false},               {-0.0f, 0, false},              {2.5f * tiny, 2, false},
        {3.5f * tiny, 4, false},        {-2.5f * tiny, -2, false},      {std::numeric_limits<float>::max(), 8388607, true},
        {-std::numeric_limits<float>::max(), -8388608, true},
    };
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 120));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 1, 120));
    for (const auto& c : cases) {
        std::vector<std::uint8_t> frame(364);
        std::uint32_t clipped = 99;
        // A single frame is passed and the rest of the block is padding, so the counter can only
        // be 0 or 1.
        ASSERT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), &c.input, 1, frame.data(), 364, &clipped), 364);
        EXPECT_EQ(clipped, c.clipped ? 1u : 0u) << c.input;
        std::vector<std::uint8_t> pcm(360);
        ASSERT_EQ(jv_alac_decode(decoder.get(), frame.data(), 364, pcm.data(), 360), 120);
        EXPECT_EQ(testsignals::unpackS24(pcm.data(), 1)[0], c.expected) << c.input;
    }
}

TEST(JVALACEscape, NonFiniteSampleIsRefused) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 120));
    std::vector<std::uint8_t> frame(724);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The bad value is the left sample of the second frame, so checking just the first frame
        // would miss it. Infinity is refused rather than clamped, unlike the largest finite float,
        // and has its own result of -2.
        const float samples[4] = {0.25f, 0.5f, bad, 0.0f};
        std::uint32_t clipped = 0;
        EXPECT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), samples, 2, frame.data(), 724, &clipped), -2);
    }
}

TEST(JVALACStereoResidual, SilenceBecomesShortFrameAndNoiseKeepsEscapeFrame) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 1280));
    ASSERT_EQ(jv_alac_enable_stereo_residual(encoder.get()), 0);
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 2, 1280));
    std::vector<std::uint8_t> frame(7684);
    std::uint32_t clipped = 0;
    // 2560 samples are 1280 stereo frames.
    const std::vector<float> silence(2560, 0.0f);
    const int32_t silent = jv_alac_encode_uncompressed_float(encoder.get(), silence.data(), 1280, frame.data(), 7684, &clipped);
    ASSERT_GT(silent, 0);
    // Even silence keeps one verbatim byte per sample, 2560 bytes, so the limit allows 64 more for
    // headers and coded residuals. The escape form would need 7684.
    EXPECT_LE(silent, 2560 + 64) << "little more than the verbatim low bytes";
    // Starts at 1.0 so that silence has to be written, not merely left in place.
    std::vector<float> decoded(2560, 1.0f);
    ASSERT_EQ(jv_alac_decode_float(decoder.get(), frame.data(), static_cast<uint32_t>(silent), 1280, decoded.data(), 2560), 1280);
    EXPECT_EQ(decoded, silence);

    const auto noise = toFloat(whiteNoise(1280, 2, testsignals::kMax24, 12));
    // Full-scale noise leaves nothing to predict, so the residual form is not shorter and the
    // escape size comes out although the mode is on.
    ASSERT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), noise.data(), 1280, frame.data(), 7684, &clipped), 7684);
    ASSERT_EQ(jv_alac_decode_float(decoder.get(), frame.data(), 7684, 1280, decoded.data(), 2560), 1280);
    EXPECT_EQ(decoded, noise);

    // Without the mode the same silence stays an escape frame.
    EncoderPtr plain(jv_alac_encoder_create_for_block(48000, 2, 1280));
    EXPECT_EQ(jv_alac_encode_uncompressed_float(plain.get(), silence.data(), 1280, frame.data(), 7684, &clipped), 7684);
}

TEST(JVALACStereoResidual, ResidualFramesRestoreSamplesExactly) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 1280));
    ASSERT_EQ(jv_alac_enable_stereo_residual(encoder.get()), 0);
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 2, 1280));
    // A short block, and samples at the extremes of the range with small differences.
    std::vector<std::int32_t> samples(2560, 0);
    // The left channel stays within 12 steps of the maximum and the right within 1200. Frames from
    // 1000 on stay zero, which matches the encoder's padding, so the whole vector can serve as the
    // expected result.
    for (std::size_t i = 0; i < 1000; ++i) {
        samples[2 * i] = testsignals::kMax24 - static_cast<std::int32_t>(i % 13);
        samples[2 * i + 1] = testsignals::kMax24 - static_cast<std::int32_t>(i % 5) * 300;
    }
    const auto floats = toFloat(samples);
    std::vector<std::uint8_t> frame(7684);
    std::uint32_t clipped = 0;
    const int32_t length = jv_alac_encode_uncompressed_float(encoder.get(), floats.data(), 1000, frame.data(), 7684, &clipped);
    ASSERT_GT(length, 0);
    // Staying below the escape size shows that the residual form was chosen despite the drop from
    // full scale to silence at frame 1000.
    ASSERT_LT(length, 7684);
    std::vector<std::uint8_t> pcm(7680);
    ASSERT_EQ(jv_alac_decode(decoder.get(), frame.data(), static_cast<uint32_t>(length), pcm.data(), 7680), 1280);
    EXPECT_EQ(testsignals::unpackS24(pcm.data(), 2560), samples);
}

struct DecodeArgumentCase {
    const char* name;
    std::uint32_t length;
    std::uint32_t frames;
    std::uint32_t capacity;
    // Replaces the first byte of a valid frame, whose top three bits are the element tag.
    std::uint8_t firstByte;
};

TEST(JVALACDecode, RefusesBadArgumentsBeforeDecoding) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 120));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 1, 120));
    // Longer than the largest length passed below, 1202, so even those calls stay inside the
    // buffer. Likewise the float buffer covers the largest capacity, 240.
    std::vector<std::uint8_t> frame(1300, 0);
    std::vector<float> floats(240);
    const std::vector<float> silence(120, 0.0f);
    std::uint32_t clipped = 0;
    ASSERT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), silence.data(), 120, frame.data(), 364, &clipped), 364);
    // A frame may have at most ten bytes per frame of the block plus one, here 1201, so 1202 is
    // just too long. Byte 0x20 carries tag 1, a channel pair in a mono stream, and 0xC0 carries
    // tag 6, a fill element.
    const DecodeArgumentCase cases[] = {
        {"stereo element tag", 364, 120, 120, 0x20}, {"three bytes", 3, 120, 120, 0x00},
        {"block x 10 + 2 bytes", 1202, 120, 120, 0x00}, {"zero frames", 364, 0, 120, 0x00},
        {"frames above block", 364, 121, 240, 0x00},  {"capacity below frames", 364, 120, 119, 0x00},
        {"tag of a fill element", 364, 120, 120, 0xC0},
    };
    for (const auto& c : cases) {
        auto copy = frame;
        copy[0] = c.firstByte;
        EXPECT_EQ(jv_alac_decode_float(decoder.get(), copy.data(), c.length, c.frames, floats.data(), c.capacity), -1)
            << c.name;
    }
    // The untouched frame decodes on the same handle, so the refusals above were caused by the
    // changed values.
    EXPECT_EQ(jv_alac_decode_float(decoder.get(), frame.data(), 364, 120, floats.data(), 120), 120);
    std::vector<std::uint8_t> pcm(360);
    // The integer decoder needs room for the whole block: 359 bytes are one short of 120 x 3.
    EXPECT_EQ(jv_alac_decode(decoder.get(), frame.data(), 364, pcm.data(), 359), -1);
    EXPECT_EQ(jv_alac_decode(decoder.get(), frame.data(), 0, pcm.data(), 360), -1);
    EXPECT_EQ(jv_alac_decode(decoder.get(), frame.data(), 1202, pcm.data(), 360), -1);
    EXPECT_EQ(jv_alac_decode(decoder.get(), nullptr, 364, pcm.data(), 360), -1);
}

TEST(JVALACDecode, RefusesDamagedFrames) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 480));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 2, 480));
    const auto pcm = packS24(sineSweep(480, 2, 48000, 0.5));
    std::vector<std::uint8_t> packet(4801);
    const int32_t length = jv_alac_encode(encoder.get(), pcm.data(), 480, packet.data(), 4801);
    // Keeps the cut positions apart and well inside the frame.
    ASSERT_GT(length, 100);
    std::vector<float> out(960);
    // Cut short anywhere: never decoded as if the bytes were there.
    for (int32_t cut : {4, 5, 20, length / 2, length - 1}) {
        EXPECT_EQ(jv_alac_decode_float(decoder.get(), packet.data(), static_cast<uint32_t>(cut), 480, out.data(), 960), -1)
            << "cut at " << cut;
    }
    // Escape-shaped length with a partial-frame header: the library decoder runs and refuses it.
    std::vector<std::uint8_t> escape(2884, 0);
    std::uint32_t clipped = 0;
    const std::vector<float> silence(960, 0.0f);
    ASSERT_EQ(jv_alac_encode_uncompressed_float(encoder.get(), silence.data(), 480, escape.data(), 2884, &clipped), 2884);
    // Sets the first of the four flag bits that end the header. The next 32 bits belong to silent
    // samples, so read as a frame count they give 0 instead of 480.
    escape[2] |= 0x10;  // partial frame: 32 bits of frame count follow, which this frame does not hold
    EXPECT_EQ(jv_alac_decode_float(decoder.get(), escape.data(), 2884, 480, out.data(), 960), -1);
}

struct CookieFieldCase {
    const char* name;
    // Position in the encoded cookie; its multi-byte fields are big-endian, so a higher offset is
    // a less significant byte.
    std::size_t offset;
    std::uint8_t value;
};

TEST(JVALACDecoderCookie, RefusesEveryMismatchingField) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 960));
    const auto cookie = cookieOf(encoder.get());
    // The unchanged cookie must be accepted first, otherwise the refusals below would prove
    // nothing.
    ASSERT_NE(DecoderPtr(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 2, 960)), nullptr);
    // One byte differs per case. 960 is 0x03C0, so C1 in the last byte makes 961, and 48000 ends
    // in 80, so 81 makes 48001. A 1 in byte 12 adds 16777216 to the maximum frame size.
    const CookieFieldCase cases[] = {
        {"frame length 961", 3, 0xC1},       {"version 1", 4, 1},       {"bit depth 16", 5, 16},
        {"history multiplier 41", 6, 41},     {"initial history 11", 7, 11}, {"parameter limit 15", 8, 15},
        {"one channel", 9, 1},                {"maximum frame bytes above 9601", 12, 0x01},
        {"rate 48001", 23, 0x81},
    };
    for (const auto& c : cases) {
        auto bad = cookie;
        bad[c.offset] = c.value;
        EXPECT_EQ(DecoderPtr(jv_alac_decoder_create_for_block(bad.data(), 24, 48000, 2, 960)), nullptr) << c.name;
    }
    // Fields the decoder does not judge.
    auto unchecked = cookie;
    // Byte 10 belongs to the longest run and byte 17 to the average bit rate.
    unchecked[10] = 0x12;
    unchecked[17] = 0x34;
    EXPECT_NE(DecoderPtr(jv_alac_decoder_create_for_block(unchecked.data(), 24, 48000, 2, 960)), nullptr);
    // The cookie size must be exactly 24; a larger value is refused just like a smaller one.
    EXPECT_EQ(DecoderPtr(jv_alac_decoder_create_for_block(cookie.data(), 23, 48000, 2, 960)), nullptr);
    EXPECT_EQ(DecoderPtr(jv_alac_decoder_create_for_block(cookie.data(), 25, 48000, 2, 960)), nullptr);
}


// A well-formed mono frame of a 120-frame stream: an optional fill element first, then one single
// channel escape element of `frames` samples (partial when below 120), then the end tag.
std::vector<std::uint8_t> monoEscapeFrame(bool leadingFill, std::uint32_t frames) {
    // Enough for the longest frame built here: fill, header, 120 samples and end tag are 15 + 23 +
    // 2880 + 3 = 2921 bits, or 366 bytes.
    std::vector<std::uint8_t> bytes(400, 0);
    alac::BitBuffer bits;
    alac::BitBufferInit(&bits, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (leadingFill) {
        alac::BitBufferWrite(&bits, 6, 3);  // fill element
        alac::BitBufferWrite(&bits, 1, 4);  // one byte of fill
        alac::BitBufferWrite(&bits, 0, 8);
    }
    alac::BitBufferWrite(&bits, 0, 3);  // single channel element
    alac::BitBufferWrite(&bits, 0, 4);
    alac::BitBufferWrite(&bits, 0, 12);
    const bool partial = frames != 120;
    // Four flag bits: the top one announces a frame count, the lowest one unpacked samples. A
    // whole block sets just the lowest.
    alac::BitBufferWrite(&bits, partial ? 0x9 : 0x1, 4);
    if (partial) {
        alac::BitBufferWrite(&bits, frames, 32);
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A different value for every sample, the largest being 119 x 4099 = 487781.
        alac::BitBufferWrite(&bits, (i * 4099) & 0xFFFFFF, 24);
    }
    // The end tag, then zero bits up to the next whole byte.
    alac::BitBufferWrite(&bits, 7, 3);
    alac::BitBufferByteAlign(&bits);
    EXPECT_FALSE(bits.overflowed);
    // The position is counted in bits and is a multiple of 8 after the alignment. A plain whole
    // frame comes to 2912 bits, 364 bytes.
    bytes.resize(alac::BitBufferGetPosition(&bits) / 8);
    return bytes;
}

TEST(JVALACDecode, RefusesWellFormedFramesOfAnotherShape) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 1, 120));
    const auto cookie = cookieOf(encoder.get());
    DecoderPtr decoder(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 1, 120));
    std::vector<std::uint8_t> pcm(360);
    std::vector<float> floats(120);
    const auto plain = monoEscapeFrame(false, 120);
    EXPECT_EQ(jv_alac_decode(decoder.get(), plain.data(), static_cast<uint32_t>(plain.size()), pcm.data(), 360), 120);
    // The library would decode it, but the float path wants the channel element first.
    const auto filled = monoEscapeFrame(true, 120);
    EXPECT_EQ(jv_alac_decode(decoder.get(), filled.data(), static_cast<uint32_t>(filled.size()), pcm.data(), 360), 120);
    EXPECT_EQ(jv_alac_decode_float(decoder.get(), filled.data(), static_cast<uint32_t>(filled.size()), 120,
                                   floats.data(), 120),
              -1);
    // A partial frame carries fewer frames than the block: never passed off as a whole block.
    const auto partial = monoEscapeFrame(false, 100);
    EXPECT_EQ(jv_alac_decode(decoder.get(), partial.data(), static_cast<uint32_t>(partial.size()), pcm.data(), 360),
              -1);
    // The caller asks for exactly the 100 frames that the element holds and is still refused, so a
    // partial frame cannot be obtained by adjusting the request.
    EXPECT_EQ(jv_alac_decode_float(decoder.get(), partial.data(), static_cast<uint32_t>(partial.size()), 100,
                                   floats.data(), 120),
              -1);
}

TEST(JVALACDecoderCookie, LargestFrameBytesIsBlockTimesTenPlusOne) {
    EncoderPtr encoder(jv_alac_encoder_create_for_block(48000, 2, 960));
    auto cookie = cookieOf(encoder.get());
    const struct {
        std::uint32_t maxFrameBytes;
        // 9601 is 960 x 10 + 1, the same limit that applies to packet lengths. Zero is accepted as
        // well; in this format it means that the size is unknown.
        bool accepted;
    } cases[] = {{0, true}, {9601, true}, {9602, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
        // Rewrites all four bytes of the field, most significant first, so nothing remains from
        // the case before: 9601 becomes 00 00 25 81.
        for (int i = 0; i < 4; ++i) {
            cookie[12 + i] = static_cast<std::uint8_t>(c.maxFrameBytes >> (24 - 8 * i));
        }
        EXPECT_EQ(DecoderPtr(jv_alac_decoder_create_for_block(cookie.data(), 24, 48000, 2, 960)) != nullptr,
                  c.accepted)
            << c.maxFrameBytes;
    }
}

}  // namespace
}  // namespace jorvale
