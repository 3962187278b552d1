#include "Shared/Security/SpeakerSealedBox.h"

#include <array>
#include <exception>

#include "Platform/Security/AESGCM.h"
#include "Platform/Security/SecureRandom.h"

namespace jorvale::speaker_sealed_box {

bool sealAppend(const SpeakerDatagramKeys::Key& key, std::span<const std::uint8_t> plaintext,
                std::span<const std::uint8_t> authenticated, std::vector<std::uint8_t>& out) {
    try {
        std::array<std::uint8_t, kNonceByteCount> nonce{};
        platform::SecureRandom::fill(nonce);
        platform::AESGCM::Sealed sealed = platform::AESGCM::seal(key, nonce, plaintext, authenticated);
        if (sealed.ciphertext.size() != plaintext.size()) return false;
        out.reserve(out.size() + kOverheadByteCount + plaintext.size());
        out.insert(out.end(), nonce.begin(), nonce.end());
        out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
        out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::vector<std::uint8_t>> seal(const SpeakerDatagramKeys::Key& key,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> authenticated) {
    std::vector<std::uint8_t> out;
    if (!sealAppend(key, plaintext, authenticated, out)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> open(const SpeakerDatagramKeys::Key& key,
                                              std::span<const std::uint8_t> datagram,
                                              std::span<const std::uint8_t> authenticated) {
    if (datagram.size() < kOverheadByteCount) return std::nullopt;
    try {
        return platform::AESGCM::open(key, datagram.first(kNonceByteCount),
                                      datagram.subspan(kNonceByteCount, datagram.size() - kOverheadByteCount),
                                      datagram.last(kTagByteCount), authenticated);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace jorvale::speaker_sealed_box
