/*
 * Turns 24-bit PCM into ALAC frames. InitializeEncoder checks the format and allocates the
 * buffers, and Encode splits the input into planes in samples_. encodeCompressed derives its
 * shifted, mixed and residual data from those planes without changing them, so a second stereo
 * form or the escape frame can start from the same samples. Each compressed attempt gets a byte
 * limit just below the best size so far and returns 0 when it misses it. The escape frame is the
 * fallback, and the magic cookie carries the settings a decoder needs to read the result.
 */
#include "Codecs/ALAC/ALACEncoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Codecs/ALAC/ALACAdaptiveGolomb.h"
#include "Codecs/ALAC/ALACBitBuffer.h"
#include "Codecs/ALAC/ALACPredictor.h"

namespace jorvale::alac {

namespace {

constexpr std::uint32_t kBitDepth = 24;
// Tag, instance, unused bits and the four flag bits: 23 in all.
constexpr std::uint32_t kHeaderBits = 3 + 4 + 12 + 4;
constexpr std::uint32_t kPartialFrameBits = 32;
constexpr std::uint32_t kEndBits = 3;
constexpr std::uint32_t kPredictorOrder = 4;
constexpr std::uint32_t kDenShift = 9;
// Counted in quarters, so 4 leaves the standard mean weight unchanged.
constexpr std::uint32_t kPBFactor = 4;
constexpr std::uint32_t kMixBits = 1;
constexpr std::uint32_t kMixRes = 1;
// Start of the predictor: 2 x[n-1] - x[n-2] with 9 fraction bits, most recent sample first.
constexpr std::int16_t kInitialCoefs[kPredictorOrder] = {1024, -512, 0, 0};

inline std::int32_t readS24(const std::uint8_t* p) {
    const std::uint32_t raw = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    return signExtend(raw, 24);
}

// Packs the 23 header bits: the tag in bits 20 to 22, zeros in bits 4 to 19, the flags below. A
// full compressed frame with one shifted byte ends in binary 0010.
std::uint32_t elementHeader(std::uint32_t channels, bool partial, std::uint32_t shift, bool escape) {
    const std::uint32_t tag = channels == 2 ? static_cast<std::uint32_t>(ALACElement::channelPair)
                                            : static_cast<std::uint32_t>(ALACElement::singleChannel);
    // tag, instance 0, 12 unused bits, then partial-frame flag, shifted bytes and escape flag.
    return (tag << 20) | ((partial ? 1u : 0u) << 3) | (shift << 1) | (escape ? 1u : 0u);
}

}  // namespace

ALACStatus ALACEncoder::InitializeEncoder(const ALACStreamFormat& output) {
    initialized_ = false;
    if (output.kind != ALACFormatKind::alac || output.formatFlags != kALACFlag24BitSource ||
        output.channelsPerFrame < 1 || output.channelsPerFrame > kALACMaxChannels || output.sampleRate == 0 ||
        frameSize_ < 1 || frameSize_ > kALACMaxFrameLength || output.framesPerPacket != frameSize_) {
        return ALACStatus::unsupportedFormat;
    }
    channels_ = output.channelsPerFrame;
    sampleRate_ = output.sampleRate;
    // The escape frame is the longest; a partial one carries 4 bytes of length more.
    maxFrameBytes_ = escapeBytes(frameSize_);
    // In mono, dropping one sample frame saves 24 bits while the length field costs 32: at frame
    // size 4096 the full frame takes 12292 bytes and the one of 4095 takes 12293. In stereo a
    // sample frame has 48 bits, so the full frame stays the longest.
    if (frameSize_ > 1) {
        maxFrameBytes_ = std::max(maxFrameBytes_, escapeBytes(frameSize_ - 1));
    }
    try {
        const std::size_t planar = std::size_t{channels_} * frameSize_;
        samples_.assign(planar, 0);
        mixed_.assign(planar, 0);
        residuals_.assign(planar, 0);
        lowBytes_.assign(planar, 0);
        trial_.clear();
        if (!fastMode_) {
            trial_.assign(maxFrameBytes_, 0);
        }
    } catch (const std::bad_alloc&) {
        return ALACStatus::memFullError;
    }
    initialized_ = true;
    return ALACStatus::noError;
}

std::uint32_t ALACEncoder::escapeBytes(std::uint32_t frames) const {
    // Must count the same fields encodeEscape writes, because Encode relies on this size for its
    // capacity check. The division rounds up to whole bytes, as the final alignment does.
    const std::uint64_t bits = kHeaderBits + (frames < frameSize_ ? kPartialFrameBits : 0) +
                               std::uint64_t{frames} * channels_ * kBitDepth + kEndBits;
    return static_cast<std::uint32_t>((bits + 7) / 8);
}

ALACStatus ALACEncoder::Encode(const ALACStreamFormat& input, const std::uint8_t* pcm, std::uint32_t frames,
                               std::uint8_t* out, std::uint32_t capacity, std::uint32_t* written) {
    if (!initialized_) {
        return ALACStatus::paramError;
    }
    // Signed and packed must both be set and big-endian clear; other format flags are ignored.
    if (input.kind != ALACFormatKind::linearPCM || input.bitsPerChannel != kBitDepth ||
        input.channelsPerFrame != channels_ || input.bytesPerFrame != 3 * channels_ ||
        (input.formatFlags & (kALACPCMFlagSignedInteger | kALACPCMFlagPacked)) !=
            (kALACPCMFlagSignedInteger | kALACPCMFlagPacked) ||
        (input.formatFlags & kALACPCMFlagBigEndian) != 0) {
        return ALACStatus::unsupportedFormat;
    }
    if (pcm == nullptr || out == nullptr || written == nullptr || frames == 0 || frames > frameSize_) {
        return ALACStatus::paramError;
    }
    const std::uint32_t escape = escapeBytes(frames);
    // Room for the escape frame is required even if a compressed one would be shorter, so the
    // fallback cannot run out of space.
    if (capacity < escape) {
        return ALACStatus::bufferTooSmall;
    }
    // Starting both at 0 does not affect the choice of shift, as 0 lies inside the 16-bit range.
    std::int32_t lowest = 0;
    std::int32_t highest = 0;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        std::int32_t* plane = &samples_[std::size_t{c} * frameSize_];
        const std::uint8_t* p = pcm + std::size_t{c} * 3;
        for (std::uint32_t i = 0; i < frames; ++i, p += 3 * channels_) {
            const std::int32_t value = readS24(p);
            plane[i] = value;
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
    }
    // Samples beyond 16 bits send their low byte verbatim, which keeps the predictor's sums small.
    const std::uint32_t shift = (lowest < -32768 || highest > 32767) ? 1 : 0;
    // A compressed frame counts only when it is shorter than the escape frame.
    std::uint32_t size = encodeCompressed(frames, shift, StereoForm::midSide, out, escape - 1);
    if (!fastMode_ && channels_ == 2) {
        // The limit is one byte below the current best, so any nonzero result is strictly shorter
        // and a tie keeps the mid-side frame. The trial needs its own buffer because out may
        // already hold that frame.
        const std::uint32_t limit = size != 0 ? size - 1 : escape - 1;
        const std::uint32_t other = encodeCompressed(frames, shift, StereoForm::independent, trial_.data(), limit);
        if (other != 0) {
            std::memcpy(out, trial_.data(), other);
            size = other;
        }
    }
    // A failed attempt may have left bytes in out; the escape frame starts again at the first byte
    // and is longer than any attempt was allowed to be.
    if (size == 0) {
        size = encodeEscape(frames, out, capacity);
    }
    *written = size;
    return ALACStatus::noError;
}

// Returns the frame's length, or 0 when it would not fit in limit bytes or cannot be coded safely.
std::uint32_t ALACEncoder::encodeCompressed(std::uint32_t frames, std::uint32_t shift, StereoForm form,
                                            std::uint8_t* out, std::uint32_t limit) {
    const std::uint32_t n = frames;
    const std::uint32_t shiftBits = shift * 8;
    const bool midSide = channels_ == 2 && form == StereoForm::midSide;
    // Has to equal the width decodeElement computes. Stereo adds its extra bit in the independent
    // form too, as the decoder goes by the channel count alone.
    const std::uint32_t chanBits = kBitDepth - shiftBits + (channels_ - 1);

    for (std::uint32_t c = 0; c < channels_; ++c) {
        const std::int32_t* x = &samples_[std::size_t{c} * frameSize_];
        std::int32_t* y = &mixed_[std::size_t{c} * frameSize_];
        if (shift != 0) {
            for (std::uint32_t i = 0; i < n; ++i) {
                lowBytes_[std::size_t{i} * channels_ + c] = static_cast<std::uint16_t>(x[i] & 0xFF);
                // The arithmetic shift rounds down and the low byte is unsigned, so negative
                // values recombine exactly: -1000 gives -4 and 24, and -4 * 256 + 24 = -1000.
                y[i] = x[i] >> shiftBits;
            }
        } else {
            std::copy(x, x + n, y);
        }
    }
    if (midSide) {
        std::int32_t* u = &mixed_[0];
        std::int32_t* v = &mixed_[frameSize_];
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::int32_t left = u[i];
            const std::int32_t right = v[i];
            // The side must be taken before either plane is overwritten. For left 10 and right 5,
            // side is 5 and mid is 5 + (5 >> 1) = 7; the decoder gets back 7 + 5 - 2 = 10. The
            // rounding cancels because both ends shift the same product.
            const std::int32_t side = left - right;
            u[i] = right + ((static_cast<std::int32_t>(kMixRes) * side) >> kMixBits);
            v[i] = side;
        }
    }

    BitBuffer bits;
    // Passing limit as the buffer size turns the length test into the overflow flag checked at the
    // end.
    BitBufferInit(&bits, out, limit);
    BitBufferWrite(&bits, elementHeader(channels_, n < frameSize_, shift, false), kHeaderBits);
    if (n < frameSize_) {
        BitBufferWrite(&bits, n, kPartialFrameBits);
    }
    // A mixRes of 0 tells the decoder to leave the channels unmixed.
    BitBufferWrite(&bits, midSide ? kMixBits : 0, 8);
    BitBufferWrite(&bits, midSide ? kMixRes : 0, 8);
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // One byte holds mode 0 and the denominator shift, the next the pb factor and the order.
        // The settings of all channels come first, then the low bytes, then the residuals, which
        // is the order decodeElement reads.
        BitBufferWrite(&bits, (0u << 4) | kDenShift, 8);
        BitBufferWrite(&bits, (kPBFactor << 5) | kPredictorOrder, 8);
        for (std::int16_t coef : kInitialCoefs) {
            BitBufferWrite(&bits, static_cast<std::uint16_t>(coef), 16);
        }
    }
    if (shift != 0) {
        for (std::uint32_t i = 0; i < n * channels_; ++i) {
            BitBufferWrite(&bits, lowBytes_[i], shiftBits);
        }
    }
    AGParamRec params;
    set_standard_ag_params(&params, n, n);
    // Must give the value the decoder derives from the cookie's pb and the channel's factor, or
    // the two would adapt differently and lose step.
    params.pb = kAGStandardMeanWeight * kPBFactor / 4;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        std::int16_t coefs[kPredictorOrder];
        // Each channel starts from the coefficients sent in the header, whatever the previous call
        // left in its copy.
        std::copy(std::begin(kInitialCoefs), std::end(kInitialCoefs), coefs);
        std::int32_t* residual = &residuals_[std::size_t{c} * frameSize_];
        pc_block(&mixed_[std::size_t{c} * frameSize_], residual, n, coefs, kPredictorOrder, chanBits, kDenShift);
        std::uint32_t coded = 0;
        if (dyn_comp(&params, residual, &bits, n, chanBits, &coded) != AGStatus::ok) {
            return 0;
        }
    }
    BitBufferWrite(&bits, static_cast<std::uint32_t>(ALACElement::end), kEndBits);
    BitBufferByteAlign(&bits);
    // Tested after alignment, since storing the last pending bytes can itself pass the limit.
    if (bits.overflowed) {
        return 0;
    }
    return BitBufferGetPosition(&bits) / 8;
}

// Writes the untouched samples interleaved with shift 0. BitBufferWrite masks each to 24 bits, so
// negative values go out in two's complement.
std::uint32_t ALACEncoder::encodeEscape(std::uint32_t frames, std::uint8_t* out, std::uint32_t capacity) const {
    BitBuffer bits;
    BitBufferInit(&bits, out, capacity);
    BitBufferWrite(&bits, elementHeader(channels_, frames < frameSize_, 0, true), kHeaderBits);
    if (frames < frameSize_) {
        BitBufferWrite(&bits, frames, kPartialFrameBits);
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels_; ++c) {
            BitBufferWrite(&bits, static_cast<std::uint32_t>(samples_[std::size_t{c} * frameSize_ + i]), kBitDepth);
        }
    }
    BitBufferWrite(&bits, static_cast<std::uint32_t>(ALACElement::end), kEndBits);
    BitBufferByteAlign(&bits);
    return BitBufferGetPosition(&bits) / 8;
}

// The Golomb settings here must match those used in encodeCompressed, because the decoder builds
// its own from the cookie.
ALACMagicCookie ALACEncoder::magicCookie() const {
    ALACMagicCookie cookie;
    cookie.frameLength = frameSize_;
    cookie.compatibleVersion = 0;
    cookie.bitDepth = kBitDepth;
    cookie.pb = kAGStandardMeanWeight;
    cookie.mb = kAGStandardMeanInit;
    cookie.kb = kAGStandardParameterLimit;
    cookie.numChannels = static_cast<std::uint8_t>(channels_);
    cookie.maxRun = kAGStandardMaxRun;
    cookie.maxFrameBytes = maxFrameBytes_;
    // The PCM rate is the bound every frame stays within; nothing better is known before encoding.
    cookie.avgBitRate = sampleRate_ * channels_ * kBitDepth;
    cookie.sampleRate = sampleRate_;
    return cookie;
}

ALACStatus ALACEncoder::GetMagicCookie(std::uint8_t* out, std::uint32_t* ioSize) const {
    if (!initialized_ || out == nullptr || ioSize == nullptr) {
        return ALACStatus::paramError;
    }
    // On this refusal both out and ioSize are left unchanged.
    if (*ioSize < ALACMagicCookie::kSize) {
        return ALACStatus::bufferTooSmall;
    }
    const auto bytes = magicCookie().encoded();
    std::memcpy(out, bytes.data(), bytes.size());
    *ioSize = ALACMagicCookie::kSize;
    return ALACStatus::noError;
}

}  // namespace jorvale::alac
