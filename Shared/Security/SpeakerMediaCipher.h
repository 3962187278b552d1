#pragma once
// The whole-packet media cipher of one speaker epoch: one ALAC packet per datagram,
//   nonce (12) | ciphertext of the packet's wire form (33 ... 1,172) | tag (16), 61 ... 1,200 bytes.
// An immutable value usable from any thread. Refusals are empty results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Security/SpeakerDatagramKeys.h"

namespace jorvale {

class SpeakerMediaCipher {
public:
    static constexpr std::size_t kMaximumEncodingByteCount = 1'172;
    static constexpr std::size_t kMinimumDatagramByteCount = 61;
    static constexpr std::size_t kMaximumDatagramByteCount = 1'200;
    static constexpr std::uint32_t kMaximumFrames = 120;

    // Nothing unless the channel binding is exactly 32 bytes.
    static std::optional<SpeakerMediaCipher> make(std::span<const std::uint8_t> channelBinding, std::uint64_t epoch);

    std::optional<std::vector<std::uint8_t>> seal(const ALACAudioPacket& packet) const;
    std::optional<ALACAudioPacket> open(std::span<const std::uint8_t> datagram) const;

    std::uint64_t epoch() const { return epoch_; }

private:
    SpeakerMediaCipher(SpeakerDatagramKeys::Key key, std::uint64_t epoch) : key_(key), epoch_(epoch) {}
    bool acceptable(const ALACAudioPacket& packet) const;

    SpeakerDatagramKeys::Key key_;
    std::uint64_t epoch_;
};

} // namespace jorvale
