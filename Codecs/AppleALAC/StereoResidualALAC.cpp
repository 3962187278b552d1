/*
 * Rewrites a stereo escape frame in place as a shorter compressed one, or leaves it untouched. One
 * pass splits each sample into low byte and upper 16 bits, forms mid and side, and gathers per
 * channel the sums from which the coded size is estimated. If the estimate is low enough, the new
 * frame is built in the private buffer bits_ and copied over the packet as the last step, so each
 * earlier return leaves the packet intact.
 */
#include "Codecs/AppleALAC/StereoResidualALAC.h"

#include <bit>
#include <cstring>

#include "Codecs/ALAC/ALACAdaptiveGolomb.h"
#include "Codecs/ALAC/ALACBitBuffer.h"
#include "Codecs/AppleALAC/PackedS24.h"

namespace jorvale::alac {

namespace {

// The signed 17-bit range that kChanBits promises the coder. Mid fits 16 bits and side 17, but a
// difference of two sides can need 18, hence the check in account.
constexpr std::int32_t kDifferenceMin = -65536;
constexpr std::int32_t kDifferenceMax = 65535;
constexpr std::uint32_t kChanBits = 17;
// 16 bits of the low bytes plus the two channels' estimated bits must stay below this share of the
// escape frame's 48 bits per stereo frame.
constexpr std::uint32_t kCostLimit = 45;

inline std::uint64_t magnitude(std::int64_t value) { return static_cast<std::uint64_t>(value < 0 ? -value : value); }

void account(StereoResidualALAC::Channel& channel, std::uint32_t k, std::int32_t value, std::int32_t previous) {
    channel.values[k] = value;
    const std::int64_t difference = std::int64_t{value} - previous;
    channel.absoluteSum += magnitude(value);
    channel.differenceSum += magnitude(difference);
    if (difference < kDifferenceMin || difference > kDifferenceMax) {
        channel.fits = false;
    }
}

// Differences must win by more than a quarter: with absoluteSum 1000, a differenceSum of 749 is
// chosen and 750 is not.
bool usesDifferences(const StereoResidualALAC::Channel& channel) {
    return channel.fits && 4 * channel.differenceSum < 3 * channel.absoluteSum;
}

// Estimated bits per value: floor(log2(mean)) + 3, so a mean of 100 costs 6 + 3 = 9.
std::uint32_t cost(const StereoResidualALAC::Channel& channel, bool differences) {
    const std::uint64_t mean = (differences ? channel.differenceSum : channel.absoluteSum) / StereoResidualALAC::kFrames;
    if (mean == 0) {
        return 1;
    }
    return static_cast<std::uint32_t>(std::bit_width(mean) - 1) + 3;
}

void writeChannelHeader(BitBuffer* bits, bool differences) {
    BitBufferWrite(bits, 9, 8);  // mode 0, shift 9
    if (differences) {
        BitBufferWrite(bits, 159, 8);  // factor 4, order 31: first differences
        for (int i = 0; i < 31; ++i) {
            BitBufferWrite(bits, 0, 16);
        }
    } else {
        BitBufferWrite(bits, 128, 8);  // factor 4, order 0: verbatim
    }
}

void toDifferences(StereoResidualALAC::Channel& channel) {
    // Runs from the end so that values[k - 1] is still the original value when it is subtracted;
    // values[0] stays as it is.
    for (std::uint32_t k = StereoResidualALAC::kFrames; k-- > 1;) {
        channel.values[k] -= channel.values[k - 1];
    }
}

}  // namespace

void StereoResidualALAC::reset() {
    mid_.absoluteSum = mid_.differenceSum = 0;
    side_.absoluteSum = side_.differenceSum = 0;
    mid_.fits = side_.fits = true;
}

std::uint32_t StereoResidualALAC::replaceEscapePacket(std::uint8_t* packet, std::uint32_t length) {
    if (packet == nullptr || length != kEscapeBytes) {
        return length;
    }
    reset();
    std::int32_t previousMid = 0;
    std::int32_t previousSide = 0;
    for (std::uint32_t k = 0; k < kFrames; ++k) {
        const std::int32_t left = PackedS24::escapeSample(packet, 2 * k);
        const std::int32_t right = PackedS24::escapeSample(packet, 2 * k + 1);
        lowBytes_[2 * k] = static_cast<std::uint16_t>(left & 0xFF);
        lowBytes_[2 * k + 1] = static_cast<std::uint16_t>(right & 0xFF);
        const std::int32_t l = left >> 8;
        const std::int32_t r = right >> 8;
        const std::int32_t midValue = (l + r) >> 1;
        const std::int32_t sideValue = l - r;
        account(mid_, k, midValue, previousMid);
        account(side_, k, sideValue, previousSide);
        previousMid = midValue;
        previousSide = sideValue;
    }
    const bool midDifferences = usesDifferences(mid_);
    const bool sideDifferences = usesDifferences(side_);
    // Estimates of 14 and 14 give 44 and go on; 14 and 15 give 45 and keep the escape frame.
    if (16 + cost(mid_, midDifferences) + cost(side_, sideDifferences) >= kCostLimit) {
        return length;
    }

    BitBuffer bits;
    BitBufferInit(&bits, bits_, kBitBufferBytes);
    BitBufferWrite(&bits, 1, 3);    // channel pair
    BitBufferWrite(&bits, 0, 4);    // instance
    BitBufferWrite(&bits, 0, 12);
    BitBufferWrite(&bits, 2, 4);    // whole frame, one shifted byte, compressed
    BitBufferWrite(&bits, 1, 8);    // mix bits
    BitBufferWrite(&bits, 1, 8);    // mix residual
    writeChannelHeader(&bits, midDifferences);
    writeChannelHeader(&bits, sideDifferences);
    // The low bytes come before the coded residuals in the frame, so they are written before
    // dyn_comp adds its bits.
    BitBufferWriteLowBytes(&bits, lowBytes_, kFrames * 2);
    if (midDifferences) {
        toDifferences(mid_);
    }
    if (sideDifferences) {
        toDifferences(side_);
    }
    AGParamRec params;
    set_standard_ag_params(&params, kFrames, kFrames);
    std::uint32_t coded = 0;
    if (dyn_comp(&params, mid_.values, &bits, kFrames, kChanBits, &coded) != AGStatus::ok ||
        dyn_comp(&params, side_.values, &bits, kFrames, kChanBits, &coded) != AGStatus::ok) {
        return length;
    }
    BitBufferWrite(&bits, 7, 3);
    BitBufferByteAlign(&bits);
    if (bits.overflowed) {
        return length;
    }
    const std::uint32_t size = BitBufferGetPosition(&bits) / 8;
    if (size >= kEscapeBytes) {
        return length;
    }
    std::memcpy(packet, bits_, size);
    return size;
}

}  // namespace jorvale::alac
