/*
 * Pins the exact bytes that CanonicalJSON::write gives for a value. A table pairs named inputs
 * with their expected text, and one parameterized test compares them. The tests after it cover
 * what single strings can't show: doubles that read back exactly, values refused with
 * CanonicalJSONError, and output that parses to an equal value.
 */
#include "Platform/Foundation/CanonicalJSON.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using nlohmann::json;

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
struct WriteCase {
    const char* name;
    json value;
    std::string expected;
};

class CanonicalJSONWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(CanonicalJSONWrite, WritesTheOneByteForm) {
    EXPECT_EQ(CanonicalJSON::write(GetParam().value), GetParam().expected);
}

// Keys sort by unsigned byte: Z (0x5A), z (0x7A), then 0xC3, which would come first if bytes were
// compared as signed. Broken UTF-8 gives one U+FFFD for each rejected byte, so C0 AF ED A0 80
// becomes five of them. Doubles drop a needless point and stay positional from 0.0001 to below
// 1e16; outside that range they take an exponent. Some literals are split in two because a hex
// escape would otherwise swallow the letter b after it.
INSTANTIATE_TEST_SUITE_P(
    Values, CanonicalJSONWrite,
    testing::Values(
        WriteCase{"KeysSortedAtEveryLevel", json::parse(R"({"b":1,"a":{"z":true,"y":null},"A":[]})"),
                  R"({"A":[],"a":{"y":null,"z":true},"b":1})"},
        WriteCase{"KeysSortedByUnsignedBytes", json{{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}},
                  "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
        WriteCase{"NoWhitespace", json::parse("[ 1 , [ ] , { } ]"), "[1,[],{}]"},
        WriteCase{"SolidusEscaped", json("a/b"), R"("a\/b")"},
        WriteCase{"QuoteAndReverseSolidus", json("\"\\"), R"("\"\\")"},
        WriteCase{"TwoCharacterEscapes", json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
        WriteCase{"OtherControlsAsUnicodeEscapes", json(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")"},
        WriteCase{"DeleteIsNotEscaped", json("\x7f"), "\"\x7f\""},
        WriteCase{"ChineseAsUTF8", json("麦克风"), "\"麦克风\""},
        WriteCase{"FourByteUTF8", json("\xF0\x9F\x8E\xA7"), "\"\xF0\x9F\x8E\xA7\""},
        WriteCase{"InvalidUTF8Replaced", json(std::string("a\xFF" "b\xC3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        WriteCase{"OverlongAndSurrogateReplaced", json(std::string("\xC0\xAF\xED\xA0\x80")),
                  "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        WriteCase{"LargestUnsigned", json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        WriteCase{"SmallestSigned", json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        WriteCase{"IntegralDoubleWithoutPoint", json(1767000000.0), "1767000000"},
        WriteCase{"ShortestRoundTripDouble", json(0.1), "0.1"},
        WriteCase{"WallTimeWithFraction", json(1767000000.123456), "1767000000.123456"},
        WriteCase{"NegativeDouble", json(-2.5), "-2.5"},
        WriteCase{"LargestPositionalDouble", json(9007199254740993.0 * 1.1), "9907919180215092"},
        WriteCase{"HugeDoubleInExponentForm", json(1e16), "1e+16"},
        WriteCase{"TinyDoubleInExponentForm", json(0.00001), "1e-05"},
        WriteCase{"SmallestPositionalDouble", json(0.0001), "0.0001"},
        WriteCase{"Zero", json(0.0), "0"},
        WriteCase{"NegativeZeroAsZero", json(-0.0), "0"},
        WriteCase{"Booleans", json::array({true, false}), "[true,false]"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Includes the smallest subnormal and the largest finite double, where a fixed number of digits
// would lose the value. The comparison is exact on purpose.
TEST(CanonicalJSON, DoublesReadBackExactly) {
    for (double value : {0.1, 1.0 / 3.0, 1767000000.000001, 5e-324, 1.7976931348623157e308, 123456789.98765433}) {
        const std::string text = CanonicalJSON::write(json(value));
        EXPECT_EQ(json::parse(text).get<double>(), value) << text;
    }
}

// JSON has no notation for these values. Each sits inside an array, so the refusal must also reach
// nested elements.
TEST(CanonicalJSON, RefusesNonFiniteNumbers) {
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(CanonicalJSON::write(json::array({value})), CanonicalJSONError);
    }
}

TEST(CanonicalJSON, RefusesBinaryValues) {
    EXPECT_THROW(CanonicalJSON::write(json::binary({1, 2, 3})), CanonicalJSONError);
}

// The loop wraps an empty array 100 times, making 101 pairs of brackets, hence 202 bytes. The
// depth limit must therefore allow 101 levels and refuse 100,000.
TEST(CanonicalJSON, RefusesValuesNestedTooDeeplyInsteadOfOverflowingTheStack) {
    json shallow = json::array();
    for (int i = 0; i < 100; ++i) shallow = json::array({std::move(shallow)});
    EXPECT_EQ(CanonicalJSON::write(shallow).size(), 202u);
    const std::string deepText = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_THROW(CanonicalJSON::write(json::parse(deepText)), CanonicalJSONError);
}

// The input has k before e while the output sorts them; equality holds because json objects
// compare without regard to the order in the text.
TEST(CanonicalJSON, OutputParsesBackToTheSameValue) {
    const json value = json::parse(R"({"k":["a/b","\u0001",{"n":-1,"u":18446744073709551615}],"e":{}})");
    EXPECT_EQ(json::parse(CanonicalJSON::write(value)), value);
}

} // namespace
} // namespace jorvale
