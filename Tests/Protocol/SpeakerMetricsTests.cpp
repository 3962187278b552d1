/*
 * Fixes the JSON form of the speaker metrics record: which keys are written and what the reader
 * accepts. A filled sample goes through toJSON(), the result is inspected or altered, and
 * fromJSON() either gives back a record or throws SpeakerMetricsCodingError. Optional fields
 * without a value are left out on writing, and may be absent or null on reading.
 */
#include "Shared/Protocol/SpeakerMetrics.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// What the speaker sender fills for a stream paced by receipts on the session connection.
SpeakerMetrics senderRecord(bool withReceivedFrames) {
    SpeakerMetrics m;
    m.epoch = "42";
    m.packets = 10;
    m.frames = 4'800;
    m.playedFrames = 2'400;
    if (withReceivedFrames) m.receivedFrames = 3'600;
    m.outstandingFrames = 1'200;
    m.maximumProgressAgeMS = 12.5;
    m.captureQueuedFrames = 480;
    m.captureEmptyReads = 2;
    m.captureWaitCapMicroseconds = 8'000;
    // Zeros assigned here still appear as keys: the totals of 22 and 23 below include these three
    // fields.
    m.captureDiscardedFrames = 0;
    m.captureExpiredFrames = 0;
    m.captureOverflowFrames = 0;
    m.timestamp = "2026-12-20T06:40:00Z";
    m.status = "sending";
    return m;
}

TEST(SpeakerMetricsTests, WritesRequiredKeysAndOnlyPresentOptionals) {
    for (bool receipts : {true, false}) {
        nlohmann::json json = senderRecord(receipts).toJSON();
        EXPECT_EQ(json.contains("receivedFrames"), receipts);
        for (const char* key : {"epoch", "packets", "frames", "playedFrames", "missing", "waiting", "rebuffers", "late",
                                "rendered", "correction", "maximumReceiveGapMS", "appState", "timestamp", "status",
                                "outstandingFrames", "maximumProgressAgeMS", "captureQueuedFrames"}) {
            EXPECT_TRUE(json.contains(key)) << key;
        }
        for (const char* key : {"readyToFirstPacketMS", "initialTargetFrames", "playoutTargetFrames", "maximumReadyGapMS",
                                "maximumProgressIntervalMS", "playoutCursor", "concealedFrames",
                                "skippedTimelineFrames", "bufferedFrames", "longestGapFrames"}) {
            EXPECT_FALSE(json.contains(key)) << key;
        }
        // The 17 keys named above and the five other capture fields make 22, and receivedFrames is
        // the 23rd. An exact count also catches a key that neither list names.
        EXPECT_EQ(json.size(), receipts ? 23u : 22u);
        EXPECT_TRUE(json["packets"].is_number_integer());
        EXPECT_TRUE(json["correction"].is_number());
        EXPECT_EQ(SpeakerMetrics::fromJSON(json), senderRecord(receipts));
    }
}

TEST(SpeakerMetricsTests, ReadingRules) {
    nlohmann::json base = senderRecord(true).toJSON();
    // Each row makes one change to a readable record. Counters must be integers and not negative,
    // appState may be negative, and correction takes an integer as well as a fraction. 2^32 is one
    // more than 32 bits can hold, and unknown keys are passed over.
    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        bool reads;
    } rows[] = {
        {"unchanged", [](nlohmann::json&) {}, true},
        {"no status", [](nlohmann::json& j) { j.erase("status"); }, false},
        {"packets as text", [](nlohmann::json& j) { j["packets"] = "10"; }, false},
        {"negative frames", [](nlohmann::json& j) { j["frames"] = -1; }, false},
        {"appState negative", [](nlohmann::json& j) { j["appState"] = -3; }, true},
        {"correction as integer", [](nlohmann::json& j) { j["correction"] = 2; }, true},
        {"bufferedFrames null", [](nlohmann::json& j) { j["bufferedFrames"] = nullptr; }, true},
        {"initialTargetFrames beyond 32 bits", [](nlohmann::json& j) { j["initialTargetFrames"] = 1ull << 32; }, false},
        {"extra key", [](nlohmann::json& j) { j["future"] = true; }, true},
        {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }, false},
    };
    for (const auto& row : rows) {
        // A new copy for each row keeps one change from leaking into the next.
        nlohmann::json json = base;
        row.change(json);
        if (row.reads) {
            EXPECT_NO_THROW(SpeakerMetrics::fromJSON(json)) << row.name;
        } else {
            EXPECT_THROW(SpeakerMetrics::fromJSON(json), SpeakerMetricsCodingError) << row.name;
        }
    }
    // The table shows that null doesn't throw; this shows that it reads as absent rather than as
    // 0.
    nlohmann::json withNull = base;
    withNull["bufferedFrames"] = nullptr;
    EXPECT_FALSE(SpeakerMetrics::fromJSON(withNull).bufferedFrames);
}

} // namespace
} // namespace jorvale
