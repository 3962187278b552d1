// Feeds arbitrary bytes to the open paths of the three speaker datagram ciphers. The first byte chooses:
//   even: the bytes are a received datagram (length checks and authentication);
//   odd:  the bytes are sealed first under the right key and label, so the checks after decryption
//         (fragment header, chunk geometry, packet bounds, snapshot fields) see arbitrary plaintext.
// Nothing may crash, and whatever opens must satisfy the format's rules.
#include "Shared/Security/SpeakerMediaCipher.h"
#include "Shared/Security/SpeakerMediaFragments.h"
#include "Shared/Security/SpeakerProgressCipher.h"
#include "Shared/Security/SpeakerSealedBox.h"

#include <cstdlib>

namespace {
constexpr std::uint64_t kEpoch = 77;
const std::vector<std::uint8_t> kBinding(32, 0x5C);
} // namespace

using namespace jorvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 16'384) return 0;
    static const auto media = *SpeakerMediaCipher::make(kBinding, kEpoch);
    static const auto fragments = *SpeakerMediaFragments::make(kBinding, kEpoch);
    static const auto progress = *SpeakerProgressCipher::make(kBinding, kEpoch);
    const bool sealFirst = data[0] & 1;
    std::span<const std::uint8_t> body(data + 1, size - 1);

    auto datagramFor = [&](SpeakerDatagramKind kind) {
        if (!sealFirst) return std::vector<std::uint8_t>(body.begin(), body.end());
        auto key = *SpeakerDatagramKeys::derive(kBinding, kEpoch, kind);
        return *speaker_sealed_box::seal(key, body, SpeakerDatagramKeys::labelBytes(kind));
    };

    if (auto packet = media.open(datagramFor(SpeakerDatagramKind::mediaPacket))) {
        if (packet->epoch != kEpoch || packet->channels != 2 || packet->rate != 48'000 || packet->frameCount > 120) {
            std::abort();
        }
    }
    if (auto fragment = fragments.open(datagramFor(SpeakerDatagramKind::mediaFragment))) {
        const std::size_t chunks = SpeakerMediaFragments::chunkCount(fragment->size);
        if (fragment->size < 33 || fragment->size > 9'633 || fragment->index > chunks) std::abort();
        const std::size_t expected = fragment->isRepair() ? SpeakerMediaFragments::kChunkByteCount
                                                          : SpeakerMediaFragments::chunkLength(fragment->size, fragment->index);
        if (fragment->bytes.size() != expected) std::abort();
    }
    if (auto snapshot = progress.open(datagramFor(SpeakerDatagramKind::progress))) {
        if (snapshot->epoch == 0 || snapshot->sequence == 0) std::abort();
    }
    return 0;
}
