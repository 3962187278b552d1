#include "Codecs/ALAC/ALACAdaptiveGolomb.h"

#include <algorithm>
#include <bit>

namespace jorvale::alac {

namespace {

constexpr std::uint32_t kMeanShift = 9;          // the mean carries 9 fraction bits
constexpr std::uint32_t kMeanClampAbove = 0xFFFF;
constexpr std::uint32_t kMeanClampValue = 0xFFFF;
constexpr std::uint32_t kRunThreshold = 128;     // a mean below this starts a zero run
constexpr std::uint32_t kMaxPrefix = 9;
constexpr std::uint32_t kRunCountBits = 16;
constexpr std::uint32_t kLongestRun = 65535;

inline std::uint32_t leadingZeros(std::uint32_t value) { return static_cast<std::uint32_t>(std::countl_zero(value)); }

// Rice parameter of a value from the running mean.
inline std::uint32_t valueParameter(std::uint32_t mean, std::uint32_t limit) {
    const std::uint32_t k = 31 - leadingZeros((mean >> kMeanShift) + 3);
    return k < limit ? k : limit;
}

// Rice parameter of a zero-run count.
inline std::uint32_t runParameter(std::uint32_t mean) {
    return leadingZeros(mean) - 24 + ((mean + 16) >> 6);
}

inline std::uint32_t updatedMean(std::uint32_t mean, std::uint32_t code, std::uint32_t weight) {
    if (code > kMeanClampAbove) {
        return kMeanClampValue;
    }
    return weight * code + mean - ((weight * mean) >> kMeanShift);
}

// Writes code with parameter k (m = 2^k - 1, possibly masked); escapes to rawBits bits.
inline void writeCode(BitBuffer* out, std::uint32_t code, std::uint32_t k, std::uint32_t m, std::uint32_t rawBits) {
    // Quotients are small for all but escaped codes, so subtracting beats dividing.
    std::uint32_t quotient = 0;
    std::uint32_t remainder = code;
    if (m == 0) {
        quotient = kMaxPrefix;
    } else if (m == 1) {
        quotient = code < kMaxPrefix ? code : kMaxPrefix;
        remainder = 0;
    } else {
        // code = (code >> k) * m + (code & m) + (code >> k) for m = 2^k - 1; then a few corrections.
        quotient = std::min(code >> k, kMaxPrefix);
        remainder = code - quotient * m;
        while (remainder >= m && quotient < kMaxPrefix) {
            remainder -= m;
            ++quotient;
        }
    }
    if (quotient >= kMaxPrefix) {
        BitBufferWrite(out, (1u << kMaxPrefix) - 1, kMaxPrefix);
        BitBufferWrite(out, code, rawBits);
        return;
    }
    // quotient one bits and a terminating zero, then the remainder: k - 1 zero bits for 0, else
    // remainder + 1 in k bits.
    const std::uint32_t prefix = ((1u << quotient) - 1) << 1;
    if (remainder == 0) {
        BitBufferWrite(out, prefix << (k - 1), quotient + 1 + k - 1);
    } else {
        BitBufferWrite(out, (prefix << k) | (remainder + 1), quotient + 1 + k);
    }
}

inline std::uint32_t readCode(ALACBitReader* in, std::uint32_t k, std::uint32_t m, std::uint32_t rawBits) {
    // The unary prefix (at most 9 bits) and the k <= 16 remainder bits fit one 32-bit look.
    const std::uint32_t head = in->peek(32);
    const std::uint32_t prefix = leadingZeros(~head);
    if (prefix >= kMaxPrefix) {
        in->skip(kMaxPrefix);
        return in->read(rawBits);
    }
    if (k <= 1) {
        in->skip(prefix + 1);
        return prefix;
    }
    const std::uint32_t extra = (head << (prefix + 1)) >> (32 - k);
    const std::uint32_t code = prefix * m;
    if (extra > 1) {
        in->skip(prefix + 1 + k);
        return code + extra - 1;
    }
    in->skip(prefix + k);
    return code;
}

}  // namespace

void set_ag_params(AGParamRec* params, std::uint32_t m, std::uint32_t p, std::uint32_t k, std::uint32_t fullwidth,
                   std::uint32_t sectorwidth, std::uint32_t maxrun) {
    params->mb = m;
    params->pb = p;
    params->kb = k;
    params->wb = k >= 32 ? 0xFFFFFFFFu : (1u << k) - 1;
    params->fw = fullwidth;
    params->sw = sectorwidth;
    params->maxrun = maxrun;
}

void set_standard_ag_params(AGParamRec* params, std::uint32_t fullwidth, std::uint32_t sectorwidth) {
    set_ag_params(params, kAGStandardMeanInit, kAGStandardMeanWeight, kAGStandardParameterLimit, fullwidth, sectorwidth,
                  kAGStandardMaxRun);
}

AGStatus dyn_comp(const AGParamRec* params, const std::int32_t* pc, BitBuffer* out, std::uint32_t numSamples,
                  std::uint32_t bitSize, std::uint32_t* outNumBits) {
    if (params == nullptr || pc == nullptr || out == nullptr || bitSize == 0 || bitSize > 32 || params->kb == 0 ||
        params->kb > 16) {
        return AGStatus::paramError;
    }
    const std::uint32_t start = BitBufferGetPosition(out);
    std::uint32_t mean = params->mb;
    std::uint32_t zeroMode = 0;
    std::uint32_t c = 0;
    while (c < numSamples) {
        const std::uint32_t k = valueParameter(mean, params->kb);
        const std::uint32_t m = (1u << k) - 1;
        const auto value = static_cast<std::uint32_t>(pc[c]);
        // 0, -1, 1, -2 ... become 0, 1, 2, 3 ...
        const std::uint32_t mapped = (value << 1) ^ static_cast<std::uint32_t>(pc[c] >> 31);
        const std::uint32_t code = mapped - zeroMode;
        // Decoders differ on whether the clamp of the mean looks at the code before or after the
        // value after a zero run is restored; that one code is never sent.
        if (zeroMode != 0 && code == kMeanClampAbove) {
            return AGStatus::ambiguous;
        }
        writeCode(out, code, k, m, bitSize);
        ++c;
        mean = updatedMean(mean, mapped, params->pb);
        zeroMode = 0;
        if (mean < kRunThreshold && c < numSamples) {
            zeroMode = 1;
            std::uint32_t run = 0;
            while (c < numSamples && pc[c] == 0 && run < kLongestRun) {
                ++run;
                ++c;
            }
            const std::uint32_t runK = runParameter(mean);
            const std::uint32_t runM = ((1u << runK) - 1) & params->wb;
            writeCode(out, run, runK, runM, kRunCountBits);
            if (run >= kLongestRun) {
                zeroMode = 0;
            }
            mean = 0;
        }
    }
    if (outNumBits != nullptr) {
        *outNumBits = BitBufferGetPosition(out) - start;
    }
    return out->overflowed ? AGStatus::overflow : AGStatus::ok;
}

AGStatus dyn_decomp(const AGParamRec* params, ALACBitReader* in, std::int32_t* pc, std::uint32_t numSamples,
                    std::uint32_t bitSize) {
    if (params == nullptr || in == nullptr || pc == nullptr || bitSize == 0 || bitSize > 32 || params->kb == 0 ||
        params->kb > 16) {
        return AGStatus::paramError;
    }
    std::uint32_t mean = params->mb;
    std::uint32_t zeroMode = 0;
    std::uint32_t c = 0;
    while (c < numSamples) {
        const std::uint32_t k = valueParameter(mean, params->kb);
        const std::uint32_t m = (1u << k) - 1;
        const std::uint32_t mapped = readCode(in, k, m, bitSize) + zeroMode;
        pc[c] = static_cast<std::int32_t>((mapped >> 1) ^ (0u - (mapped & 1)));
        ++c;
        mean = updatedMean(mean, mapped, params->pb);
        zeroMode = 0;
        if (mean < kRunThreshold && c < numSamples) {
            zeroMode = 1;
            const std::uint32_t runK = runParameter(mean);
            const std::uint32_t runM = ((1u << runK) - 1) & params->wb;
            const std::uint32_t run = readCode(in, runK, runM, kRunCountBits);
            if (run > numSamples - c) {
                return AGStatus::badStream;
            }
            for (std::uint32_t j = 0; j < run; ++j) {
                pc[c++] = 0;
            }
            if (run >= kLongestRun) {
                zeroMode = 0;
            }
            mean = 0;
        }
        if (in->overrun()) {
            return AGStatus::badStream;
        }
    }
    return AGStatus::ok;
}

}  // namespace jorvale::alac
