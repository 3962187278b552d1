#pragma once
// Derives the speaker playback warning shown to the user from the peer's rebuffer count, its mute flag
// and whether the Mac's sound carries signal. One value per speaker stream epoch; the owner samples it
// and then reads `warning`.

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace jorvale {

class SpeakerPlaybackHealth {
public:
    // `rebuffers` is the peer's rebuffer counter when the stream started.
    SpeakerPlaybackHealth(std::uint64_t epoch, Instant startedAt, std::uint64_t rebuffers);

    void sample(Instant at, std::uint64_t rebuffers, bool muted, bool hasSignal);

    std::uint64_t epoch() const { return epoch_; }
    std::optional<SpeakerPlaybackWarning> warning() const { return warning_; }
    Instant startedAt() const { return startedAt_; }
    std::uint64_t previousRebuffers() const { return previousRebuffers_; }
    // One entry per recent rebuffer, at most three, oldest first.
    const std::vector<Instant>& recentRebuffers() const { return recentRebuffers_; }

    bool operator==(const SpeakerPlaybackHealth&) const = default;

private:
    std::uint64_t epoch_;
    std::optional<SpeakerPlaybackWarning> warning_;
    Instant startedAt_;
    std::uint64_t previousRebuffers_;
    std::vector<Instant> recentRebuffers_;
};

} // namespace jorvale
