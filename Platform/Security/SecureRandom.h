#pragma once
// Random bytes from the library's CSPRNG (seeded by the kernel). Never returns predictable bytes: a failure of
// the generator throws CryptoError rather than handing back zeros.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace jorvale::platform {

class SecureRandom {
public:
    static void fill(std::span<std::uint8_t> out);
    static std::vector<std::uint8_t> bytes(std::size_t count);
};

} // namespace jorvale::platform
