#pragma once
// The keys and labels of the speaker datagrams. One 32-byte key per stream epoch and datagram kind:
// HKDF-SHA256 with the session's 32-byte channel binding as input keying material, the epoch as 8 big-endian
// bytes as salt and the kind's label as info. The same label is the AES-GCM additional data of every
// datagram of that kind, so no datagram opens under another kind's key.
//
// A channel binding that is not exactly 32 bytes derives nothing: a key from an empty or short binding would
// be computable from public data (the epoch and the label).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace jorvale {

enum class SpeakerDatagramKind { mediaPacket, mediaFragment, progress };

struct SpeakerDatagramKeys {
    static constexpr std::size_t kChannelBindingByteCount = 32;
    static constexpr std::size_t kKeyByteCount = 32;
    using Key = std::array<std::uint8_t, kKeyByteCount>;

    // The three labels (28, 43 and 31 ASCII bytes), the same at both ends of the link.
    static constexpr std::string_view kMediaPacketLabel = "Jorvale speaker media packet";
    static constexpr std::string_view kMediaFragmentLabel = "Jorvale speaker media fragment datagram v01";
    static constexpr std::string_view kProgressLabel = "Jorvale speaker progress report";

    static std::string_view label(SpeakerDatagramKind kind);
    static std::span<const std::uint8_t> labelBytes(SpeakerDatagramKind kind);

    // Nothing unless `channelBinding` is exactly 32 bytes.
    static std::optional<Key> derive(std::span<const std::uint8_t> channelBinding, std::uint64_t epoch,
                                     SpeakerDatagramKind kind);
};

} // namespace jorvale
