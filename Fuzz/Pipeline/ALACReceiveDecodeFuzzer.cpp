// The receive path of a peer's compressed audio: the packet parser, the receive timeline and the
// decoder of the codec service, for decoders of every supported block length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Shared/Pipeline/ALACReceiveTimeline.h"

using namespace jorvale;

namespace {

struct Decoders {
    std::vector<std::shared_ptr<ALACCodec>> codecs;
    Decoders() {
        for (ALACBlockDuration duration : ALACBlockDuration::allCases()) {
            for (std::uint32_t rate : {48'000u, 44'100u}) {
                for (std::uint8_t channels : {std::uint8_t{1}, std::uint8_t{2}}) {
                    if (duration.isSpeakerOnly() && (rate != 48'000 || channels != 2)) continue;
                    auto encoder = ALACCodec::makeEncoder(rate, channels, duration);
                    codecs.push_back(ALACCodec::makeDecoder(encoder->configuration()));
                }
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Decoders decoders;
    if (size < 1) return 0;
    // The first byte picks the decoder; the rest is the wire packet.
    const auto& codec = decoders.codecs[data[0] % decoders.codecs.size()];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const auto duration = *ALACBlockDuration::fromRawValue(codec->configuration().codec);
    auto packet = ALACAudioPacket::parse(input, duration);
    if (!packet) return 0;
    ALACReceiveTimeline timeline;
    timeline.configuration = codec->configuration();
    timeline.gaps.allowMicrophoneGaps = true;
    packet->sequence = 0;
    try {
        timeline.admit(*packet);
    } catch (const PipelineError&) {
    }
    try {
        const PipelineAudioBlock block = codec->decodeSerially(*packet);
        if (block.samples.size() != std::size_t{packet->channels} * packet->frameCount) std::abort();
    } catch (const PipelineError&) {
    }
    return 0;
}
