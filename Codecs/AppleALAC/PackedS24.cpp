/*
 * Recognises 24-bit escape frames by length, header bits and end tag, and converts their samples
 * to floats; decodeEscape checks nothing, so isEscapeFrame has to accept the frame first.
 */
#include "Codecs/AppleALAC/PackedS24.h"

namespace jorvale::alac {

bool PackedS24::isEscapeFrame(const std::uint8_t* frame, std::uint32_t length, std::uint32_t channels,
                              std::uint32_t blockFrames) {
    if (frame == nullptr || length != escapeFrameBytes(blockFrames * channels) || length < 4) {
        return false;
    }
    // Bit 0 of frame[2] is the first sample's top bit and the upper seven bits of frame[length -
    // 2] end the last sample, so the masks leave them out.
    return frame[0] == (channels == 2 ? 0x20 : 0x00) && frame[1] == 0x00 && (frame[2] & 0xFE) == 0x02 &&
           (frame[length - 2] & 0x01) != 0 && frame[length - 1] == 0xC0;
}

void PackedS24::decodeEscape(const std::uint8_t* frame, std::uint32_t count, float* out) {
    constexpr float kScale = 1.0f / 8388608.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(escapeSample(frame, i)) * kScale;
    }
}

}  // namespace jorvale::alac
