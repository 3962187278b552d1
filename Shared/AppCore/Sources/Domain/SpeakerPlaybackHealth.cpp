#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackHealth.h"

#include <algorithm>

namespace jorvale {

namespace {

constexpr Duration kRebufferMemory = Duration::seconds(4);
constexpr std::size_t kUnstableRebuffers = 3;
// A stream is given this long to produce signal before the user is told that playback is awaited.
constexpr Duration kStartGrace = Duration::seconds(5);

} // namespace

SpeakerPlaybackHealth::SpeakerPlaybackHealth(std::uint64_t epoch, Instant startedAt, std::uint64_t rebuffers)
    : epoch_(epoch), startedAt_(startedAt), previousRebuffers_(rebuffers) {
    recentRebuffers_.reserve(2 * kUnstableRebuffers);
}

void SpeakerPlaybackHealth::sample(Instant at, std::uint64_t rebuffers, bool muted, bool hasSignal) {
    std::erase_if(recentRebuffers_, [&](Instant entry) { return at - entry >= kRebufferMemory; });
    if (rebuffers > previousRebuffers_) {
        const std::uint64_t added = std::min<std::uint64_t>(rebuffers - previousRebuffers_, kUnstableRebuffers);
        recentRebuffers_.insert(recentRebuffers_.end(), static_cast<std::size_t>(added), at);
        if (recentRebuffers_.size() > kUnstableRebuffers) {
            recentRebuffers_.erase(recentRebuffers_.begin(),
                                   recentRebuffers_.end() - static_cast<std::ptrdiff_t>(kUnstableRebuffers));
        }
    }
    // A counter that went down (the peer restarted it) becomes the new base without counting a rebuffer.
    previousRebuffers_ = rebuffers;

    if (muted) {
        warning_ = SpeakerPlaybackWarning::muted;
    } else if (recentRebuffers_.size() == kUnstableRebuffers) {
        warning_ = SpeakerPlaybackWarning::unstable;
    } else if (hasSignal || at - startedAt_ < kStartGrace) {
        warning_.reset();
    } else {
        warning_ = SpeakerPlaybackWarning::waitingForPlayback;
    }
}

} // namespace jorvale
