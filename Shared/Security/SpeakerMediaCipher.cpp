/*
 * Seals and opens media packets for a single epoch under a key fixed when the cipher is made.
 * Sealing and opening apply the same packet test, before encryption and after decryption, and
 * refuse with an empty optional.
 */
#include "Shared/Security/SpeakerMediaCipher.h"

#include "Shared/Security/SpeakerSealedBox.h"

namespace jorvale {

std::optional<SpeakerMediaCipher> SpeakerMediaCipher::make(std::span<const std::uint8_t> channelBinding,
                                                           std::uint64_t epoch) {
    auto key = SpeakerDatagramKeys::derive(channelBinding, epoch, SpeakerDatagramKind::mediaPacket);
    if (!key) return std::nullopt;
    return SpeakerMediaCipher(*key, epoch);
}

bool SpeakerMediaCipher::acceptable(const ALACAudioPacket& packet) const {
    // The epoch also salts the key, but the packet carries its own epoch field, which must agree
    // with the cipher's.
    return packet.hasValidBounds(kMaximumFrames) && packet.epoch == epoch_ && packet.rate == 48'000 &&
           packet.channels == 2;
}

std::optional<std::vector<std::uint8_t>> SpeakerMediaCipher::seal(const ALACAudioPacket& packet) const {
    if (!acceptable(packet)) return std::nullopt;
    std::vector<std::uint8_t> encoding = packet.encoded();
    // A packet within the frame bounds can still encode to too many bytes.
    if (encoding.size() > kMaximumEncodingByteCount) return std::nullopt;
    return speaker_sealed_box::seal(key_, encoding, SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::mediaPacket));
}

std::optional<ALACAudioPacket> SpeakerMediaCipher::open(std::span<const std::uint8_t> datagram) const {
    // Sizes out of range are turned away before decryption is spent on them.
    if (datagram.size() < kMinimumDatagramByteCount || datagram.size() > kMaximumDatagramByteCount) return std::nullopt;
    auto plaintext =
        speaker_sealed_box::open(key_, datagram, SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::mediaPacket));
    // Parsing starts only after the box has opened under the key and the media packet label.
    if (!plaintext) return std::nullopt;
    auto packet = ALACAudioPacket::parse(*plaintext, ALACBlockDuration::legacy);
    if (!packet || !acceptable(*packet)) return std::nullopt;
    return packet;
}

} // namespace jorvale
