/*
 * Checks the audio codec configuration in two separate stages: isValid() judges whether codec,
 * rate, channels, bit depth, packet length and cookie size belong together, while toJSON() and
 * fromJSON() only carry the values. Decoding throws DecodingError for missing keys, wrong types
 * and values that do not fit their field, yet it accepts a cookie length that isValid() refuses. A
 * caller that decodes a configuration therefore still has to ask isValid(). The tests start from
 * configuration() and change one thing at a time.
 */
#include "Shared/Protocol/AudioCodecConfiguration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jorvale {
namespace {

// The 24 cookie bytes run from 0xF0 to 0xFF and wrap to 0x00 … 0x07. Their Base64 form contains
// both '+' and '/', so it tells the standard alphabet from the URL variant.
AudioCodecConfiguration configuration(std::string codec, std::uint32_t rate, std::uint8_t channels,
                                      std::uint16_t packetFrames) {
    AudioCodecConfiguration c;
    c.codec = std::move(codec);
    c.rate = rate;
    c.channels = channels;
    c.bitDepth = 24;
    c.packetFrames = packetFrames;
    for (std::uint8_t i = 0; i < 24; ++i) c.cookie.push_back(static_cast<std::uint8_t>(0xF0 + i));
    return c;
}

TEST(AudioCodecConfigurationTests, Validity) {
    struct Row {
        const char* name;
        AudioCodecConfiguration value;
        bool valid;
    };
    // Both helpers take the configuration by value and return a changed copy, so such a row
    // differs from a valid one in a single field.
    auto withBitDepth = [](AudioCodecConfiguration c, std::uint8_t depth) { c.bitDepth = depth; return c; };
    auto withCookie = [](AudioCodecConfiguration c, std::size_t size) { c.cookie.resize(size); return c; };
    // For the timed codecs the packet length follows the rate: 20 ms at 44,100 Hz is 882 frames
    // and 30 ms is 1,323, while 960 is 20 ms only at 48,000 Hz.
    const Row rows[] = {
        {"10 ms mono 48k", configuration("alac-s24-t10", 48'000, 1, 480), true},
        {"20 ms at 44.1k needs 882", configuration("alac-s24-t20", 44'100, 2, 882), true},
        {"20 ms at 44.1k with 960", configuration("alac-s24-t20", 44'100, 2, 960), false},
        {"legacy 44.1k", configuration("alac-s24-v1", 44'100, 1, 120), true},
        {"30 ms 44.1k", configuration("alac-s24-t30", 44'100, 1, 1'323), true},
        {"spk1280 stereo 48k", configuration("alac-s24-spk1280", 48'000, 2, 1'280), true},
        {"spk512 at 44.1k", configuration("alac-s24-spk512", 44'100, 2, 512), false},
        {"spk512 mono", configuration("alac-s24-spk512", 48'000, 1, 512), false},
        {"spk448 stereo 48k", configuration("alac-s24-spk448", 48'000, 2, 448), true},
        {"unknown codec", configuration("alac-s24-t40", 48'000, 1, 480), false},
        {"rate 32k", configuration("alac-s24-t10", 32'000, 1, 320), false},
        {"3 channels", configuration("alac-s24-t10", 48'000, 3, 480), false},
        {"0 channels", configuration("alac-s24-t10", 48'000, 0, 480), false},
        {"16 bit", withBitDepth(configuration("alac-s24-t10", 48'000, 1, 480), 16), false},
        {"23-byte cookie", withCookie(configuration("alac-s24-t10", 48'000, 1, 480), 23), false},
        {"25-byte cookie", withCookie(configuration("alac-s24-t10", 48'000, 1, 480), 25), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.value.isValid(), row.valid) << row.name;
    }
}

TEST(AudioCodecConfigurationTests, EncodesExactlyTheSixKeysWithABase64Cookie) {
    const auto c = configuration("alac-s24-t10", 48'000, 1, 480);
    const nlohmann::json json = c.toJSON();
    // nlohmann::json keeps object keys sorted by default, so the text is stable and an extra or
    // renamed key shows up as a difference.
    EXPECT_EQ(json.dump(),
              R"({"bitDepth":24,"channels":1,"codec":"alac-s24-t10","cookie":"8PHy8/T19vf4+fr7/P3+/wABAgMEBQYH",)"
              R"("packetFrames":480,"rate":48000})");
    EXPECT_EQ(AudioCodecConfiguration::fromJSON(json), c);
    // Goes through the library's conversion hooks instead of the named functions; both ways must
    // give the same result.
    nlohmann::json viaAdl = c;
    EXPECT_EQ(viaAdl.get<AudioCodecConfiguration>(), c);
}

TEST(AudioCodecConfigurationTests, CookieOfOtherLengthsRoundTrips) {
    // The sizes cover each Base64 remainder: 1 byte needs two padding characters, 2 and 23 bytes
    // need one, 3 bytes need none, and 0 gives an empty string.
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 23u}) {
        auto c = configuration("alac-s24-t10", 48'000, 1, 480);
        c.cookie.resize(size);
        EXPECT_EQ(AudioCodecConfiguration::fromJSON(c.toJSON()), c) << size;
    }
}

TEST(AudioCodecConfigurationTests, DecodingRefusesMissingKeysWrongTypesAndRanges) {
    const nlohmann::json good = configuration("alac-s24-t10", 48'000, 1, 480).toJSON();
    for (const char* key : {"codec", "rate", "channels", "bitDepth", "packetFrames", "cookie"}) {
        nlohmann::json json = good;
        json.erase(key);
        EXPECT_THROW(AudioCodecConfiguration::fromJSON(json), AudioCodecConfiguration::DecodingError) << key;
    }
    struct Row {
        const char* key;
        nlohmann::json value;
    };
    // The numeric limits come from the field widths: 4294967296 is 2^32, 256 is 2^8 and 65536 is
    // 2^16, each one past the largest value. They must throw rather than be cut down to 0.
    const Row rows[] = {
        {"codec", 5},
        {"rate", "48000"},
        {"rate", -1},
        {"rate", 4294967296ull},
        {"rate", 48000.5},
        {"channels", 256},
        {"bitDepth", nullptr},
        {"packetFrames", 65536},
        {"cookie", 12},
        {"cookie", "8PHy8/T19vf4+fr7/P3+/wABAgMEBQY"},     // not a multiple of four
        {"cookie", "8PHy8/T19vf4+fr7/P3+/wABAgMEBQ=H"},    // padding in the middle
        {"cookie", "8PHy8/T19vf4+fr7/P3+/wABAgME BQYH"},   // whitespace
        {"cookie", "8PHy8/T19vf4+fr7/P3+/wABAgMEBQY*"},    // outside the alphabet
    };
    for (const Row& row : rows) {
        nlohmann::json json = good;
        json[row.key] = row.value;
        EXPECT_THROW(AudioCodecConfiguration::fromJSON(json), AudioCodecConfiguration::DecodingError)
            << row.key << " = " << row.value.dump();
    }
    EXPECT_THROW(AudioCodecConfiguration::fromJSON(nlohmann::json::array()), AudioCodecConfiguration::DecodingError);
    nlohmann::json whole = good;
    // A number stored as floating point is accepted when its value is whole; 48000.5 above is not.
    whole["rate"] = 48000.0;
    EXPECT_EQ(AudioCodecConfiguration::fromJSON(whole).rate, 48'000u);
}

TEST(AudioCodecConfigurationTests, EqualityComparesTheCookieByteForByte) {
    const auto a = configuration("alac-s24-t10", 48'000, 1, 480);
    auto b = a;
    EXPECT_EQ(a, b);
    // Changes the lowest bit of the last byte, 0x07 to 0x06, which a comparison that stops early
    // would miss.
    b.cookie[23] ^= 1;
    EXPECT_NE(a, b);
}

} // namespace
} // namespace jorvale
