/*
 * Wraps the ALAC encoder and decoder in C functions working on opaque handles, each tied to one
 * rate, channel count and block length. Create functions check the configuration and allocate the
 * working buffers; later calls check their arguments against the handle before touching those
 * buffers. Compressed encoding and library decoding go through the handle's own buffers and copy
 * out after success, while the uncompressed paths write straight to the caller's output. An
 * encoder can also hold optional stereo residual state, which the float path applies to finished
 * packets.
 */
#include "Codecs/AppleALAC/JVALAC.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "Codecs/ALAC/ALACBitReader.h"
#include "Codecs/ALAC/ALACDecoder.h"
#include "Codecs/ALAC/ALACEncoder.h"
#include "Codecs/ALAC/ALACMagicCookie.h"
#include "Codecs/AppleALAC/PackedS24.h"
#include "Codecs/AppleALAC/StereoResidualALAC.h"

using jorvale::alac::ALACBitReader;
using jorvale::alac::ALACDecoder;
using jorvale::alac::ALACEncoder;
using jorvale::alac::ALACFormatKind;
using jorvale::alac::ALACMagicCookie;
using jorvale::alac::ALACStatus;
using jorvale::alac::ALACStreamFormat;
using jorvale::alac::PackedS24;
using jorvale::alac::StereoResidualALAC;

namespace {

// Equals 48000 * 3 / 100, the longest block that supported() accepts. The encoder buffers are
// sized from it, so accepting a longer block means raising this too.
constexpr std::uint32_t kLargestBlock = 1440;
constexpr std::uint32_t kDefaultBlock = 120;
constexpr std::uint32_t kBitDepth = 24;

// Gatekeeper for both create functions; the buffer sizes and the 32-bit size calculations below
// rely on its limits.
bool supported(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
    if (frames == 448 || frames == 512 || frames == 1280) {
        return rate == 48000 && channels == 2;
    }
    if ((rate != 48000 && rate != 44100) || (channels != 1 && channels != 2)) {
        return false;
    }
    // At 48000 Hz this allows 960, 120, 480 and 1440 frames; at 44100 Hz it allows 882, 120, 441
    // and 1323.
    return frames == rate / 50 || frames == 120 || frames == rate / 100 || frames == rate * 3 / 100;
}

// Bytes a frame of one block may take at most; the peer's packets and our encoder both stay within it.
constexpr std::uint32_t maxPacketBytes(std::uint32_t block) { return block * 10 + 1; }

}  // namespace

// The pcm buffer holds the zero-padded input block and encoded receives the packet before its
// length is checked. A null residual means the stereo residual step is off.
struct JVALACEncoder {
    ALACEncoder encoder;
    ALACStreamFormat input;
    ALACStreamFormat output;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t block = 0;
    std::unique_ptr<std::uint8_t[]> pcm;      // kLargestBlock x 2 x 3 bytes
    std::unique_ptr<std::uint8_t[]> encoded;  // kLargestBlock x 10 + 24 bytes
    std::unique_ptr<StereoResidualALAC> residual;
};

// The 9 extra input bytes are the one in the packet limit plus 8 of zero padding after the longest
// packet.
struct JVALACDecoder {
    ALACDecoder decoder;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t block = 0;
    std::unique_ptr<std::uint8_t[]> input;  // block x 10 + 9 bytes
    std::unique_ptr<std::uint8_t[]> pcm;    // block x channels x 3 bytes
};

extern "C" {

JVALACEncoder* jv_alac_encoder_create_for_block(uint32_t rate, uint32_t channels, uint32_t block_frames) {
    if (!supported(rate, channels, block_frames)) {
        return nullptr;
    }
    // Running out of memory becomes a null result here, so that exception does not cross the C
    // boundary. The unique_ptr frees the partly built handle on every early return.
    try {
        auto handle = std::make_unique<JVALACEncoder>();
        handle->rate = rate;
        handle->channels = channels;
        handle->block = block_frames;
        handle->input.kind = ALACFormatKind::linearPCM;
        handle->input.sampleRate = rate;
        // Leaving out the big-endian flag declares the samples little-endian.
        handle->input.formatFlags = jorvale::alac::kALACPCMFlagSignedInteger | jorvale::alac::kALACPCMFlagPacked;
        handle->input.bitsPerChannel = kBitDepth;
        handle->input.channelsPerFrame = channels;
        handle->input.bytesPerFrame = 3 * channels;
        handle->input.framesPerPacket = 1;
        handle->input.bytesPerPacket = 3 * channels;
        handle->output.kind = ALACFormatKind::alac;
        handle->output.sampleRate = rate;
        // The source depth travels in this flag; the byte sizes and bitsPerChannel of the output
        // description stay 0.
        handle->output.formatFlags = jorvale::alac::kALACFlag24BitSource;
        handle->output.framesPerPacket = block_frames;
        handle->output.channelsPerFrame = channels;
        handle->pcm = std::make_unique<std::uint8_t[]>(kLargestBlock * 2 * 3);
        handle->encoded = std::make_unique<std::uint8_t[]>(kLargestBlock * 10 + 24);
        handle->encoder.SetFastMode(true);
        // Must match framesPerPacket above, as both describe the block that Encode later receives.
        handle->encoder.SetFrameSize(block_frames);
        if (handle->encoder.InitializeEncoder(handle->output) != ALACStatus::noError) {
            return nullptr;
        }
        // Ownership passes to the caller, who gives it back through jv_alac_encoder_destroy.
        return handle.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

JVALACEncoder* jv_alac_encoder_create(uint32_t rate, uint32_t channels) {
    return jv_alac_encoder_create_for_block(rate, channels, kDefaultBlock);
}

void jv_alac_encoder_destroy(JVALACEncoder* encoder) { delete encoder; }

int32_t jv_alac_enable_stereo_residual(JVALACEncoder* encoder) {
    if (encoder == nullptr || encoder->block != StereoResidualALAC::kFrames || encoder->channels != 2) {
        return JV_ALAC_ERROR_REFUSED;
    }
    // Enabling twice keeps the existing state instead of starting afresh.
    if (encoder->residual) {
        return JV_ALAC_OK;
    }
    // The non-throwing form reports a failed allocation as null, which the next check turns into a
    // refusal.
    auto* state = new (std::nothrow) StereoResidualALAC();
    if (state == nullptr) {
        return JV_ALAC_ERROR_REFUSED;
    }
    state->reset();
    encoder->residual.reset(state);
    return JV_ALAC_OK;
}

int32_t jv_alac_cookie(const JVALACEncoder* encoder, uint8_t* output, uint32_t capacity) {
    if (encoder == nullptr || output == nullptr || capacity < JV_ALAC_COOKIE_SIZE) {
        return JV_ALAC_ERROR_REFUSED;
    }
    // Goes in as the space available and is returned as the cookie's length.
    std::uint32_t size = capacity;
    if (encoder->encoder.GetMagicCookie(output, &size) != ALACStatus::noError) {
        return JV_ALAC_ERROR_REFUSED;
    }
    return static_cast<int32_t>(size);
}

// The capacity test demands at least block * 10 + 1 bytes, the packet limit, before any encoding
// starts. For 120 frames that is 1201 bytes. A refusal leaves output unwritten.
int32_t jv_alac_encode(JVALACEncoder* encoder, const uint8_t* pcm, uint32_t frames, uint8_t* output,
                       uint32_t capacity) {
    if (encoder == nullptr || pcm == nullptr || output == nullptr || frames == 0 || frames > encoder->block ||
        capacity <= encoder->block * 10) {
        return JV_ALAC_ERROR_REFUSED;
    }
    const std::uint32_t frameBytes = 3 * encoder->channels;
    // A short block is padded with silence: every frame carries the whole block.
    std::memset(encoder->pcm.get(), 0, std::size_t{encoder->block} * 6);
    // With a block of 120 and 100 stereo frames, 720 bytes are cleared and 600 copied, leaving 20
    // silent frames at the end.
    std::memcpy(encoder->pcm.get(), pcm, std::size_t{frames} * frameBytes);
    std::uint32_t written = 0;
    // Passes the block length rather than frames, since the padding is part of what gets encoded.
    const ALACStatus status = encoder->encoder.Encode(encoder->input, encoder->pcm.get(), encoder->block,
                                                      encoder->encoded.get(), kLargestBlock * 10 + 24, &written);
    // A packet above block * 10 + 1 bytes is refused even if it would fit the output, because the
    // decode functions here reject that length.
    if (status != ALACStatus::noError || written == 0 || written > maxPacketBytes(encoder->block) ||
        written > capacity) {
        return JV_ALAC_ERROR_REFUSED;
    }
    std::memcpy(output, encoder->encoded.get(), written);
    return static_cast<int32_t>(written);
}

// Uses just the handle's block length and channel count; the library encoder and the residual
// state are not involved.
int32_t jv_alac_encode_uncompressed(JVALACEncoder* encoder, const uint8_t* pcm, uint32_t frames, uint8_t* output,
                                    uint32_t capacity) {
    if (encoder == nullptr || pcm == nullptr || output == nullptr || frames == 0 || frames > encoder->block) {
        return JV_ALAC_ERROR_REFUSED;
    }
    // The size depends on the full block, not on frames: 120 stereo frames take 120 * 2 * 3 + 4 =
    // 724 bytes.
    const std::uint32_t length = PackedS24::escapeFrameBytes(encoder->block * encoder->channels);
    if (capacity < length) {
        return JV_ALAC_ERROR_REFUSED;
    }
    PackedS24::writeEscape(output, encoder->channels, encoder->block, frames,
                           [pcm](std::uint32_t i) { return PackedS24::readLE(pcm, i); });
    return static_cast<int32_t>(length);
}

// Samples are checked, clamped and converted while the packet is being written, so a non-finite
// sample is reported after output has already been changed. The clipped count is stored in that
// case too.
int32_t jv_alac_encode_uncompressed_float(JVALACEncoder* encoder, const float* samples, uint32_t frames,
                                          uint8_t* output, uint32_t capacity, uint32_t* clipped) {
    if (encoder == nullptr || samples == nullptr || output == nullptr || clipped == nullptr || frames == 0 ||
        frames > encoder->block) {
        return JV_ALAC_ERROR_REFUSED;
    }
    const std::uint32_t length = PackedS24::escapeFrameBytes(encoder->block * encoder->channels);
    if (capacity < length) {
        return JV_ALAC_ERROR_REFUSED;
    }
    // The single-precision value nearest 0.9999999: 1 - 2^-23, which scales to 8388607 exactly.
    constexpr float kHighest = 0.99999988f;
    std::uint32_t clippedCount = 0;
    bool finite = true;
    PackedS24::writeEscape(output, encoder->channels, encoder->block, frames, [&](std::uint32_t i) -> std::int32_t {
        float x = samples[i];
        // The test comes before the clamping because NaN fails both comparisons and would reach
        // the integer conversion. After the first bad sample the rest are written as 0 and no
        // longer counted.
        if (!finite || !std::isfinite(x)) {
            finite = false;
            return 0;
        }
        // The next float up, 1 - 2^-24, would scale to 8388607.5 and could round to 8388608, one
        // more than 24 bits can hold. It is therefore clamped and counted.
        if (x > kHighest) {
            x = kHighest;
            ++clippedCount;
        } else if (x < -1.0f) {
            x = -1.0f;
            ++clippedCount;
        }
        // Scaling by a power of two is exact, so rounding happens once, in nearbyint under the
        // current rounding mode. 0.5 becomes 4194304 and -1 becomes -8388608.
        return static_cast<std::int32_t>(std::nearbyint(x * 8388608.0f));
    });
    *clipped = clippedCount;
    if (!finite) {
        return JV_ALAC_ERROR_NOT_FINITE;
    }
    // Comes after the finiteness check so that a frame the caller must discard does not reach the
    // residual state. The packet is handed over in place and the returned length replaces the
    // escape length.
    if (encoder->residual) {
        return static_cast<int32_t>(encoder->residual->replaceEscapePacket(output, length));
    }
    return static_cast<int32_t>(length);
}

JVALACDecoder* jv_alac_decoder_create_for_block(const uint8_t* cookie, uint32_t cookie_size, uint32_t rate,
                                                uint32_t channels, uint32_t block_frames) {
    if (cookie == nullptr || cookie_size != JV_ALAC_COOKIE_SIZE || !supported(rate, channels, block_frames)) {
        return nullptr;
    }
    const auto parsed = ALACMagicCookie::parse(cookie, cookie_size);
    // Parsing judges no values, so every field the handle depends on is compared here. maxRun and
    // avgBitRate are not compared; maxFrameBytes has just an upper limit, 1201 for a block of 120.
    if (!parsed || parsed->frameLength != block_frames || parsed->compatibleVersion != 0 ||
        parsed->bitDepth != kBitDepth || parsed->pb != 40 || parsed->mb != 10 || parsed->kb != 14 ||
        parsed->numChannels != channels || parsed->maxFrameBytes > maxPacketBytes(block_frames) ||
        parsed->sampleRate != rate) {
        return nullptr;
    }
    try {
        auto handle = std::make_unique<JVALACDecoder>();
        handle->rate = rate;
        handle->channels = channels;
        handle->block = block_frames;
        // This size must stay equal to the one decodePackedPCM clears.
        handle->input = std::make_unique<std::uint8_t[]>(maxPacketBytes(block_frames) + 8);
        handle->pcm = std::make_unique<std::uint8_t[]>(std::size_t{block_frames} * channels * 3);
        if (handle->decoder.Init(cookie, cookie_size) != ALACStatus::noError) {
            return nullptr;
        }
        return handle.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

JVALACDecoder* jv_alac_decoder_create(const uint8_t* cookie, uint32_t cookie_size, uint32_t rate,
                                      uint32_t channels) {
    return jv_alac_decoder_create_for_block(cookie, cookie_size, rate, channels, kDefaultBlock);
}

void jv_alac_decoder_destroy(JVALACDecoder* decoder) { delete decoder; }

}  // extern "C"

namespace {

// Runs the library decoder over one packet copied into the handle's zero-padded input buffer; the
// reader is bounded by the packet's own length. True when it produced exactly one block.
bool decodePackedPCM(JVALACDecoder* decoder, const std::uint8_t* packet, std::uint32_t length) {
    // Callers must already have limited length to maxPacketBytes, or the copy below would overrun
    // the buffer.
    const std::uint32_t inputBytes = maxPacketBytes(decoder->block) + 8;
    // Clears what the previous packet left behind, so the bytes after a shorter one are zero.
    std::memset(decoder->input.get(), 0, inputBytes);
    std::memcpy(decoder->input.get(), packet, length);
    ALACBitReader bits(decoder->input.get(), length);
    std::uint32_t frames = 0;
    const ALACStatus status =
        decoder->decoder.Decode(&bits, decoder->pcm.get(), decoder->block, decoder->channels, &frames);
    // Overrun is tested separately, so a packet that read past its own length is refused even when
    // the status is noError. A short block is refused as well, since callers read pcm as a full
    // one.
    return status == ALACStatus::noError && !bits.overrun() && frames == decoder->block;
}

}  // namespace

extern "C" {

int32_t jv_alac_decode(JVALACDecoder* decoder, const uint8_t* packet, uint32_t length, uint8_t* output,
                       uint32_t capacity) {
    if (decoder == nullptr || packet == nullptr || output == nullptr || length == 0 ||
        length > maxPacketBytes(decoder->block)) {
        return JV_ALAC_ERROR_REFUSED;
    }
    const std::uint32_t bytes = decoder->block * decoder->channels * 3;
    // Capacity is tested first, so too small an output is refused without running the decoder.
    // Output is written after a complete decode.
    if (capacity < bytes || !decodePackedPCM(decoder, packet, length)) {
        return JV_ALAC_ERROR_REFUSED;
    }
    std::memcpy(output, decoder->pcm.get(), bytes);
    return static_cast<int32_t>(decoder->block);
}

// Takes one of two routes: an escape frame is unpacked straight into output, while other packets
// go through the library decoder and are then scaled. Both write just the requested samples.
int32_t jv_alac_decode_float(JVALACDecoder* decoder, const uint8_t* packet, uint32_t length, uint32_t frames,
                             float* output, uint32_t capacity) {
    if (decoder == nullptr || packet == nullptr || output == nullptr || length < 4 ||
        length > maxPacketBytes(decoder->block) || frames == 0 || frames > decoder->block) {
        return JV_ALAC_ERROR_REFUSED;
    }
    // The top three bits of the first byte hold the element tag, 1 for a channel pair and 0 for a
    // single channel. A stereo packet therefore starts with a byte from 0x20 to 0x3F.
    const std::uint8_t expectedTag = decoder->channels == 2 ? 1 : 0;
    if ((packet[0] >> 5) != expectedTag) {
        return JV_ALAC_ERROR_REFUSED;
    }
    // Counts single samples, not frames; at most 1440 * 2 = 2880, so it cannot overflow.
    const std::uint32_t count = frames * decoder->channels;
    if (capacity < count) {
        return JV_ALAC_ERROR_REFUSED;
    }
    if (PackedS24::isEscapeFrame(packet, length, decoder->channels, decoder->block)) {
        PackedS24::decodeEscape(packet, count, output);
        return static_cast<int32_t>(decoder->block);
    }
    if (!decodePackedPCM(decoder, packet, length)) {
        return JV_ALAC_ERROR_REFUSED;
    }
    constexpr float kScale = 1.0f / 8388608.0f;
    const std::uint8_t* pcm = decoder->pcm.get();
    for (std::uint32_t i = 0; i < count; ++i) {
        // A float holds every 24-bit integer exactly and the scale is a power of two, so nothing
        // is rounded: -8388608 gives -1.0 and 4194304 gives 0.5.
        output[i] = static_cast<float>(PackedS24::readLE(pcm, i)) * kScale;
    }
    // Reports the block length even when frames asked for fewer, so it is not the number of frames
    // written.
    return static_cast<int32_t>(decoder->block);
}

}  // extern "C"
