/*
 * Turns one ALAC frame into interleaved 24-bit PCM. Decode walks the tagged elements up to the end
 * tag and passes each audio element to decodeElement, which rebuilds planar samples in channels_
 * from raw values or from predicted residuals and then interleaves them into out. The work buffers
 * are sized by the cookie's frame length, so Init must succeed first. When a later element is
 * refused, out may already hold samples of an earlier one, but outFrames is still 0.
 */
#include "Codecs/ALAC/ALACDecoder.h"

#include <new>

#include "Codecs/ALAC/ALACAdaptiveGolomb.h"
#include "Codecs/ALAC/ALACPredictor.h"

namespace jorvale::alac {

namespace {

constexpr std::uint32_t kBitDepth = 24;

inline void writeS24(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
}

// Settings of one channel. They are read for all channels of an element before any residual, so
// they have to be kept until the decoding loop. The order field has 5 bits, so coefs needs room
// for 31 entries.
struct ChannelParameters {
    std::uint32_t mode = 0;
    std::uint32_t denShift = 0;
    std::uint32_t pbFactor = 0;
    std::uint32_t order = 0;
    std::int16_t coefs[kMaxPredictorOrder] = {};
};

}  // namespace

ALACStatus ALACDecoder::Init(const std::uint8_t* cookie, std::uint32_t size) {
    // A failed Init leaves the decoder unusable even after an earlier success, since the buffers
    // may by then no longer match config_.
    initialized_ = false;
    const auto parsed = ALACMagicCookie::parse(cookie, size);
    if (!parsed) {
        return ALACStatus::paramError;
    }
    if (parsed->frameLength < 1 || parsed->frameLength > kALACMaxFrameLength || parsed->compatibleVersion != 0 ||
        parsed->bitDepth != kBitDepth || parsed->numChannels < 1 || parsed->numChannels > kALACMaxChannels ||
        parsed->kb > 16) {
        return ALACStatus::unsupportedFormat;
    }
    try {
        residual_.assign(parsed->frameLength, 0);
        // Room for two planes even in mono, because decodeElement forms a pointer to the second
        // one in either case.
        channels_.assign(std::size_t{parsed->frameLength} * 2, 0);
        lowBytes_.assign(std::size_t{parsed->frameLength} * 2, 0);
    } catch (const std::bad_alloc&) {
        return ALACStatus::memFullError;
    }
    config_ = *parsed;
    initialized_ = true;
    return ALACStatus::noError;
}

ALACStatus ALACDecoder::Decode(ALACBitReader* bits, std::uint8_t* out, std::uint32_t maxFrames,
                               std::uint32_t numChannels, std::uint32_t* outFrames) {
    if (!initialized_) {
        return ALACStatus::paramError;
    }
    if (bits == nullptr || out == nullptr || outFrames == nullptr || numChannels != config_.numChannels) {
        return ALACStatus::paramError;
    }
    *outFrames = 0;
    std::uint32_t filled = 0;
    std::uint32_t frames = 0;
    bool haveFrames = false;
    for (;;) {
        // Reads past the end return zeros rather than fail. Each pass consumes at least 3 bits, so
        // a truncated frame cannot keep the loop going.
        if (bits->overrun()) {
            return ALACStatus::badBitstream;
        }
        const auto tag = static_cast<ALACElement>(bits->read(3));
        switch (tag) {
        case ALACElement::singleChannel:
        case ALACElement::lowFrequency:
        case ALACElement::channelPair: {
            const std::uint32_t count = tag == ALACElement::channelPair ? 2 : 1;
            // Stereo may come as one pair or as two single elements. A pair after a single (1 + 2
            // > 2) would write outside the output frame.
            if (filled + count > numChannels) {
                return ALACStatus::badBitstream;
            }
            std::uint32_t elementFrames = 0;
            const ALACStatus status =
                decodeElement(bits, count, filled, out, maxFrames, numChannels, &elementFrames);
            if (status != ALACStatus::noError) {
                return status;
            }
            // Elements share the interleaved output, so they must agree on its length.
            if (haveFrames && elementFrames != frames) {
                return ALACStatus::badBitstream;
            }
            frames = elementFrames;
            haveFrames = true;
            filled += count;
            break;
        }
        case ALACElement::data: {
            bits->skip(4);
            const bool align = bits->read(1) != 0;
            std::uint32_t count = bits->read(8);
            // 255 announces a second length byte: 255 followed by 10 means 265 bytes to skip.
            if (count == 255) {
                count += bits->read(8);
            }
            if (align) {
                bits->byteAlign();
            }
            bits->skip(std::uint64_t{count} * 8);
            break;
        }
        case ALACElement::fill: {
            std::uint32_t count = bits->read(4);
            // 15 announces an extra byte, and the sum is one less: 15 followed by 0 means 14
            // bytes.
            if (count == 15) {
                count += bits->read(8);
                count -= 1;
            }
            bits->skip(std::uint64_t{count} * 8);
            break;
        }
        case ALACElement::end:
            bits->byteAlign();
            // The end tag itself may have been read from the zeros past the end, so the overrun
            // test is repeated before success is reported.
            if (bits->overrun() || filled != numChannels) {
                return ALACStatus::badBitstream;
            }
            *outFrames = frames;
            return ALACStatus::noError;
        case ALACElement::coupling:
        case ALACElement::programConfig:
        default:
            return ALACStatus::badBitstream;
        }
    }
}

ALACStatus ALACDecoder::decodeElement(ALACBitReader* bits, std::uint32_t elementChannels, std::uint32_t firstChannel,
                                      std::uint8_t* out, std::uint32_t maxFrames, std::uint32_t numChannels,
                                      std::uint32_t* framesOut) {
    bits->skip(4);  // element instance
    if (bits->read(12) != 0) {
        return ALACStatus::badBitstream;
    }
    const std::uint32_t header = bits->read(4);
    const bool partial = (header & 0x8) != 0;
    const std::uint32_t shift = (header >> 1) & 0x3;
    const bool escape = (header & 0x1) != 0;
    // Three shifted bytes would leave none of the 24 bits for the predictor.
    if (shift == 3) {
        return ALACStatus::badBitstream;
    }
    std::uint32_t n = config_.frameLength;
    if (partial) {
        n = bits->read(32);
        if (n == 0 || n > config_.frameLength) {
            return ALACStatus::badBitstream;
        }
    }
    // A header cut short is reported as damage here, before its length can be mistaken for a
    // buffer that is too small.
    if (bits->overrun()) {
        return ALACStatus::badBitstream;
    }
    if (n > maxFrames) {
        return ALACStatus::bufferTooSmall;
    }
    std::int32_t* planes[2] = {&channels_[0], &channels_[config_.frameLength]};
    const std::uint32_t shiftBits = shift * 8;

    // Escape samples are stored whole and interleaved; the shift field has no effect on them.
    if (escape) {
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t c = 0; c < elementChannels; ++c) {
                planes[c][i] = signExtend(bits->read(kBitDepth), kBitDepth);
            }
        }
        if (bits->overrun()) {
            return ALACStatus::badBitstream;
        }
    } else {
        const std::uint32_t mixBits = bits->read(8);
        const auto mixRes = static_cast<std::int8_t>(bits->read(8));
        // mixBits becomes a shift count on a 32-bit value, so it matters only when unmixing will
        // take place.
        if (elementChannels == 2 && mixRes != 0 && mixBits > 31) {
            return ALACStatus::badBitstream;
        }
        ChannelParameters parameters[2];
        for (std::uint32_t c = 0; c < elementChannels; ++c) {
            ChannelParameters& p = parameters[c];
            p.mode = bits->read(4);
            p.denShift = bits->read(4);
            p.pbFactor = bits->read(3);
            p.order = bits->read(5);
            for (std::uint32_t k = 0; k < p.order; ++k) {
                p.coefs[k] = static_cast<std::int16_t>(bits->read(16));
            }
            if ((p.mode != 0 && p.mode != 15) ||
                (p.order != 0 && p.order != kFirstDifferenceOrder && p.denShift == 0)) {
                return ALACStatus::badBitstream;
            }
        }
        // The low bytes precede the residuals in the stream but belong to the finished samples, so
        // they wait in lowBytes_ until prediction and unmixing are done.
        if (shiftBits != 0) {
            for (std::uint32_t i = 0; i < n * elementChannels; ++i) {
                lowBytes_[i] = static_cast<std::uint16_t>(bits->read(shiftBits));
            }
        }
        if (bits->overrun()) {
            return ALACStatus::badBitstream;
        }
        // A pair gets one bit more because the difference of two values needs it: with one byte
        // shifted out, 24 - 8 + 1 = 17.
        const std::uint32_t chanBits = kBitDepth - shiftBits + (elementChannels - 1);
        for (std::uint32_t c = 0; c < elementChannels; ++c) {
            ChannelParameters& p = parameters[c];
            AGParamRec params;
            // pbFactor counts quarters of the cookie's pb: a pb of 40 with factor 3 gives 30.
            set_ag_params(&params, config_.mb, (std::uint32_t{config_.pb} * p.pbFactor) / 4, config_.kb, n, n,
                          config_.maxRun);
            std::int32_t* residual = residual_.data();
            if (dyn_decomp(&params, bits, residual, n, chanBits) != AGStatus::ok) {
                return ALACStatus::badBitstream;
            }
            // Mode 15 means the residuals were differenced once more; that pass is undone in place
            // before the main predictor runs. One residual buffer is enough, as each channel
            // reaches its plane before the next is read.
            if (p.mode == 15) {
                unpc_block(residual, residual, n, nullptr, kFirstDifferenceOrder, chanBits, 0);
            }
            unpc_block(residual, planes[c], n, p.coefs, p.order, chanBits, p.denShift);
        }
        if (elementChannels == 2 && mixRes != 0) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const auto u = static_cast<std::uint32_t>(planes[0][i]);
                const auto v = static_cast<std::uint32_t>(planes[1][i]);
                // Undoes the encoder's mix with the same rounding shift. With mixRes 1 and mixBits
                // 1, u = 5 and v = -3 give weighted = -2, left = 5 - 3 + 2 = 4 and right = 4 + 3 =
                // 7. The unsigned sums wrap on damaged input instead of overflowing a signed type.
                const std::int32_t weighted =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(mixRes)) * v) >>
                    mixBits;
                const std::uint32_t left = u + v - static_cast<std::uint32_t>(weighted);
                planes[0][i] = static_cast<std::int32_t>(left);
                planes[1][i] = static_cast<std::int32_t>(left - v);
            }
        }
        if (shiftBits != 0) {
            for (std::uint32_t i = 0; i < n; ++i) {
                for (std::uint32_t c = 0; c < elementChannels; ++c) {
                    // Must follow unmixing, since the channels were mixed without their low bytes.
                    // The unsigned type lets negative values shift left as bit patterns.
                    const auto high = static_cast<std::uint32_t>(planes[c][i]);
                    planes[c][i] = static_cast<std::int32_t>((high << shiftBits) |
                                                             lowBytes_[std::size_t{i} * elementChannels + c]);
                }
            }
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t c = 0; c < elementChannels; ++c) {
            // In a stereo pair, frame 2 of channel 1 lands at byte (2 * 2 + 0 + 1) * 3 = 15. Only
            // the low 24 bits are stored.
            writeS24(out + (std::size_t{i} * numChannels + firstChannel + c) * 3,
                     static_cast<std::uint32_t>(planes[c][i]));
        }
    }
    *framesOut = n;
    return ALACStatus::noError;
}

}  // namespace jorvale::alac
