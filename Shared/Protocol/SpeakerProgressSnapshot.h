#pragma once
// A playback-progress report of the speaker stream and its 25-byte form:
//   version 1 (1 byte), epoch (u64), sequence (u64), playedFrames (u64), all big-endian.
// SpeakerProgressReplayWindow is the last accepted report of one epoch and the rule a later one must meet:
// same epoch, a higher sequence (gaps allowed), a played count that does not fall.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jorvale {

struct SpeakerProgressSnapshot {
    static constexpr std::size_t kEncodedByteCount = 25;
    static constexpr std::uint8_t kFormatVersion = 1;

    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
    std::uint64_t playedFrames = 0;

    // Validates nothing.
    std::vector<std::uint8_t> encoded() const;
    // Nothing unless exactly 25 bytes, version 1, epoch and sequence non-zero.
    static std::optional<SpeakerProgressSnapshot> parse(std::span<const std::uint8_t> data);

    bool operator==(const SpeakerProgressSnapshot&) const = default;
};

struct SpeakerProgressReplayWindow {
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
    std::uint64_t playedFrames = 0;

    static SpeakerProgressReplayWindow fresh(std::uint64_t epoch) { return {epoch, 0, 0}; }

    // Applies the rule; on acceptance the window takes the report, on refusal it is left unchanged.
    bool accept(const SpeakerProgressSnapshot& snapshot);

    bool operator==(const SpeakerProgressReplayWindow&) const = default;
};

} // namespace jorvale
