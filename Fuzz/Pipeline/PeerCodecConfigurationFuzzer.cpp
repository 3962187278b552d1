// A decoder made from the codec configuration a peer announces, then fed one of its packets: the
// configuration's fields and its 24-byte cookie are the peer's to choose.
//
// Input: byte 0 the codec string (one of the seven block lengths, or an unknown one), byte 1 flags (bit 0:
// 44.1 kHz, bit 1: stereo, bit 2: a cookie one byte short), byte 2 added to the channel count, byte 3 XORed
// into the bit depth, bytes 4-5 XORed into the packet frames of the codec (big-endian), bytes 6-29 the
// cookie, the rest the wire packet. All zero flags and deltas give a configuration that is valid.
//
// Properties checked besides memory safety: only PipelineError is thrown; a configuration that is not
// valid never makes a decoder; a decoded block holds exactly the packet's frames of the configuration's
// channels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Pipeline/ALACCodec.h"

using namespace jorvale;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::size_t kHeader = 30;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    const auto& cases = ALACBlockDuration::allCases();
    const std::size_t pick = data[0] % (cases.size() + 1);
    AudioCodecConfiguration configuration;
    configuration.codec = pick < cases.size() ? std::string(cases[pick].rawValue()) : std::string("alac-s24-t99");
    configuration.rate = (data[1] & 1) ? 44'100 : 48'000;
    configuration.channels = static_cast<std::uint8_t>(((data[1] & 2) ? 2 : 1) + data[2]);
    configuration.bitDepth = static_cast<std::uint8_t>(24 ^ data[3]);
    const std::uint16_t frames = pick < cases.size() ? cases[pick].frameCount(configuration.rate) : 480;
    configuration.packetFrames = static_cast<std::uint16_t>(frames ^ ((data[4] << 8) | data[5]));
    configuration.cookie.assign(data + 6, data + ((data[1] & 4) ? 29 : 30));

    std::shared_ptr<ALACCodec> decoder;
    try {
        decoder = ALACCodec::makeDecoder(configuration);
    } catch (const PipelineError&) {
        return 0;
    }
    check(configuration.isValid());
    const auto duration = ALACBlockDuration::fromRawValue(configuration.codec);
    check(duration.has_value());
    const auto packet = ALACAudioPacket::parse(std::span<const std::uint8_t>(data + kHeader, size - kHeader), *duration);
    if (!packet) return 0;
    try {
        const PipelineAudioBlock block = decoder->decodeSerially(*packet);
        check(block.samples.size() == std::size_t{configuration.channels} * packet->frameCount);
    } catch (const PipelineError&) {
    }
    return 0;
}
