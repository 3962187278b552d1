/*
 * Derives the key for one epoch and datagram kind from the channel binding, and supplies the label
 * bytes bound to that kind. It keeps no state, so both ends reach the same key from the same
 * inputs.
 */
#include "Shared/Security/SpeakerDatagramKeys.h"

#include <algorithm>
#include <vector>

#include "Platform/Security/HKDF.h"

namespace jorvale {

// The labels feed the key derivation, so changing one changes the keys. These checks catch only
// edits that alter a length.
static_assert(SpeakerDatagramKeys::kMediaPacketLabel.size() == 28);
static_assert(SpeakerDatagramKeys::kMediaFragmentLabel.size() == 43);
static_assert(SpeakerDatagramKeys::kProgressLabel.size() == 31);

std::string_view SpeakerDatagramKeys::label(SpeakerDatagramKind kind) {
    switch (kind) {
    case SpeakerDatagramKind::mediaPacket: return kMediaPacketLabel;
    case SpeakerDatagramKind::mediaFragment: return kMediaFragmentLabel;
    case SpeakerDatagramKind::progress: return kProgressLabel;
    }
    return kMediaPacketLabel;
}

std::span<const std::uint8_t> SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind kind) {
    std::string_view text = label(kind);
    // The view points into a string constant, so it stays valid, and its size excludes the
    // terminating zero.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<SpeakerDatagramKeys::Key> SpeakerDatagramKeys::derive(std::span<const std::uint8_t> channelBinding,
                                                                    std::uint64_t epoch, SpeakerDatagramKind kind) {
    if (channelBinding.size() != kChannelBindingByteCount) return std::nullopt;
    std::array<std::uint8_t, 8> salt{};
    // Most significant byte first: epoch 258 gives six zero bytes, then 1 and 2.
    for (std::size_t i = 0; i < 8; ++i) salt[i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
    std::vector<std::uint8_t> bytes = platform::HKDF::deriveSHA256(channelBinding, salt, labelBytes(kind), kKeyByteCount);
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

} // namespace jorvale
