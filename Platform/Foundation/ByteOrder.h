#pragma once
// Big-endian (network order) integers in byte buffers, for the wire formats.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace jorvale {

// Reads sizeof(T) bytes at offset; the caller has checked that they are inside data.
template <typename T>
    requires std::is_unsigned_v<T>
T readBigEndian(std::span<const std::uint8_t> data, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>((value << 8) | data[offset + i]);
    }
    return value;
}

template <typename T>
    requires std::is_unsigned_v<T>
void appendBigEndian(std::vector<std::uint8_t>& buffer, T value) {
    for (std::size_t i = sizeof(T); i-- > 0;) {
        buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace jorvale
