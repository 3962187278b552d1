#pragma once
// Cheap replacement of a 1280-frame stereo escape frame by a compressed mid/side frame.
//
// The low byte of every sample goes verbatim into the frame's shift area; the upper 16 bits become
// mid = (l + r) >> 1 and side = l - r, each sent verbatim or as first differences (whichever the
// sums of absolute values favour), coded by the adaptive Golomb-Rice coder. There is no coefficient
// search, so a frame costs one pass over the block. The replacement never fails: whenever it would
// not be clearly shorter, or anything goes wrong, the escape frame stays.
//
// Owned by one encoder handle; not safe for concurrent use. Allocated once; replacing allocates
// nothing.

#include <cstdint>

namespace jorvale::alac {

class StereoResidualALAC {
public:
    static constexpr std::uint32_t kFrames = 1280;
    static constexpr std::uint32_t kEscapeBytes = kFrames * 2 * 3 + 4;  // 7684
    static constexpr std::uint32_t kBitBufferBytes = 20544;

    // Returns the new length of the frame in packet, or length when the escape frame stays.
    std::uint32_t replaceEscapePacket(std::uint8_t* packet, std::uint32_t length);

    struct Channel {
        std::int32_t values[kFrames];
        std::uint64_t absoluteSum;
        std::uint64_t differenceSum;
        bool fits;
    };

    // Sums and fit flags of the last replacement, for tests of the cost decision.
    const Channel& mid() const { return mid_; }
    const Channel& side() const { return side_; }

    void reset();

private:
    std::uint8_t bits_[kBitBufferBytes] = {};
    Channel mid_{};
    Channel side_{};
    std::uint16_t lowBytes_[kFrames * 2] = {};
};

}  // namespace jorvale::alac
