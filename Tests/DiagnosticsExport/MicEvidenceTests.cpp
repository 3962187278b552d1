/*
 * Checks that microphone evidence is built only when there is somewhere to write it, and that each
 * snapshot adds a line to a log and replaces the latest-state file.
 */
#include "Apps/macOS/Diagnostics/MicEvidence.h"

#include "Platform/Foundation/FileIO.h"
#include "Tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(MicEvidenceTest, WithoutAFileNothingIsBuiltOrWritten) {
    MicEvidence evidence;
    // The flag shows that the builder callback isn't even called without a file, so callers pay
    // nothing for building unused JSON.
    bool evaluated = false;
    evidence.snapshot([&] {
        evaluated = true;
        return nlohmann::json::object();
    });
    EXPECT_FALSE(evaluated);
    EXPECT_NE(MicEvidence().runID(), evidence.runID());
}

TEST(MicEvidenceTest, WithAFileAndFolderAppendsSortedLinesAndRewritesLatest) {
    testing::TemporaryFolder temporary;
    MicEvidence evidence(temporary / "mic.ndjson", temporary.path());
    for (int i = 0; i < 2; ++i) {
        evidence.snapshot([i] { return nlohmann::json{{"status", "playing"}, {"packets", i}, {"epoch", "3"}}; });
    }
    const std::string lines = platform::FileIO::read(temporary / "mic.ndjson");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    auto first = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
    EXPECT_EQ(first["runID"], evidence.runID());
    EXPECT_TRUE(first.contains("timestamp"));
    EXPECT_LT(lines.find("\"epoch\""), lines.find("\"packets\"")); // keys sorted
    auto latest = nlohmann::json::parse(platform::FileIO::read(temporary / "latest.json"));
    // The second snapshot carried packets 1, so the file holds the last state, not the first.
    EXPECT_EQ(latest["packets"], 1);
}

} // namespace
} // namespace jorvale
