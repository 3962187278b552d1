/*
 * Converts blocks of samples to prediction residuals and back. Both directions send the first
 * sample unchanged and a run of first differences as warm-up, then pass the rest to one shared
 * template that predicts, codes and adapts its coefficients sample by sample. The two sides stay
 * in step because each derives the same error from the same history, so any change to rounding,
 * wrapping or adaptation order must apply to both.
 */
#include "Codecs/ALAC/ALACPredictor.h"

namespace jorvale::alac {

namespace {

inline std::int32_t signOf(std::int32_t value) { return (value > 0) - (value < 0); }

// Unsigned arithmetic wraps at 32 bits, where signed overflow would be undefined.
inline std::uint32_t u(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The adaptive predictor over the samples after the warm-up. Fixed is the order when known at compile time
// (the orders encoders use most), 0 for any order.
template <std::uint32_t Fixed, bool Encoding>
struct Predictor {
    static void run(const std::int32_t* in, std::int32_t* out, std::uint32_t num, std::int16_t* coefs,
                    std::uint32_t order, std::uint32_t chanBits, std::uint32_t denShift) {
        const std::uint32_t numActive = Fixed != 0 ? Fixed : order;
        // Half of the divisor, for rounding; a denShift of 0 is kept apart because it would shift
        // by -1.
        const std::int64_t half = denShift == 0 ? 0 : std::int64_t{1} << (denShift - 1);
        // The sample history is the input when encoding and the output when decoding.
        const std::int32_t* history = Encoding ? in : out;
        // Sized for 31 coefficients, so the order passed in must not exceed that.
        std::int16_t c[kMaxPredictorOrder];
        for (std::uint32_t k = 0; k < numActive; ++k) {
            c[k] = coefs[k];
        }
        // Starts one past the warm-up because top lies numActive + 1 samples back. With order 4
        // the first j is 5: top is history[0] and the sum reads history[4] down to history[1].
        for (std::uint32_t j = numActive + 1; j < num; ++j) {
            const std::int32_t top = history[j - numActive - 1];
            std::uint32_t sum = 0;
            for (std::uint32_t k = 0; k < numActive; ++k) {
                sum += u(c[k]) * (u(history[j - 1 - k]) - u(top));
            }
            // The sum is read as signed and widened to 64 bits so that adding half cannot
            // overflow. With denShift 9, a sum of 700 gives (700 + 256) >> 9 = 1.
            const auto prediction = static_cast<std::int32_t>(
                static_cast<std::uint32_t>((static_cast<std::int64_t>(static_cast<std::int32_t>(sum)) + half) >> denShift));
            std::int32_t error;
            if constexpr (Encoding) {
                // Wrapping to the channel width loses nothing, since the decoder wraps too. At 16
                // bits, sample 20000 against a base of -20000 gives 40000, stored as -25536;
                // decoding computes -45536, which wraps back to 20000.
                error = signExtend(u(in[j]) - u(top) - u(prediction), chanBits);
                out[j] = error;
            } else {
                error = in[j];
                out[j] = signExtend(u(top) + u(prediction) + u(error), chanBits);
            }
            // Move the coefficients against the sign of the residual, oldest sample first, until
            // the residual is used up.
            const std::int32_t direction = signOf(error);
            if (direction == 0) {
                continue;
            }
            std::uint32_t left = u(error);
            // With order 4, denShift 9, error 5, and the two oldest samples both 1024 above top,
            // c[3] rises by 1 and left becomes 5 - 2 * 1 = 3. Then c[2] rises by 1, left becomes 3
            // - 2 * 2 = -1, and the loop stops with c[1] and c[0] unchanged.
            for (std::uint32_t i = numActive; i-- > 0 && static_cast<std::int32_t>(left * u(direction)) > 0;) {
                const auto difference = static_cast<std::int32_t>(u(top) - u(history[j - 1 - i]));
                const std::int32_t sign = signOf(difference) * direction;
                c[i] = static_cast<std::int16_t>(c[i] - sign);
                // The product is the size of the difference carrying the residual's sign. A
                // negative value shifts towards minus infinity, so -1 stays -1; both sides depend
                // on that exact rounding.
                const std::int32_t scaled = static_cast<std::int32_t>(u(difference) * u(sign)) >> denShift;
                left -= u(scaled) * (numActive - i);
            }
        }
        for (std::uint32_t k = 0; k < numActive; ++k) {
            coefs[k] = c[k];
        }
    }
};

// The fixed orders give the loops constant bounds; the arithmetic is the same in every case, so
// the choice does not affect the result.
template <bool Encoding>
void dispatch(const std::int32_t* in, std::int32_t* out, std::uint32_t num, std::int16_t* coefs,
              std::uint32_t numActive, std::uint32_t chanBits, std::uint32_t denShift) {
    switch (numActive) {
    case 4:
        Predictor<4, Encoding>::run(in, out, num, coefs, numActive, chanBits, denShift);
        break;
    case 8:
        Predictor<8, Encoding>::run(in, out, num, coefs, numActive, chanBits, denShift);
        break;
    default:
        Predictor<0, Encoding>::run(in, out, num, coefs, numActive, chanBits, denShift);
        break;
    }
}

}  // namespace

void pc_block(const std::int32_t* in, std::int32_t* residual, std::uint32_t num, std::int16_t* coefs,
              std::uint32_t numActive, std::uint32_t chanBits, std::uint32_t denShift) {
    if (num == 0) {
        return;
    }
    residual[0] = in[0];
    if (numActive == 0) {
        for (std::uint32_t j = 1; j < num; ++j) {
            residual[j] = in[j];
        }
        return;
    }
    // Order 31 stretches the warm-up over the whole block, so the adaptive predictor is skipped
    // and coefs stay untouched.
    const std::uint32_t warmUp = numActive == kFirstDifferenceOrder ? num - 1 : numActive;
    // The second condition covers blocks shorter than the warm-up. Each step reads in[j - 1] after
    // residual[j - 1] was written, so the two arrays must be distinct here.
    for (std::uint32_t j = 1; j <= warmUp && j < num; ++j) {
        residual[j] = signExtend(u(in[j]) - u(in[j - 1]), chanBits);
    }
    if (numActive != kFirstDifferenceOrder) {
        dispatch<true>(in, residual, num, coefs, numActive, chanBits, denShift);
    }
}

// Needs the same starting coefficients, order, chanBits and denShift as the encoding call, or the
// output drifts from the source.
void unpc_block(const std::int32_t* residual, std::int32_t* out, std::uint32_t num, std::int16_t* coefs,
                std::uint32_t numActive, std::uint32_t chanBits, std::uint32_t denShift) {
    if (num == 0) {
        return;
    }
    out[0] = residual[0];
    if (numActive == 0) {
        for (std::uint32_t j = 1; j < num; ++j) {
            out[j] = residual[j];
        }
        return;
    }
    const std::uint32_t warmUp = numActive == kFirstDifferenceOrder ? num - 1 : numActive;
    for (std::uint32_t j = 1; j <= warmUp && j < num; ++j) {
        // A running sum, so it must go upwards: residuals 10, 3, -1 give samples 10, 13, 12.
        out[j] = signExtend(u(out[j - 1]) + u(residual[j]), chanBits);
    }
    if (numActive != kFirstDifferenceOrder) {
        dispatch<false>(residual, out, num, coefs, numActive, chanBits, denShift);
    }
}

}  // namespace jorvale::alac
