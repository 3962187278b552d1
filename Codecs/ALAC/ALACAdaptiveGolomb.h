#pragma once
// Adaptive Golomb-Rice coding of ALAC residuals.
//
// Each value is mapped to an unsigned code (0, -1, 1, -2, ... become 0, 1, 2, 3, ...) and written with
// a Rice parameter taken from a running mean of the codes; after a quiet stretch runs of zeros are
// sent as one count. Values whose quotient would need nine or more unary bits are escaped: nine one
// bits followed by the value in the channel's full sample width.

#include <cstdint>

#include "Codecs/ALAC/ALACBitBuffer.h"
#include "Codecs/ALAC/ALACBitReader.h"

namespace jorvale::alac {

struct AGParamRec {
    std::uint32_t mb = 0;   // initial mean
    std::uint32_t pb = 0;   // mean update weight
    std::uint32_t kb = 0;   // largest Rice parameter
    std::uint32_t wb = 0;   // mask of the run-count parameter, (1 << kb) - 1
    std::uint32_t fw = 0;   // samples in a full frame
    std::uint32_t sw = 0;   // samples in a sector
    std::uint32_t maxrun = 0;
};

enum class AGStatus : std::int32_t {
    ok = 0,
    paramError = -1,
    overflow = -2,     // the bit buffer ran out
    badStream = -3,    // a run or escape does not fit the block
    ambiguous = -4,    // a code whose mean update decoders disagree on; the caller picks another frame form
};

inline constexpr std::uint32_t kAGStandardMeanInit = 10;
inline constexpr std::uint32_t kAGStandardMeanWeight = 40;
inline constexpr std::uint32_t kAGStandardParameterLimit = 14;
inline constexpr std::uint32_t kAGStandardMaxRun = 255;

void set_ag_params(AGParamRec* params, std::uint32_t m, std::uint32_t p, std::uint32_t k, std::uint32_t fullwidth,
                   std::uint32_t sectorwidth, std::uint32_t maxrun);
// The parameters every ALAC encoder uses: mean 10, weight 40, limit 14, longest run 255.
void set_standard_ag_params(AGParamRec* params, std::uint32_t fullwidth, std::uint32_t sectorwidth);

// Codes numSamples residuals, each within bitSize (1 ... 32) bits signed, into out.
// outNumBits: out, the bits appended.
AGStatus dyn_comp(const AGParamRec* params, const std::int32_t* pc, BitBuffer* out, std::uint32_t numSamples,
                  std::uint32_t bitSize, std::uint32_t* outNumBits);

// Reads numSamples residuals of a stream coded with bitSize-bit escapes into pc.
AGStatus dyn_decomp(const AGParamRec* params, ALACBitReader* in, std::int32_t* pc, std::uint32_t numSamples,
                    std::uint32_t bitSize);

}  // namespace jorvale::alac
