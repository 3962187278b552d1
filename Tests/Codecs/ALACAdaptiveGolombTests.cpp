/*
 * Encodes residual sequences with dyn_comp, decodes them with dyn_decomp and compares values,
 * exact bits and status codes. The good cases go through encode(), which returns the coded bytes
 * and the bit count, and then through a fresh reader that must stop at that same count. The
 * failure cases call the coder or decoder directly where they need a small buffer, bad parameters
 * or a damaged stream. Coder and decoder have to adapt their mean in the same way, so one wrong
 * step would garble the samples after it.
 */
#include "Codecs/ALAC/ALACAdaptiveGolomb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace jorvale::alac {
namespace {

// Returns the bytes even when coding fails, so callers look at the status to know whether they
// mean anything. The bit count in bitsOut is taken before the padding to a whole byte.
std::vector<std::uint8_t> encode(const std::vector<std::int32_t>& values, std::uint32_t bitSize, std::uint32_t* bitsOut,
                                 AGStatus* status) {
    // Six bytes a value leaves room for escapes: nine ones and 32 raw bits make 41 bits, below the
    // 48 reserved.
    std::vector<std::uint8_t> out(values.size() * 6 + 16, 0);
    BitBuffer bits;
    BitBufferInit(&bits, out.data(), static_cast<std::uint32_t>(out.size()));
    AGParamRec params;
    set_standard_ag_params(&params, static_cast<std::uint32_t>(values.size()), static_cast<std::uint32_t>(values.size()));
    *status = dyn_comp(&params, values.data(), &bits, static_cast<std::uint32_t>(values.size()), bitSize, bitsOut);
    BitBufferByteAlign(&bits);
    // The position is a whole number of bytes only after the alignment above; without it the
    // division would cut off the last partial byte.
    out.resize(BitBufferGetPosition(&bits) / 8);
    return out;
}

std::string bitString(const std::vector<std::uint8_t>& bytes, std::uint32_t count) {
    std::string s;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Bits are read from the top of each byte down: bit 9 is in byte 1, shifted right by 6.
        // The count must not exceed eight times the number of bytes.
        s += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    }
    return s;
}

struct VectorCase {
    const char* name;
    std::vector<std::int32_t> values;
    std::string bits;
};

// Hand-worked codes of the standard parameters (mean 10, so the first parameter is k = 1).
TEST(ALACAdaptiveGolomb, CodesMatchHandWorkedBits) {
    // Signed values are first folded to unsigned codes: 0, -1, 1 become 0, 1, 2, so v gives 2v and
    // a negative v gives -2v - 1. With k = 1 a code n is n ones and a zero. Thus 4 folds to 8 and
    // still fits, while 5 folds to 10, and the escape's raw bits hold that 10, not 5.
    const VectorCase cases[] = {
        {"zero", {0}, "0"},
        {"minus one", {-1}, "10"},
        {"one", {1}, "110"},
        {"four: eight ones, then the terminating zero", {4}, "111111110"},
        {"five escapes to nine ones and 16 raw bits", {5}, "111111111" "0000000000001010"},
        // After 0 the mean stays 10 (below 128): a zero run follows, with its own parameter
        // k = 28 - 24 + (26 >> 6) = 4: the run of two is a zero prefix bit and 2 + 1 in four bits.
        // The mean is then 0 and the next code is one less than usual: 2 maps to 4, sent as 3.
        {"zero, run of two, then a code one less after the run", {0, 0, 0, 2}, "0" "00011" "1110"},
    };
    for (const auto& c : cases) {
        std::uint32_t coded = 0;
        AGStatus status;
        const auto bytes = encode(c.values, 16, &coded, &status);
        ASSERT_EQ(status, AGStatus::ok) << c.name;
        EXPECT_EQ(bitString(bytes, coded), c.bits) << c.name;
        ALACBitReader reader(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        std::vector<std::int32_t> decoded(c.values.size());
        AGParamRec params;
        // The coder was given the value count for both sizes and the decoder gets 0, yet the
        // decoded values must agree.
        set_standard_ag_params(&params, 0, 0);
        ASSERT_EQ(dyn_decomp(&params, &reader, decoded.data(), static_cast<std::uint32_t>(decoded.size()), 16), AGStatus::ok);
        EXPECT_EQ(decoded, c.values) << c.name;
        // Equal samples are not enough: a decoder that read a bit too many or too few would leave
        // whatever follows in the stream misaligned.
        EXPECT_EQ(reader.position(), coded) << c.name;
    }
}

struct RoundTripCase {
    const char* name;
    std::uint32_t bitSize;
    std::vector<std::int32_t> values;
};

// The range includes both ends, and the fixed seed makes a failing sequence repeatable with the
// same standard library.
std::vector<std::int32_t> noise(std::size_t count, std::int32_t amplitude, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::int32_t> distribution(-amplitude, amplitude);
    std::vector<std::int32_t> out(count);
    for (auto& v : out) {
        v = distribution(generator);
    }
    return out;
}

TEST(ALACAdaptiveGolomb, RoundTripsResidualSequences) {
    std::vector<std::int32_t> bursts(1280, 0);
    // Puts a non-zero value at every 97th place, from -600 at 0 to 661 at 1261, with 96 zeros
    // between neighbours, so runs keep starting and ending.
    for (std::size_t i = 0; i < bursts.size(); i += 97) {
        bursts[i] = static_cast<std::int32_t>(i) - 600;
    }
    std::vector<std::int32_t> extremes17;
    for (int i = 0; i < 200; ++i) {
        extremes17.push_back(i % 2 ? 65535 : -65536);
    }
    std::vector<std::int32_t> extremes25;
    for (int i = 0; i < 200; ++i) {
        // The lone zero after two extremes comes while the mean is high, unlike the zeros that
        // form runs.
        extremes25.push_back(i % 3 == 0 ? 16777215 : (i % 3 == 1 ? -16777216 : 0));
    }
    // The minimum is written as a subtraction because 2147483648 does not fit in an int. It folds
    // to 4294967295, the largest 32-bit code.
    std::vector<std::int32_t> extremes32 = {2147483647, -2147483647 - 1, 0, 0, 0, 1, -2147483647 - 1};
    std::vector<std::int32_t> longRun(4000, 0);
    // The first zero is coded by itself, which leaves a run of 3998 before the final 3.
    longRun.back() = 3;
    const RoundTripCase cases[] = {
        {"silence", 17, std::vector<std::int32_t>(1280, 0)},
        {"quiet noise", 17, noise(1280, 20, 1)},
        {"loud noise at 17 bits", 17, noise(1280, 65535, 2)},
        {"full-width noise at 25 bits", 25, noise(1440, 16777215, 3)},
        {"bursts after silence", 17, bursts},
        {"17-bit extremes", 17, extremes17},
        {"25-bit extremes", 25, extremes25},
        {"32-bit extremes", 32, extremes32},
        {"one long run", 16, longRun},
        {"single sample", 16, {-32768}},
    };
    for (const auto& c : cases) {
        std::uint32_t coded = 0;
        AGStatus status;
        const auto bytes = encode(c.values, c.bitSize, &coded, &status);
        ASSERT_EQ(status, AGStatus::ok) << c.name;
        ALACBitReader reader(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        // Filled with a value that is not in the fixed sequences, so that a zero the decoder
        // forgot to write does not pass as silence.
        std::vector<std::int32_t> decoded(c.values.size(), 12345);
        AGParamRec params;
        set_standard_ag_params(&params, 0, 0);
        ASSERT_EQ(dyn_decomp(&params, &reader, decoded.data(), static_cast<std::uint32_t>(decoded.size()), c.bitSize),
                  AGStatus::ok)
            << c.name;
        EXPECT_EQ(decoded, c.values) << c.name;
        EXPECT_EQ(reader.position(), coded) << c.name;
    }
}

// After a zero run decoders disagree on whether the mean's clamp sees the code before or after the
// restored one; that code (the value +-32768 right after a run) is refused so the caller sends
// another frame form.
TEST(ALACAdaptiveGolomb, RefusesTheCodeDecodersDisagreeOn) {
    std::uint32_t coded = 0;
    AGStatus status;
    // 32768 folds to 65536 and is sent as 65535 after the run, one less as usual. Its neighbour
    // -32768 folds to 65535 and is sent as 65534.
    encode({0, 0, 32768}, 17, &coded, &status);
    EXPECT_EQ(status, AGStatus::ambiguous);
    encode({0, 0, -32768}, 17, &coded, &status);
    EXPECT_EQ(status, AGStatus::ok) << "its neighbour code is unambiguous";
    encode({32768, 0}, 17, &coded, &status);
    EXPECT_EQ(status, AGStatus::ok) << "outside a run the code is unambiguous";
}

TEST(ALACAdaptiveGolomb, ReportsOverflowOfTheBitBuffer) {
    const auto values = noise(100, 60000, 4);
    // 160 bits for 100 loud samples leave under two bits each. The coder is called directly
    // because encode() makes its buffer large enough.
    std::vector<std::uint8_t> out(20);
    BitBuffer bits;
    BitBufferInit(&bits, out.data(), 20);
    AGParamRec params;
    set_standard_ag_params(&params, 100, 100);
    std::uint32_t coded = 0;
    EXPECT_EQ(dyn_comp(&params, values.data(), &bits, 100, 17, &coded), AGStatus::overflow);
}

TEST(ALACAdaptiveGolomb, RefusesBadParameters) {
    std::int32_t values[4] = {};
    std::uint8_t out[16] = {};
    BitBuffer bits;
    BitBufferInit(&bits, out, 16);
    AGParamRec params;
    set_standard_ag_params(&params, 4, 4);
    std::uint32_t coded = 0;
    EXPECT_EQ(dyn_comp(&params, values, &bits, 4, 0, &coded), AGStatus::paramError);
    // 33 is one more than the widest size that round-trips above.
    EXPECT_EQ(dyn_comp(&params, values, &bits, 4, 33, &coded), AGStatus::paramError);
    EXPECT_EQ(dyn_comp(nullptr, values, &bits, 4, 16, &coded), AGStatus::paramError);
    ALACBitReader reader(out, 16);
    // Works on a copy, so that kb is the only difference from the standard parameters.
    AGParamRec noLimit = params;
    noLimit.kb = 0;
    EXPECT_EQ(dyn_decomp(&noLimit, &reader, values, 4, 16), AGStatus::paramError);
}

TEST(ALACAdaptiveGolomb, DecoderRefusesRunsPastTheBlockAndTruncatedStreams) {
    // 0, then a run count of 5 where only 3 samples remain.
    std::uint8_t bytes[4] = {};
    BitBuffer bits;
    BitBufferInit(&bits, bytes, 4);
    BitBufferWrite(&bits, 0, 1);
    // The first zero leaves the run parameter at 4, as in the hand-worked case, hence four bits
    // after the prefix.
    BitBufferWrite(&bits, 0b0110, 5);  // prefix 0, then 5 + 1 = 6 in four bits
    BitBufferByteAlign(&bits);
    AGParamRec params;
    set_standard_ag_params(&params, 4, 4);
    std::int32_t decoded[4];
    // The reader gets all four bytes although six bits are used, so the refusal comes from the run
    // length and not from the end of the data.
    ALACBitReader reader(bytes, 4);
    EXPECT_EQ(dyn_decomp(&params, &reader, decoded, 4, 16), AGStatus::badStream);

    const auto values = noise(200, 30000, 5);
    std::uint32_t coded = 0;
    AGStatus status;
    const auto full = encode(values, 17, &coded, &status);
    std::vector<std::int32_t> out(200);
    // What remains is a correct beginning of a stream, so the decoder can notice the damage only
    // by running out of bits before sample 200.
    ALACBitReader cut(full.data(), static_cast<std::uint32_t>(full.size() / 2));
    EXPECT_EQ(dyn_decomp(&params, &cut, out.data(), 200, 17), AGStatus::badStream);
}

}  // namespace
}  // namespace jorvale::alac
