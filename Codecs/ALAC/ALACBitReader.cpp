/*
 * Fixes the reader's bounds, with null data counting as empty, and builds the 64-bit window byte
 * by byte where an 8-byte load would pass the end.
 */
#include "Codecs/ALAC/ALACBitReader.h"

namespace jorvale::alac {

ALACBitReader::ALACBitReader(const std::uint8_t* data, std::uint32_t byteSize)
    : data_(data), byteSize_(data == nullptr ? 0 : byteSize), bitSize_(std::uint64_t{byteSize_} * 8) {}

std::uint64_t ALACBitReader::tailWindow() const {
    const std::uint64_t byteIndex = position_ >> 3;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < 8; ++i) {
        value <<= 8;
        if (byteIndex + i < byteSize_) {
            value |= data_[byteIndex + i];
        }
    }
    return value;
}

}  // namespace jorvale::alac
