// Input: byte 0 picks a supported configuration, bytes 1-2 the frame count asked for (big-endian,
// taken modulo block + 2 so 0 and block + 1 occur), byte 3 flags (bit 0: the next 24 bytes are the
// cookie instead of our encoder's; bit 1: a capacity one sample short); the rest is the packet.
// Every buffer is a heap block of exactly the size the call is told, so AddressSanitizer reports any
// read or write beyond it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Codecs/AppleALAC/JVALAC.h"

namespace {

struct Configuration {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t block;
};

constexpr Configuration kConfigurations[] = {
    {48000, 1, 120},  {48000, 2, 120},  {48000, 1, 480},  {48000, 2, 480},  {48000, 1, 960},
    {48000, 2, 960},  {48000, 1, 1440}, {48000, 2, 1440}, {44100, 1, 120},  {44100, 2, 120},
    {44100, 1, 441},  {44100, 2, 441},  {44100, 1, 882},  {44100, 2, 882},  {44100, 1, 1323},
    {44100, 2, 1323}, {48000, 2, 448},  {48000, 2, 512},  {48000, 2, 1280},
};
constexpr std::size_t kCount = sizeof kConfigurations / sizeof kConfigurations[0];

struct DecoderDeleter {
    void operator()(JVALACDecoder* d) const { jv_alac_decoder_destroy(d); }
};
using DecoderPtr = std::unique_ptr<JVALACDecoder, DecoderDeleter>;

// One decoder per configuration, made from our own encoder's cookie, reused across inputs.
JVALACDecoder* standardDecoder(std::size_t index) {
    static DecoderPtr decoders[kCount];
    if (!decoders[index]) {
        const Configuration& c = kConfigurations[index];
        JVALACEncoder* encoder = jv_alac_encoder_create_for_block(c.rate, c.channels, c.block);
        std::uint8_t cookie[JV_ALAC_COOKIE_SIZE];
        if (encoder == nullptr || jv_alac_cookie(encoder, cookie, sizeof cookie) != JV_ALAC_COOKIE_SIZE) {
            std::abort();
        }
        jv_alac_encoder_destroy(encoder);
        decoders[index].reset(jv_alac_decoder_create_for_block(cookie, sizeof cookie, c.rate, c.channels, c.block));
        if (!decoders[index]) {
            std::abort();
        }
    }
    return decoders[index].get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::size_t index = data[0] % kCount;
    const Configuration& c = kConfigurations[index];
    const std::uint32_t frames = ((std::uint32_t{data[1]} << 8) | data[2]) % (c.block + 2);
    const std::uint8_t flags = data[3];
    data += 4;
    size -= 4;

    DecoderPtr own;
    JVALACDecoder* decoder = nullptr;
    if ((flags & 1) != 0) {
        if (size < JV_ALAC_COOKIE_SIZE) {
            return 0;
        }
        auto cookie = std::make_unique<std::uint8_t[]>(JV_ALAC_COOKIE_SIZE);
        std::memcpy(cookie.get(), data, JV_ALAC_COOKIE_SIZE);
        own.reset(jv_alac_decoder_create_for_block(cookie.get(), JV_ALAC_COOKIE_SIZE, c.rate, c.channels, c.block));
        data += JV_ALAC_COOKIE_SIZE;
        size -= JV_ALAC_COOKIE_SIZE;
        if (!own) {
            return 0;
        }
        decoder = own.get();
    } else {
        decoder = standardDecoder(index);
    }
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    const auto length = static_cast<std::uint32_t>(size);
    auto packet = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    std::memcpy(packet.get(), data, size);

    std::uint32_t capacity = frames * c.channels;
    if ((flags & 2) != 0 && capacity > 0) {
        capacity -= 1;
    }
    auto samples = std::make_unique<float[]>(capacity == 0 ? 1 : capacity);
    const int32_t result = jv_alac_decode_float(decoder, size == 0 ? nullptr : packet.get(), length, frames,
                                                capacity == 0 ? nullptr : samples.get(), capacity);
    if (result != JV_ALAC_ERROR_REFUSED && result != static_cast<int32_t>(c.block)) {
        std::abort();
    }
    if (result > 0) {
        for (std::uint32_t i = 0; i < frames * c.channels; ++i) {
            // Decoded samples are 24-bit values scaled by 2^-23.
            if (!(samples[i] >= -1.0f && samples[i] < 1.0f)) {
                std::abort();
            }
        }
    }

    const std::uint32_t pcmBytes = c.block * c.channels * 3;
    auto pcm = std::make_unique<std::uint8_t[]>(pcmBytes);
    const int32_t packed = jv_alac_decode(decoder, size == 0 ? nullptr : packet.get(), length, pcm.get(), pcmBytes);
    if (packed != JV_ALAC_ERROR_REFUSED && packed != static_cast<int32_t>(c.block)) {
        std::abort();
    }
    return 0;
}
