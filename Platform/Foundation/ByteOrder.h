#pragma once
// Big-endian (network order) integers in byte buffers, for the wire formats.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Reads sizeof(T) bytes `offset` bytes after the first byte of data, most significant first when `bigEndian`,
// else in host order; nothing when the offset is negative or the bytes run past the end.
template <typename T>
    requires std::is_unsigned_v<T>
std::optional<T> integerAt(std::span<const std::uint8_t> data, std::ptrdiff_t offset, bool bigEndian) {
    if (offset < 0 || static_cast<std::size_t>(offset) > data.size() ||
        data.size() - static_cast<std::size_t>(offset) < sizeof(T)) {
        return std::nullopt;
    }
    const std::size_t at = static_cast<std::size_t>(offset);
    if (bigEndian) return readBigEndian<T>(data, at);
    T value = 0;
    std::memcpy(&value, data.data() + at, sizeof(T));
    return value;
}

} // namespace jorvale
