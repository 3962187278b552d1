/*
 * Writes and reads the fixed-size progress report and filters accepted reports through a replay
 * window. A report is parsed first and then offered to accept, which moves the window forward only
 * if it passes.
 */
#include "Shared/Protocol/SpeakerProgressSnapshot.h"

#include "Platform/Foundation/ByteOrder.h"

namespace jorvale {

std::vector<std::uint8_t> SpeakerProgressSnapshot::encoded() const {
    std::vector<std::uint8_t> out;
    out.reserve(kEncodedByteCount);
    out.push_back(kFormatVersion);
    appendBigEndian<std::uint64_t>(out, epoch);
    appendBigEndian<std::uint64_t>(out, sequence);
    appendBigEndian<std::uint64_t>(out, playedFrames);
    return out;
}

std::optional<SpeakerProgressSnapshot> SpeakerProgressSnapshot::parse(std::span<const std::uint8_t> data) {
    // The size test comes first, so data[0] is not read from an empty span.
    if (data.size() != kEncodedByteCount || data[0] != kFormatVersion) return std::nullopt;
    auto epoch = integerAt<std::uint64_t>(data, 1, true);
    auto sequence = integerAt<std::uint64_t>(data, 9, true);
    auto played = integerAt<std::uint64_t>(data, 17, true);
    if (!epoch || !sequence || !played || *epoch == 0 || *sequence == 0) return std::nullopt;
    return SpeakerProgressSnapshot{*epoch, *sequence, *played};
}

bool SpeakerProgressReplayWindow::accept(const SpeakerProgressSnapshot& s) {
    // After sequence 5 with 480 frames, sequence 7 with 480 passes, and a late 6 is then refused.
    if (s.epoch != epoch || s.sequence <= sequence || s.playedFrames < playedFrames) return false;
    sequence = s.sequence;
    playedFrames = s.playedFrames;
    return true;
}

} // namespace jorvale
