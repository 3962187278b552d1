#pragma once
// Escape (uncompressed) ALAC frames of 24-bit samples, built and read without the codec library.
//
// Layout, most significant bit first: element tag (0 mono, 1 stereo, 3 bits), instance 0 (4 bits),
// 12 zero bits, partial-frame flag 0, shifted bytes 0 (2 bits), escape flag 1; then every sample of
// the block in 24 bits, frame by frame, left before right; then the end tag 7 and zero bits to the
// byte boundary. A frame of s samples is therefore 3 s + 4 bytes long.

#include <cstdint>

namespace jorvale::alac {

class PackedS24 {
public:
    static constexpr std::int32_t kMinSample = -8388608;
    static constexpr std::int32_t kMaxSample = 8388607;

    static constexpr std::uint32_t escapeFrameBytes(std::uint32_t samples) { return samples * 3 + 4; }

    // Writes the escape frame of a block of blockFrames frames; the first frames frames come from
    // next(i) for sample i = 0 ... frames x channels - 1, the rest are silence.
    // out must hold escapeFrameBytes(blockFrames x channels) bytes.
    template <typename Source>
    static void writeEscape(std::uint8_t* out, std::uint32_t channels, std::uint32_t blockFrames,
                            std::uint32_t frames, Source&& next);

    // Whether the bytes have the exact shape of an escape frame of blockFrames frames.
    static bool isEscapeFrame(const std::uint8_t* frame, std::uint32_t length, std::uint32_t channels,
                              std::uint32_t blockFrames);

    // Sample i of an escape frame, sign-extended; the caller has checked the frame's shape.
    static std::int32_t escapeSample(const std::uint8_t* frame, std::uint32_t i) {
        const std::uint8_t* p = frame + 2 + 3 * std::size_t{i};
        const std::uint32_t raw = (std::uint32_t{p[0] & 1u} << 23) | (std::uint32_t{p[1]} << 15) |
                                  (std::uint32_t{p[2]} << 7) | (std::uint32_t{p[3]} >> 1);
        return static_cast<std::int32_t>(raw << 8) >> 8;
    }

    // Writes samples x 2^-23 for the first count samples of an escape frame.
    static void decodeEscape(const std::uint8_t* frame, std::uint32_t count, float* out);

    // Reads packed little-endian 24-bit sample i.
    static std::int32_t readLE(const std::uint8_t* pcm, std::uint32_t i) {
        const std::uint8_t* p = pcm + 3 * std::size_t{i};
        const std::uint32_t raw = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
        return static_cast<std::int32_t>(raw << 8) >> 8;
    }
};

template <typename Source>
void PackedS24::writeEscape(std::uint8_t* out, std::uint32_t channels, std::uint32_t blockFrames,
                            std::uint32_t frames, Source&& next) {
    const std::uint32_t samples = blockFrames * channels;
    const std::uint32_t real = frames * channels;
    out[0] = channels == 2 ? 0x20 : 0x00;
    out[1] = 0x00;
    out[2] = 0x02;
    for (std::uint32_t i = 0; i < samples; ++i) {
        const std::uint32_t value = i < real ? static_cast<std::uint32_t>(next(i)) & 0xFFFFFFu : 0u;
        std::uint8_t* p = out + 2 + 3 * std::size_t{i};
        p[0] = static_cast<std::uint8_t>(p[0] | (value >> 23));
        p[1] = static_cast<std::uint8_t>(value >> 15);
        p[2] = static_cast<std::uint8_t>(value >> 7);
        p[3] = static_cast<std::uint8_t>((value & 0x7F) << 1);
    }
    // The end tag's first bit closes the byte of the last sample; the rest fills the last byte.
    out[2 + 3 * std::size_t{samples}] |= 0x01;
    out[3 + 3 * std::size_t{samples}] = 0xC0;
}

}  // namespace jorvale::alac
