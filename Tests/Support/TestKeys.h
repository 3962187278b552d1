#pragma once
// P-256 values of the key tests: the curve's generator and its negation, the group order and the field prime
// (hex, big-endian), and the Y-coordinate rule of compact-representable keys.

#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Support/Hex.h"

namespace jorvale::testing::p256 {

inline const std::string kGeneratorX = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
inline const std::string kGeneratorY = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// p − Gy: the Y coordinate of −G.
inline const std::string kNegatedGeneratorY = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
inline const std::string kOrderMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
inline const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
inline const std::string kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// p − y of a 32-byte big-endian Y coordinate, by schoolbook subtraction.
inline std::vector<std::uint8_t> negatedY(const std::vector<std::uint8_t>& y) {
    const auto prime = fromHex(kPrime);
    std::vector<std::uint8_t> negated(32);
    int borrow = 0;
    for (int k = 31; k >= 0; --k) {
        int d = prime[k] - y[k] - borrow;
        borrow = d < 0;
        negated[k] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return negated;
}

// Whether the X9.63 point has the smaller of its two possible Y coordinates (Y ≤ p − Y), which is what lets a
// compact-representable key be named by X alone.
inline bool hasSmallerY(const std::vector<std::uint8_t>& x963) {
    const std::vector<std::uint8_t> y(x963.begin() + 33, x963.end());
    return y <= negatedY(y);
}

} // namespace jorvale::testing::p256
