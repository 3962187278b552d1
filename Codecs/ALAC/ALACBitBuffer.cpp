/*
 * Moves bits from the 64-bit accumulator into the caller's buffer, oldest first. BitBufferWrite
 * hands over a 32-bit word as soon as one is pending, and BitBufferByteAlign drains the rest byte
 * by byte, so a stream is complete only after that call.
 */
#include "Codecs/ALAC/ALACBitBuffer.h"

namespace jorvale::alac {

namespace {

inline void storeByte(BitBuffer* bits, std::uint8_t byte) {
    if (bits->bytesWritten < bits->byteSize) {
        bits->data[bits->bytesWritten] = byte;
    } else {
        bits->overflowed = true;
    }
    ++bits->bytesWritten;
}

}  // namespace

void BitBufferInit(BitBuffer* bits, std::uint8_t* buffer, std::uint32_t byteSize) {
    bits->data = buffer;
    // With size 0 a null buffer refuses every byte instead of being written through.
    bits->byteSize = buffer == nullptr ? 0 : byteSize;
    bits->bytesWritten = 0;
    bits->accumulator = 0;
    bits->pendingBits = 0;
    bits->overflowed = false;
}

void BitBufferStoreWord(BitBuffer* bits) {
    bits->pendingBits -= 32;
    const auto word = static_cast<std::uint32_t>(bits->accumulator >> bits->pendingBits);
    // The first test keeps the unsigned subtraction from wrapping once refused bytes have pushed
    // the count past the size.
    if (bits->bytesWritten <= bits->byteSize && bits->byteSize - bits->bytesWritten >= 4) {
        std::uint8_t* p = bits->data + bits->bytesWritten;
        p[0] = static_cast<std::uint8_t>(word >> 24);
        p[1] = static_cast<std::uint8_t>(word >> 16);
        p[2] = static_cast<std::uint8_t>(word >> 8);
        p[3] = static_cast<std::uint8_t>(word);
        bits->bytesWritten += 4;
    } else {
        for (int shift = 24; shift >= 0; shift -= 8) {
            storeByte(bits, static_cast<std::uint8_t>(word >> shift));
        }
    }
    // Keeps just the bits not stored: 20 pending plus 24 new make 44, the word is the upper 32 and
    // 12 stay.
    bits->accumulator &= (std::uint64_t{1} << bits->pendingBits) - 1;
}

void BitBufferWriteLowBytes(BitBuffer* bits, const std::uint16_t* entries, std::uint32_t count) {
    if (entries == nullptr) {
        if (count != 0) {
            bits->overflowed = true;
        }
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        BitBufferWrite(bits, entries[i] & 0xFFu, 8);
    }
}

void BitBufferByteAlign(BitBuffer* bits) {
    if ((bits->pendingBits & 7) != 0) {
        BitBufferWrite(bits, 0, 8 - (bits->pendingBits & 7));
    }
    while (bits->pendingBits >= 8) {
        bits->pendingBits -= 8;
        storeByte(bits, static_cast<std::uint8_t>(bits->accumulator >> bits->pendingBits));
    }
    bits->accumulator = 0;
}

}  // namespace jorvale::alac
