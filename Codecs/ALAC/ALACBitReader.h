#pragma once
// Bounded bit reader of the ALAC library: most significant bit first over bytes it does not own.
//
// Peeking past the end sees zero bits; consuming past the end marks the reader as overrun. A decoder
// checks overrun() once per element instead of after every read, and never touches memory beyond
// the byte count it was given.

#include <bit>
#include <cstdint>
#include <cstring>

namespace jorvale::alac {

class ALACBitReader {
public:
    ALACBitReader(const std::uint8_t* data, std::uint32_t byteSize);

    // The next numBits (0 ... 32) bits without consuming them.
    std::uint32_t peek(std::uint32_t numBits) const {
        if (numBits == 0) {
            return 0;
        }
        // At most 7 bits of the window lie before the position, so 57 or more remain for a 32-bit read.
        return static_cast<std::uint32_t>((window() << (position_ & 7)) >> (64 - numBits));
    }
    // Consumes and returns numBits (0 ... 32) bits.
    std::uint32_t read(std::uint32_t numBits) {
        const std::uint32_t value = peek(numBits);
        skip(numBits);
        return value;
    }
    void skip(std::uint64_t numBits) {
        position_ += numBits;
        if (position_ > bitSize_) {
            overrun_ = true;
        }
    }
    void byteAlign() { skip((8 - (position_ & 7)) & 7); }

    bool overrun() const { return overrun_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t bitSize() const { return bitSize_; }

private:
    // 64 bits starting at the byte that holds the current position, zero past the end.
    std::uint64_t window() const {
        const std::uint64_t byteIndex = position_ >> 3;
        if (byteIndex + 8 <= byteSize_) {
            std::uint64_t value;
            std::memcpy(&value, data_ + byteIndex, 8);
            if constexpr (std::endian::native == std::endian::little) {
                value = __builtin_bswap64(value);
            }
            return value;
        }
        return tailWindow();
    }
    std::uint64_t tailWindow() const;

    const std::uint8_t* data_;
    std::uint32_t byteSize_;
    std::uint64_t bitSize_;
    std::uint64_t position_ = 0;
    bool overrun_ = false;
};

}  // namespace jorvale::alac
