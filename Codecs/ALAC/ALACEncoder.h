#pragma once
// ALAC encoder for 24-bit linear PCM, mono or stereo, in frames of one fixed length.
//
// Each frame is one channel element (single or pair) and the end tag. In a frame whose samples need
// more than 16 bits every sample gives up its low byte to the frame's uncompressed shift area, so the
// predictor always works on 16-bit values (17 bits for the side channel) and its sums stay far from
// the 32-bit limits that decoders compute in. Stereo is coded as mid and side. The predictor is the adaptive fourth-order one from a
// fixed start, with no coefficient search; a frame that would not be shorter than the escape
// (uncompressed) frame is sent as the escape frame.
//
// Fast mode keeps that single form. Without it a stereo frame is also tried with the channels
// coded independently and the shorter one is kept.
//
// Not safe for concurrent use. All buffers are allocated by InitializeEncoder; Encode allocates
// nothing.

#include <cstdint>
#include <vector>

#include "Codecs/ALAC/ALACFormat.h"
#include "Codecs/ALAC/ALACMagicCookie.h"

namespace jorvale::alac {

class ALACEncoder {
public:
    ALACEncoder() = default;

    void SetFastMode(bool fast) { fastMode_ = fast; }
    bool GetFastMode() const { return fastMode_; }
    // Frames per ALAC frame (1 ... 16384); takes effect at InitializeEncoder.
    void SetFrameSize(std::uint32_t frames) { frameSize_ = frames; }
    std::uint32_t GetFrameSize() const { return frameSize_; }

    // output: an ALAC stream with the 24-bit-source flag, 1 or 2 channels and the frame size as
    // frames per packet.
    ALACStatus InitializeEncoder(const ALACStreamFormat& output);

    // input: signed packed little-endian 24-bit PCM with the output's channel count;
    // pcm: frames (1 ... frame size) interleaved frames; out: capacity bytes.
    // written: out, the bytes of the ALAC frame. Fewer frames than the frame size give a partial frame.
    ALACStatus Encode(const ALACStreamFormat& input, const std::uint8_t* pcm, std::uint32_t frames, std::uint8_t* out,
                      std::uint32_t capacity, std::uint32_t* written);

    // Writes the 24-byte magic cookie; ioSize: in, the capacity; out, the bytes written.
    ALACStatus GetMagicCookie(std::uint8_t* out, std::uint32_t* ioSize) const;
    ALACMagicCookie magicCookie() const;

    // The longest frame Encode can produce.
    std::uint32_t maxFrameBytes() const { return maxFrameBytes_; }

private:
    enum class StereoForm { midSide, independent };

    std::uint32_t escapeBytes(std::uint32_t frames) const;
    std::uint32_t encodeCompressed(std::uint32_t frames, std::uint32_t shift, StereoForm form, std::uint8_t* out,
                                   std::uint32_t limit);
    std::uint32_t encodeEscape(std::uint32_t frames, std::uint8_t* out, std::uint32_t capacity) const;

    bool fastMode_ = false;
    bool initialized_ = false;
    std::uint32_t frameSize_ = 4096;
    std::uint32_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t maxFrameBytes_ = 0;

    std::vector<std::int32_t> samples_;    // channels_ x frameSize_, planar, full 24-bit values
    std::vector<std::int32_t> mixed_;      // channels_ x frameSize_, the predictor input
    std::vector<std::int32_t> residuals_;  // channels_ x frameSize_
    std::vector<std::uint16_t> lowBytes_;  // frameSize_ x channels_, interleaved
    std::vector<std::uint8_t> trial_;      // the alternative form outside fast mode
};

}  // namespace jorvale::alac
