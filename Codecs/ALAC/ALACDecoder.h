#pragma once
// ALAC decoder for 24-bit streams, mono or stereo, into packed little-endian 24-bit PCM.
//
// A frame is outside input: every read is bounded by the reader's byte count, every length field is
// checked against the configured frame length before anything is written, and a damaged frame is
// refused with badBitstream rather than decoded past its end.
//
// Not safe for concurrent use. Init allocates the working buffers; Decode allocates nothing.

#include <cstdint>
#include <vector>

#include "Codecs/ALAC/ALACBitReader.h"
#include "Codecs/ALAC/ALACFormat.h"
#include "Codecs/ALAC/ALACMagicCookie.h"

namespace jorvale::alac {

class ALACDecoder {
public:
    ALACDecoder() = default;

    // cookie: in, size bytes of the 24-byte magic cookie. Refuses frame lengths above 16384,
    // versions other than 0, bit depths other than 24, more than 2 channels and Rice limits above 16.
    // A limit of 0 is accepted for streams of escape frames only; compressed frames are then refused.
    ALACStatus Init(const std::uint8_t* cookie, std::uint32_t size);

    // Decodes one frame. out: at least maxFrames x numChannels x 3 bytes; numChannels must equal the
    // cookie's channel count. outFrames: out, the frames written.
    ALACStatus Decode(ALACBitReader* bits, std::uint8_t* out, std::uint32_t maxFrames, std::uint32_t numChannels,
                      std::uint32_t* outFrames);

    const ALACMagicCookie& config() const { return config_; }

private:
    ALACStatus decodeElement(ALACBitReader* bits, std::uint32_t elementChannels, std::uint32_t firstChannel,
                             std::uint8_t* out, std::uint32_t maxFrames, std::uint32_t numChannels,
                             std::uint32_t* frames);

    bool initialized_ = false;
    ALACMagicCookie config_;
    std::vector<std::int32_t> residual_;   // one channel
    std::vector<std::int32_t> channels_;   // two planar channels
    std::vector<std::uint16_t> lowBytes_;  // interleaved, two per frame
};

}  // namespace jorvale::alac
