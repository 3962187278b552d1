#include "Platform/Foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace jorvale::platform {
namespace {

TEST(Base64Test, EncodesAndDecodesTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::encode(std::string_view(plain)), encoded) << plain;
        EXPECT_EQ(Base64::decodeToString(encoded), std::string(plain)) << encoded;
    }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    std::string text = Base64::encode(bytes);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(Base64::decode(text), bytes);
}

TEST(Base64Test, RefusesMalformedText) {
    const char* malformed[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zm9v\n",    // whitespace
        " Zm9v",     // leading whitespace
        "Zm9v====",  // a quantum of padding only
        "Z===",      // padding in the second place
        "Zg==Zm9v",  // data after padding
        "Zm=v",      // padding inside a quantum
        "Zm9-",      // URL alphabet is not the standard one
        "Zm9_",
        "Zm\x80v",   // byte outside the alphabet
    };
    for (const char* text : malformed) EXPECT_FALSE(Base64::decode(text).has_value()) << text;
    EXPECT_FALSE(Base64::decode(std::string_view("Zm\0v", 4)).has_value());
}

TEST(Base64Test, IgnoresBitsBelowTheLastByte) {
    // "Zh==" carries the same byte as "Zg==" with a stray low bit, which the platform's decoder accepts.
    EXPECT_EQ(Base64::decodeToString("Zh=="), std::string("f"));
}

} // namespace
} // namespace jorvale::platform
