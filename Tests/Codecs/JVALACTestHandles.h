#pragma once
// Owning handles for the jv_alac encoder and decoder, and the cookie of an encoder, for the codec tests.

#include "Codecs/AppleALAC/JVALAC.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace jorvale::codectest {

struct EncoderDeleter {
    void operator()(JVALACEncoder* e) const { jv_alac_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(JVALACDecoder* d) const { jv_alac_decoder_destroy(d); }
};
using EncoderPtr = std::unique_ptr<JVALACEncoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<JVALACDecoder, DecoderDeleter>;

inline std::vector<std::uint8_t> cookieOf(JVALACEncoder* encoder) {
    std::vector<std::uint8_t> cookie(JV_ALAC_COOKIE_SIZE);
    EXPECT_EQ(jv_alac_cookie(encoder, cookie.data(), JV_ALAC_COOKIE_SIZE), JV_ALAC_COOKIE_SIZE);
    return cookie;
}

} // namespace jorvale::codectest
