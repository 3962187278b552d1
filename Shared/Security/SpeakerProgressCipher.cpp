/*
 * Seals a progress snapshot into a datagram of fixed size and opens it again; key and label both
 * belong to the progress kind, so sealing and opening must use the same pair.
 */
#include "Shared/Security/SpeakerProgressCipher.h"

#include "Shared/Protocol/MicError.h"
#include "Shared/Security/SpeakerSealedBox.h"

namespace jorvale {

std::optional<SpeakerProgressCipher> SpeakerProgressCipher::make(std::span<const std::uint8_t> channelBinding,
                                                                 std::uint64_t epoch) {
    auto key = SpeakerDatagramKeys::derive(channelBinding, epoch, SpeakerDatagramKind::progress);
    if (!key) return std::nullopt;
    return SpeakerProgressCipher(*key);
}

std::vector<std::uint8_t> SpeakerProgressCipher::seal(const SpeakerProgressSnapshot& snapshot) const {
    auto sealed = speaker_sealed_box::seal(key_, snapshot.encoded(),
                                           SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::progress));
    // A datagram of any other length would be useless, since open refuses it by size alone.
    if (!sealed || sealed->size() != kDatagramByteCount) throw MicError("即时进度封装失败");
    return std::move(*sealed);
}

std::optional<SpeakerProgressSnapshot> SpeakerProgressCipher::open(std::span<const std::uint8_t> datagram) const {
    // Refuses by length before any decryption: 25 bytes of snapshot plus 28 of overhead make 53.
    if (datagram.size() != kDatagramByteCount) return std::nullopt;
    auto plaintext =
        speaker_sealed_box::open(key_, datagram, SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::progress));
    if (!plaintext) return std::nullopt;
    return SpeakerProgressSnapshot::parse(*plaintext);
}

} // namespace jorvale
