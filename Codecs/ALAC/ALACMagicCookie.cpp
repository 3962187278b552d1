/*
 * Turns the decoder configuration into 24 big-endian bytes and back. The encoding and parsing
 * methods use the same offsets, so a layout change has to be made in both or a cookie no longer
 * survives the round trip.
 */
#include "Codecs/ALAC/ALACMagicCookie.h"

namespace jorvale::alac {

namespace {

void put32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get32(const std::uint8_t* in) {
    // Widening before the shift keeps the arithmetic unsigned: a first byte of 0x80 gives
    // 0x80000000, not a negative int.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

std::array<std::uint8_t, ALACMagicCookie::kSize> ALACMagicCookie::encoded() const {
    std::array<std::uint8_t, kSize> out{};
    put32(&out[0], frameLength);
    out[4] = compatibleVersion;
    out[5] = bitDepth;
    out[6] = pb;
    out[7] = mb;
    out[8] = kb;
    out[9] = numChannels;
    out[10] = static_cast<std::uint8_t>(maxRun >> 8);
    out[11] = static_cast<std::uint8_t>(maxRun);
    put32(&out[12], maxFrameBytes);
    put32(&out[16], avgBitRate);
    put32(&out[20], sampleRate);
    return out;
}

// Bytes past the first 24 are ignored. Values are taken as they stand, so the caller has to
// compare them with what it supports.
std::optional<ALACMagicCookie> ALACMagicCookie::parse(const std::uint8_t* bytes, std::uint32_t size) {
    if (bytes == nullptr || size < kSize) {
        return std::nullopt;
    }
    ALACMagicCookie cookie;
    cookie.frameLength = get32(&bytes[0]);
    cookie.compatibleVersion = bytes[4];
    cookie.bitDepth = bytes[5];
    cookie.pb = bytes[6];
    cookie.mb = bytes[7];
    cookie.kb = bytes[8];
    cookie.numChannels = bytes[9];
    // High byte first: bytes 0x01 0x02 give 258.
    cookie.maxRun = static_cast<std::uint16_t>((bytes[10] << 8) | bytes[11]);
    cookie.maxFrameBytes = get32(&bytes[12]);
    cookie.avgBitRate = get32(&bytes[16]);
    cookie.sampleRate = get32(&bytes[20]);
    return cookie;
}

}  // namespace jorvale::alac
