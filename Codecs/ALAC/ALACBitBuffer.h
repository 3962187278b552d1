#pragma once
// Bit writer of the ALAC library: most significant bit first into a caller's byte buffer.
//
// Bits reach memory in whole 32-bit words; the rest waits in the accumulator until
// BitBufferByteAlign, which stores everything up to the next byte boundary. A write that would pass
// the buffer's end is refused: the buffer is marked as overflowed and nothing beyond the end is
// touched, so one check after a run of writes tells whether the result is complete.

#include <cstdint>

namespace jorvale::alac {

struct BitBuffer {
    std::uint8_t* data = nullptr;
    std::uint32_t byteSize = 0;
    std::uint32_t bytesWritten = 0;  // also counts bytes refused at the end
    std::uint64_t accumulator = 0;   // the pendingBits (< 32) not yet stored, in its low bits
    std::uint32_t pendingBits = 0;
    bool overflowed = false;
};

// buffer: out, byteSize bytes; the buffer is written from its first byte.
void BitBufferInit(BitBuffer* bits, std::uint8_t* buffer, std::uint32_t byteSize);

// Stores the accumulator's oldest 32 bits; for BitBufferWrite.
void BitBufferStoreWord(BitBuffer* bits);

// Appends the low numBits (0 ... 32) bits of value.
inline void BitBufferWrite(BitBuffer* bits, std::uint32_t value, std::uint32_t numBits) {
    if (numBits == 0) {
        return;
    }
    if (numBits > 32) {
        bits->overflowed = true;
        return;
    }
    const std::uint64_t masked = value & (0xFFFFFFFFu >> (32 - numBits));
    bits->accumulator = (bits->accumulator << numBits) | masked;
    bits->pendingBits += numBits;
    if (bits->pendingBits >= 32) {
        BitBufferStoreWord(bits);
    }
}

// Appends the low byte of each of count 16-bit entries as 8 bits.
void BitBufferWriteLowBytes(BitBuffer* bits, const std::uint16_t* entries, std::uint32_t count);

// Pads with zero bits to the next byte boundary and stores everything written.
void BitBufferByteAlign(BitBuffer* bits);

// Bits appended since BitBufferInit, including any refused at the end of the buffer.
inline std::uint32_t BitBufferGetPosition(const BitBuffer* bits) { return bits->bytesWritten * 8 + bits->pendingBits; }

}  // namespace jorvale::alac
