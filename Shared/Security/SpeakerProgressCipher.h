#pragma once
// The progress cipher of one speaker epoch: a 25-byte snapshot sealed into a 53-byte datagram,
//   nonce (12) | ciphertext (25) | tag (16).
// It keeps no epoch: a datagram of another epoch fails to open because its key differs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Protocol/SpeakerProgressSnapshot.h"
#include "Shared/Security/SpeakerDatagramKeys.h"

namespace jorvale {

class SpeakerProgressCipher {
public:
    static constexpr std::size_t kDatagramByteCount = 53;

    // Nothing unless the channel binding is exactly 32 bytes.
    static std::optional<SpeakerProgressCipher> make(std::span<const std::uint8_t> channelBinding, std::uint64_t epoch);

    // Throws MicError "即时进度封装失败" when sealing fails.
    std::vector<std::uint8_t> seal(const SpeakerProgressSnapshot& snapshot) const;
    std::optional<SpeakerProgressSnapshot> open(std::span<const std::uint8_t> datagram) const;

private:
    explicit SpeakerProgressCipher(SpeakerDatagramKeys::Key key) : key_(key) {}
    SpeakerDatagramKeys::Key key_;
};

} // namespace jorvale
