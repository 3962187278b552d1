/*
 * Converts JSON values to property lists and back, in XML and in binary form. The round trip tests
 * run once per format on one sample that covers the supported kinds of value. The others look at
 * the written text, read handwritten XML, and feed in damaged or hostile input, which must end in
 * a PropertyListError. Several binary inputs are assembled byte by byte by binaryDictionary().
 */
#include "Platform/Foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using json = nlohmann::json;
using jorvale::testing::TemporaryFolder;

// The values are chosen to expose losses: 1 << 40 doesn't fit in 32 bits, the text holds
// characters that XML must escape, and the blob has a zero byte and bytes that aren't valid UTF-8.
// 0.25 and 3.5 are exact in binary, so comparing them with == is sound.
json sample() {
    return json{
        {"CFBundleIdentifier", "com.jorvale.mac"},
        {"JVExpectedDriverBuild", 42},
        {"negative", -7},
        {"large", std::int64_t(1) << 40},
        {"ratio", 0.25},
        {"enabled", true},
        {"disabled", false},
        {"text", "日志 & <xml> \"quotes\""},
        {"list", json::array({1, "two", json::object({{"three", 3.5}})})},
        {"empty", json::object()},
        {"blob", json::binary({0x00, 0xFF, 0x10, 0x80})},
    };
}

class PropertyListRoundTrip : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListRoundTrip, KeepsEveryValue) {
    auto bytes = PropertyList::serialize(sample(), GetParam());
    // parse() isn't told the format and has to recognise it from the bytes; readFile() below is in
    // the same position.
    json back = PropertyList::parse(std::span<const std::uint8_t>(bytes));
    EXPECT_EQ(back, sample()) << back.dump();
}

TEST_P(PropertyListRoundTrip, WritesAndReadsFiles) {
    TemporaryFolder folder;
    auto path = folder / "Info.plist";
    PropertyList::writeFile(path, sample(), GetParam());
    EXPECT_EQ(PropertyList::readFile(path), sample());
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyListRoundTrip,
                         ::testing::Values(PropertyListFormat::xml, PropertyListFormat::binary),
                         [](const auto& info) { return info.param == PropertyListFormat::xml ? "XML" : "Binary"; });

TEST(PropertyListTest, XmlOutputIsARealPropertyList) {
    // A braced list of pairs that start with a string becomes a JSON object, here with the single
    // key build.
    auto bytes = PropertyList::serialize(json{{"build", "7"}}, PropertyListFormat::xml);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(text.find("<key>build</key>"), std::string::npos);
    auto binary = PropertyList::serialize(json{{"build", "7"}}, PropertyListFormat::binary);
    EXPECT_EQ(std::string(binary.begin(), binary.begin() + 8), "bplist00");
}

TEST(PropertyListTest, ReadsHandWrittenXmlWithDates) {
    const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>build</key><string>12</string>
  <key>when</key><date>2026-12-21T12:00:00Z</date>
  <key>data</key><data>AAEC</data>
</dict></plist>)";
    json value = PropertyList::parse(std::string_view(text));
    EXPECT_EQ(value["build"], "12");
    // JSON has no date type, so a date is read as its text. The data element is Base64, and AAEC
    // decodes to the bytes 0, 1 and 2.
    EXPECT_EQ(value["when"], "2026-12-21T12:00:00Z");
    EXPECT_EQ(value["data"], json::binary({0, 1, 2}));
}

TEST(PropertyListTest, MalformedInputIsAnErrorNotACrash) {
    // The inputs range from no data at all through XML that breaks off to binary lists with a
    // valid header and a useless rest.
    const std::string inputs[] = {
        "",
        "not a plist",
        "<plist version=\"1.0\"><dict><key>a</key>",
        "bplist00\xff\xff\xff",
        std::string("bplist00") + std::string(40, '\0'),
    };
    for (const auto& input : inputs) {
        EXPECT_THROW(PropertyList::parse(std::string_view(input)), PropertyListError) << input;
    }
}

// A binary plist of one dictionary entry: the given key object, then the integer 5.
std::string binaryDictionary(const std::string& keyObject) {
    std::string plist = "bplist00";
    plist += std::string("\xD1\x01\x02", 3);
    plist += keyObject;
    plist += std::string("\x10\x05", 2);
    // The offset table starts where the objects end. With a two-byte key that is 8 + 3 + 2 + 2 =
    // 15, and the offsets are stored in single bytes, so the key must stay short.
    const auto table = static_cast<char>(plist.size());
    // One offset per object: the dictionary at 8, right after the header, the key at 11, and the
    // integer after the key, which is 13 for a two-byte key.
    plist += std::string{'\x08', '\x0B', static_cast<char>(11 + keyObject.size())};
    plist += std::string(6, '\0') + "\x01\x01";
    // These bytes and the eight above form the 32-byte trailer that ends a binary plist; its last
    // number is the position of the offset table.
    plist += std::string(7, '\0') + "\x03" + std::string(8, '\0') + std::string(7, '\0') + table;
    return plist;
}

// Keys and strings holding NUL come from outside files: libplist aborts the process on reading some
// of them and cuts others short, so all must be plain errors, as must a key that is no text.
TEST(PropertyListTest, KeysAndTextThatAreNotPlainTextAreAnError) {
    // This valid dictionary shows that the builder itself is right, so the failures below come
    // from the changed key or value. The literal is split because "a" is a hex digit and would be
    // taken into the escape before it.
    EXPECT_EQ(PropertyList::parse(std::string_view(binaryDictionary("\x51" "a"))), (json{{"a", 5}}));
    std::string binaryValueWithNUL = binaryDictionary("\x51" "a");
    // The value starts at 8 + 3 + 2 = 13. Its replacement has the same two bytes of length, so the
    // offsets remain valid.
    binaryValueWithNUL.replace(13, 2, std::string("\x51\0", 2)); // the value: a one-character string "\0"
    // Strings with a NUL inside are built with an explicit length, since the literal would
    // otherwise be cut at the first NUL. 74 is the full length of the XML text.
    const std::string bad[] = {
        binaryDictionary(std::string("\x10\x07", 2)),    // an integer key
        binaryDictionary(std::string("\x52" "a\0", 3)),   // a key holding NUL
        binaryDictionary(std::string("\x61\0\0", 3)),    // a UTF-16 key holding NUL
        binaryValueWithNUL,
        std::string("<plist version=\"1.0\"><dict><key>a</key><string>x\0y</string></dict></plist>", 74),
    };
    for (const auto& input : bad) {
        EXPECT_THROW(PropertyList::parse(std::string_view(input)), PropertyListError);
    }
}

TEST(PropertyListTest, RefusesValuesWithoutAPlistForm) {
    EXPECT_THROW(PropertyList::serialize(json(nullptr), PropertyListFormat::xml), PropertyListError);
    // A null is refused inside a container too, and in either format, rather than being dropped.
    EXPECT_THROW(PropertyList::serialize(json{{"a", nullptr}}, PropertyListFormat::binary), PropertyListError);
    // Text holding NUL is refused on writing, matching what parse() refuses on reading.
    EXPECT_THROW(PropertyList::serialize(json(std::string("a\0b", 3)), PropertyListFormat::xml), PropertyListError);
}

} // namespace
} // namespace jorvale::platform
