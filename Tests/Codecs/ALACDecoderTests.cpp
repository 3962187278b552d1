/*
 * Feeds the decoder hand-built frames and cookies and checks the status, the frame count and, for
 * some cases, the samples. The write helpers produce single elements through a BitBuffer, build()
 * turns a sequence of them into the bytes of one frame, and a table pairs each sequence with its
 * expected result. A decoder must be given a cookie through Init before Decode, and the cookie's
 * frame length has to agree with kFrames, which the helpers assume for elements that state no
 * length of their own.
 */
#include "Codecs/ALAC/ALACDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Codecs/ALAC/ALACBitBuffer.h"
#include "Tests/Support/TestSignals.h"

namespace jorvale::alac {
namespace {

constexpr std::uint32_t kFrames = 8;

std::array<std::uint8_t, 24> cookieFor(std::uint32_t channels, std::uint32_t frames = kFrames) {
    ALACMagicCookie cookie;
    cookie.frameLength = frames;
    cookie.bitDepth = 24;
    cookie.pb = 40;
    cookie.mb = 10;
    cookie.kb = 14;
    cookie.numChannels = static_cast<std::uint8_t>(channels);
    cookie.maxRun = 255;
    // The size of a full escape frame: 23 header bits and a 3-bit end tag round up to 4 bytes
    // beside the samples. For 8 mono frames that is 218 bits, or 28 bytes.
    cookie.maxFrameBytes = frames * channels * 3 + 4;
    cookie.sampleRate = 48000;
    return cookie.encoded();
}

// Fields of one element header; the defaults describe a whole escape frame.
struct Header {
    // Tag 0 is a single channel and tag 1 a pair. The count reaches the stream only when partial
    // is set.
    std::uint32_t tag = 0;
    std::uint32_t unused = 0;
    bool partial = false;
    std::uint32_t shift = 0;
    bool escape = true;
    std::uint32_t count = kFrames;
};

// Gives each frame and channel its own value within the signed 24-bit range. The values start at
// -400000 and turn positive at frame 4 (12 for channel 0), so both signs are tested.
std::int32_t sampleAt(std::uint32_t i, std::uint32_t c) { return static_cast<std::int32_t>(i * 100003 + c * 7) - 400000; }

void writeHeader(BitBuffer* bits, const Header& h) {
    BitBufferWrite(bits, h.tag, 3);
    BitBufferWrite(bits, 0, 4);
    BitBufferWrite(bits, h.unused, 12);
    // The four flag bits are partial, two bits of shift, then escape: the defaults give 1, and a
    // shift of 3 gives 7.
    BitBufferWrite(bits, (h.partial ? 8u : 0u) | (h.shift << 1) | (h.escape ? 1u : 0u), 4);
    if (h.partial) {
        BitBufferWrite(bits, h.count, 32);
    }
}

// Samples are interleaved by frame. The firstChannel offset lets a second single-channel element
// carry the values expected in channel 1.
void writeEscapeElement(BitBuffer* bits, const Header& h, std::uint32_t channels, std::uint32_t firstChannel = 0) {
    writeHeader(bits, h);
    const std::uint32_t frames = h.partial ? h.count : kFrames;
    // The limit of 64 keeps a header with a very large count from filling the output buffer.
    for (std::uint32_t i = 0; i < frames && i < 64; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // The low 24 bits of the two's complement value are written, so -400000 becomes
            // 0xF9E580.
            BitBufferWrite(bits, static_cast<std::uint32_t>(sampleAt(i, firstChannel + c)), 24);
        }
    }
}

// A compressed single-channel element of silence with the given predictor fields.
void writeCompressedElement(BitBuffer* bits, std::uint32_t tag, std::uint32_t mixBits, std::uint32_t mixRes,
                            std::uint32_t mode, std::uint32_t denShift, std::uint32_t order) {
    Header h;
    h.tag = tag;
    h.escape = false;
    writeHeader(bits, h);
    BitBufferWrite(bits, mixBits, 8);
    BitBufferWrite(bits, mixRes, 8);
    // A pair repeats the predictor fields for its second channel. The fields of both channels come
    // before the residuals of either, hence two separate loops.
    const std::uint32_t channels = tag == 1 ? 2 : 1;
    for (std::uint32_t c = 0; c < channels; ++c) {
        // Mode takes the upper four bits and the shift the lower four, so mode 15 with shift 9 is
        // 0xF9.
        BitBufferWrite(bits, (mode << 4) | denShift, 8);
        // The order fills the low five bits, which makes 31 its largest value, and that many
        // 16-bit coefficients must follow.
        BitBufferWrite(bits, (4u << 5) | order, 8);
        for (std::uint32_t k = 0; k < order; ++k) {
            BitBufferWrite(bits, 0, 16);
        }
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        // kFrames zero residuals: a zero, then a run of the rest.
        BitBufferWrite(bits, 0, 1);
        // This code is tied to kFrames being 8: one zero plus a run of 7. Another frame length
        // needs another bit pattern here.
        BitBufferWrite(bits, 0b01000, 5);  // prefix 0, then 7 + 1 in four bits
    }
}

// The end tag comes last in a frame, and the padding after it makes the frame a whole number of
// bytes.
void writeEnd(BitBuffer* bits) {
    BitBufferWrite(bits, 7, 3);
    BitBufferByteAlign(bits);
}

// The body has to finish on a byte boundary, because the division by 8 drops a partly filled last
// byte. That is why the case without an end tag aligns by itself.
std::vector<std::uint8_t> build(const std::function<void(BitBuffer*)>& body) {
    std::vector<std::uint8_t> out(4096, 0);
    BitBuffer bits;
    BitBufferInit(&bits, out.data(), static_cast<std::uint32_t>(out.size()));
    body(&bits);
    out.resize(BitBufferGetPosition(&bits) / 8);
    return out;
}

// One frame and its expected outcome; a refused frame is expected to report 0 frames.
struct FrameCase {
    const char* name;
    std::uint32_t channels;
    std::function<void(BitBuffer*)> body;
    ALACStatus status;
    std::uint32_t frames;
};

TEST(ALACDecoder, JudgesEveryElementOfAFrame) {
    Header partial;
    partial.partial = true;
    partial.count = 5;
    // The copies keep the partial flag set, so their counts are written to the stream and the
    // decoder has to judge them.
    Header zeroCount = partial;
    zeroCount.count = 0;
    Header tooLong = partial;
    tooLong.count = kFrames + 1;
    Header shifted3;
    shifted3.shift = 3;
    Header unused;
    // Sets just the top one of the 12 unused bits.
    unused.unused = 0x800;
    Header pair;
    pair.tag = 1;
    const FrameCase cases[] = {
        {"escape frame", 1, [](BitBuffer* b) { writeEscapeElement(b, Header{}, 1); writeEnd(b); }, ALACStatus::noError, kFrames},
        {"stereo escape frame", 2, [&](BitBuffer* b) { writeEscapeElement(b, pair, 2); writeEnd(b); }, ALACStatus::noError, kFrames},
        {"stereo as two single channels", 2,
         [](BitBuffer* b) { writeEscapeElement(b, Header{}, 1, 0); writeEscapeElement(b, Header{}, 1, 1); writeEnd(b); },
         ALACStatus::noError, kFrames},
        {"partial frame", 1, [&](BitBuffer* b) { writeEscapeElement(b, partial, 1); writeEnd(b); }, ALACStatus::noError, 5},
        {"fill element first", 1,
         [](BitBuffer* b) {
             BitBufferWrite(b, 6, 3);
             // A fill element is a 4-bit byte count followed by that many bytes, which the decoder
             // must step over to find the audio element.
             BitBufferWrite(b, 2, 4);
             BitBufferWrite(b, 0xABCD, 16);
             writeEscapeElement(b, Header{}, 1);
             writeEnd(b);
         },
         ALACStatus::noError, kFrames},
        {"long fill element", 1,
         [](BitBuffer* b) {
             BitBufferWrite(b, 6, 3);
             // A count of 15 announces a second count of 8 bits, and the two combine to 17 here.
             // The loop must write exactly that many bytes, or the next tag is read from the wrong
             // place.
             BitBufferWrite(b, 15, 4);
             BitBufferWrite(b, 3, 8);  // 15 + 3 - 1 bytes
             for (int i = 0; i < 17; ++i) BitBufferWrite(b, 0xFF, 8);
             writeEscapeElement(b, Header{}, 1);
             writeEnd(b);
         },
         ALACStatus::noError, kFrames},
        {"aligned data element of 256 bytes", 1,
         [](BitBuffer* b) {
             BitBufferWrite(b, 4, 3);
             BitBufferWrite(b, 0, 4);
             // This flag says that the payload starts on a byte boundary, so the writer has to
             // align after the counts and before the data.
             BitBufferWrite(b, 1, 1);
             // A first count of 255 is extended by the next byte: 255 + 1 = 256.
             BitBufferWrite(b, 255, 8);
             BitBufferWrite(b, 1, 8);
             BitBufferByteAlign(b);
             for (int i = 0; i < 256; ++i) BitBufferWrite(b, 0x5A, 8);
             writeEscapeElement(b, Header{}, 1);
             writeEnd(b);
         },
         ALACStatus::noError, kFrames},
        {"compressed silence", 1, [](BitBuffer* b) { writeCompressedElement(b, 0, 0, 0, 0, 9, 4); writeEnd(b); }, ALACStatus::noError, kFrames},
        {"compressed silence, two-pass mode", 1, [](BitBuffer* b) { writeCompressedElement(b, 0, 0, 0, 15, 9, 4); writeEnd(b); }, ALACStatus::noError, kFrames},
        {"unknown prediction mode", 1, [](BitBuffer* b) { writeCompressedElement(b, 0, 0, 0, 5, 9, 4); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"predictor without fraction bits", 1, [](BitBuffer* b) { writeCompressedElement(b, 0, 0, 0, 0, 0, 4); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"first differences need no fraction bits", 1, [](BitBuffer* b) { writeCompressedElement(b, 0, 0, 0, 0, 0, 31); writeEnd(b); }, ALACStatus::noError, kFrames},
        {"mix shift beyond 31", 2, [](BitBuffer* b) { writeCompressedElement(b, 1, 40, 1, 0, 9, 4); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"mix shift is free without a mix weight", 2, [](BitBuffer* b) { writeCompressedElement(b, 1, 40, 0, 0, 9, 4); writeEnd(b); }, ALACStatus::noError, kFrames},
        {"coupling element", 1, [](BitBuffer* b) { BitBufferWrite(b, 2, 3); writeEscapeElement(b, Header{}, 1); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"program configuration element", 1, [](BitBuffer* b) { BitBufferWrite(b, 5, 3); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"unused header bits set", 1, [&](BitBuffer* b) { writeEscapeElement(b, unused, 1); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"three shifted bytes", 1, [&](BitBuffer* b) { writeEscapeElement(b, shifted3, 1); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"partial frame of 0", 1, [&](BitBuffer* b) { writeEscapeElement(b, zeroCount, 1); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"partial frame above the frame length", 1, [&](BitBuffer* b) { writeEscapeElement(b, tooLong, 1); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"no end tag", 1, [](BitBuffer* b) { writeEscapeElement(b, Header{}, 1); BitBufferByteAlign(b); }, ALACStatus::badBitstream, 0},
        {"end before any channel", 1, [](BitBuffer* b) { writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"more channels than the stream", 1,
         [](BitBuffer* b) { writeEscapeElement(b, Header{}, 1); writeEscapeElement(b, Header{}, 1); writeEnd(b); },
         ALACStatus::badBitstream, 0},
        {"pair in a mono stream", 1, [&](BitBuffer* b) { writeEscapeElement(b, pair, 2); writeEnd(b); }, ALACStatus::badBitstream, 0},
        {"channels of different lengths", 2,
         [&](BitBuffer* b) { writeEscapeElement(b, Header{}, 1, 0); writeEscapeElement(b, partial, 1, 1); writeEnd(b); },
         ALACStatus::badBitstream, 0},
        {"data element longer than the frame", 1,
         [](BitBuffer* b) {
             BitBufferWrite(b, 4, 3);
             // Writes the 4-bit instance and a cleared align flag in one go.
             BitBufferWrite(b, 0, 5);
             // Promises 200 bytes, while the whole frame is 3 bytes long, so stepping over them
             // runs past the end.
             BitBufferWrite(b, 200, 8);
             writeEnd(b);
         },
         ALACStatus::badBitstream, 0},
    };
    for (const auto& c : cases) {
        const auto cookie = cookieFor(c.channels);
        // A new decoder for each case keeps a refused frame from influencing the next one.
        ALACDecoder decoder;
        ASSERT_EQ(decoder.Init(cookie.data(), 24), ALACStatus::noError);
        const auto frame = build(c.body);
        ALACBitReader bits(frame.data(), static_cast<std::uint32_t>(frame.size()));
        std::vector<std::uint8_t> out(kFrames * c.channels * 3, 0xEE);
        // Starts at a value that no case expects, so the check below fails if Decode leaves the
        // count untouched, on failure as well as on success.
        std::uint32_t frames = 99;
        EXPECT_EQ(decoder.Decode(&bits, out.data(), kFrames, c.channels, &frames), c.status) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
        // The case name selects the sample check: only successful cases with "escape" in their
        // name have their samples compared. Renaming such a case silently drops that check, and
        // the others are judged by status and count alone.
        if (c.status == ALACStatus::noError && std::string(c.name).find("escape") != std::string::npos) {
            const auto samples = testsignals::unpackS24(out.data(), std::size_t{frames} * c.channels);
            for (std::uint32_t i = 0; i < frames; ++i) {
                for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
                    // The output is interleaved, so frame i of channel ch sits at i * channels +
                    // ch.
                    EXPECT_EQ(samples[i * c.channels + ch], sampleAt(i, ch)) << c.name;
                }
            }
        }
    }
}

TEST(ALACDecoder, DecodeChecksItsArguments) {
    const auto cookie = cookieFor(2);
    ALACDecoder decoder;
    std::vector<std::uint8_t> out(kFrames * 6);
    std::uint32_t frames = 0;
    Header pair;
    pair.tag = 1;
    const auto frame = build([&](BitBuffer* b) { writeEscapeElement(b, pair, 2); writeEnd(b); });
    // The call before Init gets a reader of its own, so the later calls begin with one that has
    // not been used.
    ALACBitReader early(frame.data(), static_cast<std::uint32_t>(frame.size()));
    EXPECT_EQ(decoder.Decode(&early, out.data(), kFrames, 2, &frames), ALACStatus::paramError) << "before Init";
    ASSERT_EQ(decoder.Init(cookie.data(), 24), ALACStatus::noError);
    ALACBitReader bits(frame.data(), static_cast<std::uint32_t>(frame.size()));
    // The caller's channel count must match the cookie's, here 1 against 2.
    EXPECT_EQ(decoder.Decode(&bits, out.data(), kFrames, 1, &frames), ALACStatus::paramError);
    EXPECT_EQ(decoder.Decode(&bits, nullptr, kFrames, 2, &frames), ALACStatus::paramError);
    // Room for 7 frames is not enough for a frame of 8, and this has its own status, apart from
    // the argument errors.
    EXPECT_EQ(decoder.Decode(&bits, out.data(), kFrames - 1, 2, &frames), ALACStatus::bufferTooSmall);
}

// Replaces one byte of a valid cookie, so that byte alone explains the refusal.
struct CookieCase {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
};

TEST(ALACDecoder, InitRefusesCookiesItCannotDecode) {
    // The frame length is big-endian in bytes 0 to 3, so clearing byte 3 turns 8 into 0. The other
    // offsets each hit a field of a single byte.
    const CookieCase cases[] = {
        {"frame length 0", 3, 0},          {"version 1", 4, 1},        {"16 bits", 5, 16},
        {"32 bits", 5, 32},                {"no channels", 9, 0},      {"three channels", 9, 3},
        {"Rice limit 17", 8, 17},
    };
    for (const auto& c : cases) {
        auto cookie = cookieFor(1);
        cookie[c.offset] = c.value;
        ALACDecoder decoder;
        EXPECT_EQ(decoder.Init(cookie.data(), 24), ALACStatus::unsupportedFormat) << c.name;
    }
    auto huge = cookieFor(1);
    huge[1] = 0x01;  // 65536 + 8 frames
    ALACDecoder decoder;
    EXPECT_EQ(decoder.Init(huge.data(), 24), ALACStatus::unsupportedFormat);
    const auto cookie = cookieFor(1);
    // A short or null cookie is a caller's error, reported differently from a well-formed cookie
    // with unsupported values.
    EXPECT_EQ(decoder.Init(cookie.data(), 23), ALACStatus::paramError);
    EXPECT_EQ(decoder.Init(nullptr, 24), ALACStatus::paramError);
    // The same decoder accepts a good cookie after three refusals, so a failed Init does not leave
    // it unusable.
    EXPECT_EQ(decoder.Init(cookie.data(), 24), ALACStatus::noError);
    EXPECT_EQ(decoder.config().frameLength, kFrames);
}

}  // namespace
}  // namespace jorvale::alac
