#pragma once
// The statistics record of one running speaker stream, with its JSON form: the field names are the keys, in
// declaration order; required fields are always written, optional ones only when present (never null).
// Reading needs every required key with a value of the right type; an optional key may be missing or null;
// unknown keys are ignored.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace jorvale {

struct SpeakerMetrics {
    std::string epoch;
    std::uint64_t packets = 0;
    std::uint64_t frames = 0;
    std::uint64_t playedFrames = 0;
    std::optional<std::uint64_t> receivedFrames;
    std::optional<std::uint64_t> outstandingFrames;
    std::uint64_t missing = 0;
    std::uint64_t waiting = 0;
    std::uint64_t rebuffers = 0;
    std::uint64_t late = 0;
    std::uint64_t rendered = 0;
    double correction = 0;
    double maximumReceiveGapMS = 0;
    std::optional<double> readyToFirstPacketMS;
    std::optional<std::uint32_t> initialTargetFrames;
    std::optional<std::uint32_t> playoutTargetFrames;
    std::optional<double> maximumReadyGapMS;
    std::optional<double> maximumProgressIntervalMS;
    std::optional<double> maximumProgressAgeMS;
    std::optional<std::uint64_t> captureQueuedFrames;
    std::optional<std::uint64_t> captureEmptyReads;
    std::optional<std::uint64_t> captureWaitCapMicroseconds;
    std::optional<std::uint64_t> captureDiscardedFrames;
    std::optional<std::uint64_t> captureExpiredFrames;
    std::optional<std::uint64_t> captureOverflowFrames;
    std::optional<std::uint64_t> playoutCursor;
    std::optional<std::uint64_t> concealedFrames;
    std::optional<std::uint64_t> skippedTimelineFrames;
    std::optional<std::uint64_t> bufferedFrames;
    std::optional<std::uint64_t> longestGapFrames;
    std::int64_t appState = 0;
    std::string timestamp;
    std::string status;

    nlohmann::json toJSON() const;
    // Throws SpeakerMetricsCodingError for a missing required key or a value of the wrong type.
    static SpeakerMetrics fromJSON(const nlohmann::json& json);

    bool operator==(const SpeakerMetrics&) const = default;
};

class SpeakerMetricsCodingError : public std::runtime_error {
public:
    explicit SpeakerMetricsCodingError(const std::string& key)
        : std::runtime_error("speaker metrics: bad or missing \"" + key + "\""), key_(key) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

} // namespace jorvale
