#include "Platform/Foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

using json = nlohmann::json;
using jorvale::testing::TemporaryFolder;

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
    EXPECT_EQ(value["when"], "2026-12-21T12:00:00Z");
    EXPECT_EQ(value["data"], json::binary({0, 1, 2}));
}

TEST(PropertyListTest, MalformedInputIsAnErrorNotACrash) {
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

TEST(PropertyListTest, RefusesValuesWithoutAPlistForm) {
    EXPECT_THROW(PropertyList::serialize(json(nullptr), PropertyListFormat::xml), PropertyListError);
    EXPECT_THROW(PropertyList::serialize(json{{"a", nullptr}}, PropertyListFormat::binary), PropertyListError);
    EXPECT_THROW(PropertyList::serialize(json(std::string("a\0b", 3)), PropertyListFormat::xml), PropertyListError);
}

} // namespace
} // namespace jorvale::platform
