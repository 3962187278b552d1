#pragma once
// The combined AES-256-GCM form every speaker datagram uses: nonce (12, fresh random) | ciphertext | tag (16).
// Refusals are empty results; nothing is thrown past these helpers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Security/SpeakerDatagramKeys.h"

namespace jorvale::speaker_sealed_box {

inline constexpr std::size_t kNonceByteCount = 12;
inline constexpr std::size_t kTagByteCount = 16;
inline constexpr std::size_t kOverheadByteCount = kNonceByteCount + kTagByteCount;

// Appends one sealed datagram to `out`; false (and `out` unchanged) when sealing failed.
bool sealAppend(const SpeakerDatagramKeys::Key& key, std::span<const std::uint8_t> plaintext,
                std::span<const std::uint8_t> authenticated, std::vector<std::uint8_t>& out);
std::optional<std::vector<std::uint8_t>> seal(const SpeakerDatagramKeys::Key& key,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> authenticated);
// Nothing for a datagram shorter than the overhead or one that does not authenticate.
std::optional<std::vector<std::uint8_t>> open(const SpeakerDatagramKeys::Key& key,
                                              std::span<const std::uint8_t> datagram,
                                              std::span<const std::uint8_t> authenticated);

} // namespace jorvale::speaker_sealed_box
