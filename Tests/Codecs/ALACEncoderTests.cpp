/*
 * Encodes PCM with the encoder, decodes the result and expects the identical samples, since the
 * format is lossless. The Codec fixture joins the two sides the way a real stream does: the
 * encoder is configured, its magic cookie initialises the decoder, and frames then pass from one
 * to the other. Further tests cover the refusals of unsupported formats and bad arguments, the
 * buffer size that Encode demands, and the cookie's contents.
 */
#include "Codecs/ALAC/ALACEncoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "Codecs/ALAC/ALACBitReader.h"
#include "Codecs/ALAC/ALACDecoder.h"
#include "Tests/Support/TestSignals.h"

namespace jorvale::alac {
namespace {

using testsignals::packS24;
using testsignals::unpackS24;

// Describes the compressed side. The frames per packet given here must equal the encoder's frame
// size, or initialisation is refused.
ALACStreamFormat alacFormat(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
    ALACStreamFormat format;
    format.kind = ALACFormatKind::alac;
    format.sampleRate = rate;
    format.formatFlags = kALACFlag24BitSource;
    format.framesPerPacket = frames;
    format.channelsPerFrame = channels;
    return format;
}

// Packed, interleaved 24-bit samples: 3 bytes a frame for mono and 6 for stereo. A PCM packet
// holds one frame, so its packet and frame sizes are equal.
ALACStreamFormat pcmFormat(std::uint32_t rate, std::uint32_t channels) {
    ALACStreamFormat format;
    format.kind = ALACFormatKind::linearPCM;
    format.sampleRate = rate;
    format.formatFlags = kALACPCMFlagSignedInteger | kALACPCMFlagPacked;
    format.bitsPerChannel = 24;
    format.channelsPerFrame = channels;
    format.bytesPerFrame = 3 * channels;
    format.framesPerPacket = 1;
    format.bytesPerPacket = 3 * channels;
    return format;
}

// An encoder and a decoder set up for the same stream. Both live as long as the object, so
// successive round trips also exercise whatever state they carry from frame to frame.
struct Codec {
    ALACEncoder encoder;
    ALACDecoder decoder;
    std::uint32_t channels;
    std::uint32_t frameSize;

    Codec(std::uint32_t rate, std::uint32_t channelCount, std::uint32_t frames, bool fast) : channels(channelCount), frameSize(frames) {
        encoder.SetFastMode(fast);
        // Has to precede InitializeEncoder, which compares this size with the format's frames per
        // packet.
        encoder.SetFrameSize(frames);
        EXPECT_EQ(encoder.InitializeEncoder(alacFormat(rate, channelCount, frames)), ALACStatus::noError);
        std::uint8_t cookie[24];
        std::uint32_t size = 24;
        EXPECT_EQ(encoder.GetMagicCookie(cookie, &size), ALACStatus::noError);
        // The cookie is all the decoder learns about the stream.
        EXPECT_EQ(decoder.Init(cookie, size), ALACStatus::noError);
    }

    // Encodes and decodes the samples; returns the frame's length.
    std::uint32_t roundTrip(const std::vector<std::int32_t>& samples, std::vector<std::int32_t>* decoded) {
        const auto pcm = packS24(samples);
        // Samples are interleaved, so the vector's length should be a multiple of the channel
        // count.
        const std::uint32_t frames = static_cast<std::uint32_t>(samples.size() / channels);
        // Allocates the encoder's own upper bound, which also has to hold for partial frames.
        std::vector<std::uint8_t> out(encoder.maxFrameBytes());
        std::uint32_t written = 0;
        EXPECT_EQ(encoder.Encode(pcmFormat(48000, channels), pcm.data(), frames, out.data(),
                                 static_cast<std::uint32_t>(out.size()), &written),
                  ALACStatus::noError);
        EXPECT_LE(written, encoder.maxFrameBytes());
        // The reader sees only the bytes reported as written, so a length that is too small shows
        // up as a decoding failure.
        ALACBitReader bits(out.data(), written);
        // Sized for a full frame even when fewer are expected, because Decode is told that it has
        // room for frameSize frames.
        std::vector<std::uint8_t> pcmOut(std::size_t{frameSize} * channels * 3);
        std::uint32_t produced = 0;
        EXPECT_EQ(decoder.Decode(&bits, pcmOut.data(), frameSize, channels, &produced), ALACStatus::noError);
        EXPECT_EQ(produced, frames);
        EXPECT_EQ(bits.position(), std::uint64_t{written} * 8) << "the frame ends exactly at its last byte";
        *decoded = unpackS24(pcmOut.data(), std::size_t{produced} * channels);
        return written;
    }
};

// Partial frames (fewer frames than the frame size) state their length and round-trip, in both modes.
TEST(ALACEncoder, PartialFramesRoundTrip) {
    for (bool fast : {true, false}) {
        for (std::uint32_t channels : {1u, 2u}) {
            // One codec handles all twelve frames of its configuration in turn, so short frames
            // are followed by longer ones on the same state.
            Codec codec(48000, channels, 480, fast);
            for (std::uint32_t frames : {1u, 2u, 5u, 100u, 479u, 480u}) {
                SCOPED_TRACE(testing::Message() << "fast " << fast << ", " << channels << " ch, " << frames << " frames");
                const auto samples = testsignals::sineSweep(frames, channels, 48000);
                std::vector<std::int32_t> decoded;
                codec.roundTrip(samples, &decoded);
                EXPECT_EQ(decoded, samples);
                // Full-range noise is hard to predict, the opposite of the smooth sweep above.
                const auto noise = testsignals::whiteNoise(frames, channels, testsignals::kMax24, frames);
                codec.roundTrip(noise, &decoded);
                EXPECT_EQ(decoded, noise);
            }
        }
    }
}

// Outside fast mode a stereo frame whose channels are unrelated is coded independently, which is
// shorter than mid/side; the result still round-trips.
TEST(ALACEncoder, StandardModeKeepsTheShorterStereoForm) {
    std::vector<std::int32_t> samples(960);
    // A quiet sweep on the left and faint noise on the right have little in common, so mixing them
    // gains nothing.
    const auto left = testsignals::sineSweep(480, 1, 48000, 0.001);
    const auto right = testsignals::whiteNoise(480, 1, 20, 3);
    for (std::size_t i = 0; i < 480; ++i) {
        samples[2 * i] = left[i];
        samples[2 * i + 1] = right[i];
    }
    Codec fast(48000, 2, 480, true);
    Codec standard(48000, 2, 480, false);
    std::vector<std::int32_t> decoded;
    const std::uint32_t fastBytes = fast.roundTrip(samples, &decoded);
    EXPECT_EQ(decoded, samples);
    const std::uint32_t standardBytes = standard.roundTrip(samples, &decoded);
    EXPECT_EQ(decoded, samples);
    // Both outputs have already been shown to be exact, so the smaller size cannot come from lost
    // data. The comparison is strict: equal sizes would mean that the separate form was not
    // chosen.
    EXPECT_LT(standardBytes, fastBytes);
}

// Extremes of the 24-bit range in every channel stay exact through the shifted, mixed path.
TEST(ALACEncoder, RangeExtremesRoundTrip) {
    std::vector<std::int32_t> samples;
    for (int i = 0; i < 960; ++i) {
        // The periods of 2 and 3 bring up all four pairings of minimum and maximum within six
        // frames. When the channels sit at opposite ends their difference is 16777215 in size,
        // which needs 25 bits with its sign.
        samples.push_back(i % 2 ? testsignals::kMax24 : testsignals::kMin24);
        samples.push_back(i % 3 ? testsignals::kMin24 : testsignals::kMax24);
    }
    Codec codec(48000, 2, 960, true);
    std::vector<std::int32_t> decoded;
    codec.roundTrip(samples, &decoded);
    EXPECT_EQ(decoded, samples);
}

// The frame size is kept apart from the format so that a case can make the two disagree.
struct FormatCase {
    const char* name;
    ALACStreamFormat format;
    std::uint32_t frameSize;
};

TEST(ALACEncoder, InitializeRefusesUnsupportedFormats) {
    // Only the kind is changed; the remaining fields stay those of an acceptable format.
    auto pcm = alacFormat(48000, 1, 480);
    pcm.kind = ALACFormatKind::linearPCM;
    auto sixteen = alacFormat(48000, 1, 480);
    sixteen.formatFlags = kALACFlag16BitSource;
    const FormatCase cases[] = {
        {"not ALAC", pcm, 480},
        {"16-bit source", sixteen, 480},
        {"no channels", alacFormat(48000, 0, 480), 480},
        {"three channels", alacFormat(48000, 3, 480), 480},
        {"no rate", alacFormat(0, 1, 480), 480},
        {"frames per packet differ from the frame size", alacFormat(48000, 1, 481), 480},
        {"frame size 0", alacFormat(48000, 1, 0), 0},
        {"frame size above 16384", alacFormat(48000, 1, 16385), 16385},
    };
    for (const auto& c : cases) {
        ALACEncoder encoder;
        // Follows the format's frames per packet except in the mismatch case, 481 against 480, so
        // the other cases are not refused for a mismatch.
        encoder.SetFrameSize(c.frameSize);
        EXPECT_EQ(encoder.InitializeEncoder(c.format), ALACStatus::unsupportedFormat) << c.name;
        std::uint8_t cookie[24];
        std::uint32_t size = 24;
        // A refused format leaves the encoder uninitialised, and it then has no cookie to give.
        EXPECT_EQ(encoder.GetMagicCookie(cookie, &size), ALACStatus::paramError) << c.name;
    }
}

TEST(ALACEncoder, EncodeRefusesBadInput) {
    ALACEncoder encoder;
    encoder.SetFastMode(true);
    encoder.SetFrameSize(120);
    // 120 stereo frames at 6 bytes each.
    std::vector<std::uint8_t> pcm(720, 0);
    std::vector<std::uint8_t> out(1000);
    std::uint32_t written = 0;
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 2), pcm.data(), 120, out.data(), 1000, &written), ALACStatus::paramError)
        << "before initialisation";
    ASSERT_EQ(encoder.InitializeEncoder(alacFormat(48000, 2, 120)), ALACStatus::noError);
    auto bigEndian = pcmFormat(48000, 2);
    bigEndian.formatFlags |= kALACPCMFlagBigEndian;
    EXPECT_EQ(encoder.Encode(bigEndian, pcm.data(), 120, out.data(), 1000, &written), ALACStatus::unsupportedFormat);
    // Mono input is well formed in itself, but the encoder was initialised for two channels.
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 1), pcm.data(), 120, out.data(), 1000, &written), ALACStatus::unsupportedFormat);
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 2), pcm.data(), 0, out.data(), 1000, &written), ALACStatus::paramError);
    // One frame more than the frame size. Fewer frames are fine, but zero is refused above.
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 2), pcm.data(), 121, out.data(), 1000, &written), ALACStatus::paramError);
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 2), nullptr, 120, out.data(), 1000, &written), ALACStatus::paramError);
    // An escape frame of 120 stereo frames takes 720 bytes of samples and 26 bits of header and
    // end tag, 724 bytes in all. The silence here would compress to far less, yet the full room is
    // demanded.
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 2), pcm.data(), 120, out.data(), 723, &written), ALACStatus::bufferTooSmall)
        << "room for the escape frame is required";
    EXPECT_EQ(encoder.Encode(pcmFormat(48000, 2), pcm.data(), 120, out.data(), 724, &written), ALACStatus::noError);
}

TEST(ALACEncoder, CookieDescribesTheStream) {
    ALACEncoder encoder;
    encoder.SetFastMode(true);
    encoder.SetFrameSize(1440);
    ASSERT_EQ(encoder.InitializeEncoder(alacFormat(48000, 1, 1440)), ALACStatus::noError);
    const ALACMagicCookie cookie = encoder.magicCookie();
    EXPECT_EQ(cookie.frameLength, 1440u);
    EXPECT_EQ(cookie.compatibleVersion, 0);
    EXPECT_EQ(cookie.bitDepth, 24);
    EXPECT_EQ(cookie.pb, 40);
    EXPECT_EQ(cookie.mb, 10);
    EXPECT_EQ(cookie.kb, 14);
    EXPECT_EQ(cookie.numChannels, 1);
    EXPECT_EQ(cookie.maxRun, 255);
    // A partial escape frame of 1439 frames (4 bytes of length more) is the longest frame.
    EXPECT_EQ(cookie.maxFrameBytes, 1439u * 3 + 8);
    EXPECT_EQ(cookie.sampleRate, 48000u);
    std::uint8_t bytes[24];
    // The size passes the buffer's capacity in, and 23 is one byte short of a cookie. It is set
    // again before the next call.
    std::uint32_t size = 23;
    EXPECT_EQ(encoder.GetMagicCookie(bytes, &size), ALACStatus::bufferTooSmall);
    size = 24;
    ASSERT_EQ(encoder.GetMagicCookie(bytes, &size), ALACStatus::noError);
    // Parsing the serialised bytes must give back the same cookie, while a truncated one gives no
    // value at all.
    EXPECT_EQ(ALACMagicCookie::parse(bytes, 24), cookie);
    EXPECT_EQ(ALACMagicCookie::parse(bytes, 23), std::nullopt);
}

}  // namespace
}  // namespace jorvale::alac
