#pragma once
// HKDF with SHA-256 (extract and expand in one step).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace jorvale::platform {

class HKDF {
public:
    // Derives outputByteCount bytes (1 to 8,160) from the input key material, salt and info.
    // Throws CryptoError (incorrectParameterSize) for an output length outside that range.
    static std::vector<std::uint8_t> deriveSHA256(std::span<const std::uint8_t> inputKeyMaterial,
                                                  std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> info,
                                                  std::size_t outputByteCount);
};

} // namespace jorvale::platform
