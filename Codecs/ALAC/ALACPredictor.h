#pragma once
// The adaptive linear predictor of ALAC channels.
//
// Order 0 sends samples verbatim and order 31 sends first differences; orders 1 ... 30 predict each
// sample from the previous ones with coefficients (most recent sample first, denShift fraction bits)
// that follow the sign of each residual. Encoder and decoder adapt identically, so the coefficients
// are sent once per frame. All arithmetic wraps at 32 bits and results are sign-extended to the
// channel width, which is how every decoder of the format behaves.

#include <cstdint>

namespace jorvale::alac {

inline constexpr std::uint32_t kFirstDifferenceOrder = 31;
inline constexpr std::uint32_t kMaxPredictorOrder = 31;

inline std::int32_t signExtend(std::uint32_t value, std::uint32_t bits) {
    const std::uint32_t shift = 32 - bits;
    return static_cast<std::int32_t>(value << shift) >> shift;
}

// Samples (each within chanBits signed) to residuals; coefs: in/out, adapted in place.
void pc_block(const std::int32_t* in, std::int32_t* residual, std::uint32_t num, std::int16_t* coefs,
              std::uint32_t numActive, std::uint32_t chanBits, std::uint32_t denShift);

// Residuals to samples; coefs: in/out, adapted in place. residual and out may be the same array only
// for orders 0 and 31.
void unpc_block(const std::int32_t* residual, std::int32_t* out, std::uint32_t num, std::int16_t* coefs,
                std::uint32_t numActive, std::uint32_t chanBits, std::uint32_t denShift);

}  // namespace jorvale::alac
