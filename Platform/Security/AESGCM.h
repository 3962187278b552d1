#pragma once
// AES-GCM with 128-, 192- or 256-bit keys, 12-byte nonces and 16-byte tags.
// Any thread: each thread keeps one cipher context per direction for the key it used last, so a run of
// datagrams under one key costs no context or key set-up per call.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace jorvale::platform {

class AESGCM {
public:
    static constexpr std::size_t nonceByteCount = 12;
    static constexpr std::size_t tagByteCount = 16;

    struct Sealed {
        std::vector<std::uint8_t> ciphertext;
        std::array<std::uint8_t, tagByteCount> tag{};
    };

    // Throws CryptoError: incorrectKeySize for a key that is not 16, 24 or 32 bytes, incorrectParameterSize for a
    // nonce that is not 12 bytes.
    static Sealed seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> authenticated = {});

    // seal() into the caller's buffers: `ciphertext` as long as `plaintext` (else incorrectParameterSize).
    static void sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> authenticated,
                         std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, tagByteCount> tag);

    // Throws CryptoError authenticationFailure when the tag does not match: no plaintext of a forged or damaged
    // message ever leaves this call.
    static std::vector<std::uint8_t> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> ciphertext,
                                          std::span<const std::uint8_t> tag,
                                          std::span<const std::uint8_t> authenticated = {});
};

} // namespace jorvale::platform
