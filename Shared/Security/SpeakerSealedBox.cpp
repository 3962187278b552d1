/*
 * Seals bytes with AES-GCM into a single run of nonce, ciphertext and tag, and opens such runs
 * again. sealAppend does the sealing and seal wraps it with an empty vector; nonces come from a
 * batch kept per thread, so drawing one needs no lock here. Standard exceptions raised while
 * sealing or opening end here as a false or empty result.
 */
#include "Shared/Security/SpeakerSealedBox.h"

#include <algorithm>
#include <array>
#include <exception>

#include "Platform/Security/AESGCM.h"
#include "Platform/Security/SecureRandom.h"

namespace jorvale::speaker_sealed_box {

namespace {

// Fresh random nonces, drawn from the generator a batch at a time: one draw per datagram costs more than the
// sealing itself. Each thread has its own batch and hands every nonce out once.
class NonceBatch {
public:
    static constexpr std::size_t kNonces = 64;

    void next(std::span<std::uint8_t, kNonceByteCount> nonce) {
        // used_ goes back to 0 only after the fill, so if fill throws, the batch still counts as
        // spent and the next call draws again.
        if (used_ == kNonces) {
            platform::SecureRandom::fill(bytes_);
            used_ = 0;
        }
        std::uint8_t* from = bytes_.data() + used_ * kNonceByteCount;
        std::copy(from, from + kNonceByteCount, nonce.begin());
        // Wipes the batch's copy, so a nonce already handed out does not linger here.
        std::fill(from, from + kNonceByteCount, std::uint8_t{0});
        ++used_;
    }

private:
    std::array<std::uint8_t, kNonces * kNonceByteCount> bytes_{};
    // Starts as spent, so the first call to next draws a batch.
    std::size_t used_ = kNonces;
};

} // namespace

bool sealAppend(const SpeakerDatagramKeys::Key& key, std::span<const std::uint8_t> plaintext,
                std::span<const std::uint8_t> authenticated, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    try {
        thread_local NonceBatch nonces;
        out.resize(start + kOverheadByteCount + plaintext.size());
        // Taken after the resize, which may move the buffer; for the same reason plaintext must
        // not point into out.
        const std::span<std::uint8_t> datagram = std::span<std::uint8_t>(out).subspan(start);
        nonces.next(datagram.first<kNonceByteCount>());
        platform::AESGCM::sealInto(key, datagram.first(kNonceByteCount), plaintext, authenticated,
                                   datagram.subspan(kNonceByteCount, plaintext.size()),
                                   datagram.last<kTagByteCount>());
        return true;
    } catch (const std::exception&) {
        // Cuts off the unfinished datagram and keeps what the caller had before it.
        out.resize(start);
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
    // Keeps the subtraction below from wrapping; exactly 28 bytes pass, with an empty ciphertext.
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
