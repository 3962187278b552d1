/*
 * Checks how a DiagnosticAudioFile turns into JSON and back. One fully filled record serves as the
 * base: it is encoded, its JSON is inspected or altered, and the result goes to decodeJSON, which
 * must return an equal record or nothing. The altered cases cover missing keys, wrong types and
 * values out of range, while an extra key must do no harm.
 */
#include "Shared/Diagnostics/DiagnosticAudioFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jorvale {
namespace {

// The values are picked to expose lossy conversions. The epoch is the largest 64-bit unsigned
// number, which neither a signed integer nor a double can hold exactly. The sizes agree with each
// other: 2,880,000 frames at 48,000 Hz are 60 seconds, and times 2 channels times 4 bytes they
// give 23,040,000 bytes.
DiagnosticAudioFile sample() {
    DiagnosticAudioFile file;
    file.name = "audio-send-6F1C2A34-0D3E-4B7A-9C11-2E5F4A6B7C8D.caf";
    file.stream = DiagnosticAudioStream{"conn/1", 18'446'744'073'709'551'615ull, DiagnosticDirection::send};
    file.recordingID = *UUID::parse("6f1c2a34-0d3e-4b7a-9c11-2e5f4a6b7c8d");
    file.createdAt = 978'307'200.0 + 10.5;
    file.finishedAt = 978'307'200.0 + 70.25;
    file.rate = 48'000;
    file.channels = 2;
    file.firstFrame = 96'000;
    file.frames = 2'880'000;
    file.missingFrames = 12;
    file.truncated = true;
    file.bytes = 23'040'000;
    return file;
}

TEST(DiagnosticAudioFileTest, EncodesDatesFrom2001UpperCaseIDAndLeavesOutAbsentBatches) {
    const auto json = nlohmann::json::parse(sample().encodedJSON());
    EXPECT_DOUBLE_EQ(json.at("createdAt").get<double>(), 10.5);
    EXPECT_DOUBLE_EQ(json.at("finishedAt").get<double>(), 70.25);
    EXPECT_EQ(json.at("recordingID"), "6F1C2A34-0D3E-4B7A-9C11-2E5F4A6B7C8D");
    EXPECT_EQ(json.at("stream").at("direction"), "send");
    EXPECT_EQ(json.at("stream").at("epoch").get<std::uint64_t>(), 18'446'744'073'709'551'615ull);
    EXPECT_FALSE(json.contains("writeBatches"));
}

TEST(DiagnosticAudioFileTest, RoundTripsWithAndWithoutWriteBatches) {
    auto file = sample();
    EXPECT_EQ(DiagnosticAudioFile::decodeJSON(file.encodedJSON()), file);
    // Zero batches must stay distinct from an absent count, so a plain truth test on the value
    // would not do in the encoder.
    file.writeBatches = 0;
    EXPECT_EQ(DiagnosticAudioFile::decodeJSON(file.encodedJSON()), file);
}

TEST(DiagnosticAudioFileTest, RefusesMissingKeysWrongTypesAndUnknownDirections) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
    };
    const std::vector<Case> cases = {
        {"no bytes", [](nlohmann::json& j) { j.erase("bytes"); }},
        {"no name", [](nlohmann::json& j) { j.erase("name"); }},
        {"no stream epoch", [](nlohmann::json& j) { j["stream"].erase("epoch"); }},
        {"direction both", [](nlohmann::json& j) { j["stream"]["direction"] = "both"; }},
        {"rate as text", [](nlohmann::json& j) { j["rate"] = "48000"; }},
        {"channels above 255", [](nlohmann::json& j) { j["channels"] = 256; }},
        {"negative frames", [](nlohmann::json& j) { j["frames"] = -1; }},
        {"truncated as number", [](nlohmann::json& j) { j["truncated"] = 1; }},
        {"bad recording id", [](nlohmann::json& j) { j["recordingID"] = "nope"; }},
        {"batches as text", [](nlohmann::json& j) { j["writeBatches"] = "3"; }},
    };
    for (const auto& c : cases) {
        // Parsed afresh for each case, so that one damaged key can't hide behind the damage of an
        // earlier case.
        auto json = nlohmann::json::parse(sample().encodedJSON());
        c.change(json);
        EXPECT_FALSE(DiagnosticAudioFile::decodeJSON(json.dump())) << c.what;
    }
    EXPECT_FALSE(DiagnosticAudioFile::decodeJSON("not json"));

    // A date beyond the range of a double is no date (and could never be encoded back).
    std::string text = sample().encodedJSON();
    const std::string created = "\"createdAt\":10.5";
    // Must hold before the edit below, because replace throws when its position is npos.
    ASSERT_NE(text.find(created), std::string::npos) << text;
    text.replace(text.find(created), created.size(), "\"createdAt\":1e400");
    EXPECT_FALSE(DiagnosticAudioFile::decodeJSON(text));
}

TEST(DiagnosticAudioFileTest, IgnoresUnknownKeys) {
    auto json = nlohmann::json::parse(sample().encodedJSON());
    json["future"] = {1, 2};
    EXPECT_EQ(DiagnosticAudioFile::decodeJSON(json.dump()), sample());
}

} // namespace
} // namespace jorvale
