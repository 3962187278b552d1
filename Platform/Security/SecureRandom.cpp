/*
 * Fills buffers from OpenSSL's random generator and throws as soon as one request fails.
 */
#include "Platform/Security/SecureRandom.h"

#include "Platform/Security/CryptoError.h"

#include <climits>
#include <openssl/rand.h>

namespace jorvale::platform {

void SecureRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its length as an int, so 3 GiB is filled as 2,147,483,647 bytes and
        // then 1,073,741,825.
        std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            throw CryptoError(CryptoError::Kind::underlyingFailure, "random generator failed");
        }
        done += chunk;
    }
}

std::vector<std::uint8_t> SecureRandom::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    fill(out);
    return out;
}

} // namespace jorvale::platform
