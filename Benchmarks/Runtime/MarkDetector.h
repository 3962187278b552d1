#pragma once
// The mark detection of the benchmarks' recording processes, called on their audio threads (no locks, no
// allocation). A mark is a sample above 0.3 within 4 frames of the end of at least 50 ms of silence; it is
// kept with the time the buffer holding it was read and the level 10 frames into it. The recorder's other
// thread takes the kept marks in order (`written` counts them; a ring of 1,024).

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>

namespace jorvale::bench {

class MarkDetector {
public:
    static constexpr std::uint32_t kQuietFrames = 2400;
    static constexpr std::size_t kRing = 1024;

    // Scans `frames` interleaved frames of `channels`, the first channel only, read at `ns`.
    void scan(const float* f, std::uint32_t frames, std::uint32_t channels, std::uint64_t ns) {
        channels = std::max<std::uint32_t>(1, channels);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float s = std::fabs(f[i * channels]);
            if (s < 0.02f) {
                ++quiet_;
                loud_ = 0;
            } else {
                if (quiet_ > 0) quietBefore_ = std::exchange(quiet_, 0);
                ++loud_;
                // The playout's rate correction may put an edge sample between silence and the plateau.
                if (s > 0.3f && loud_ <= 4 && quietBefore_ >= kQuietFrames && pendingLevelIn_ < 0) {
                    pendingLevelIn_ = 10;
                    pendingTime_ = ns;
                    quietBefore_ = 0;
                }
            }
            if (pendingLevelIn_ >= 0 && pendingLevelIn_-- == 0) {
                const std::uint64_t at = written.load(std::memory_order_relaxed);
                times[at % kRing] = pendingTime_;
                levels[at % kRing] = s;
                written.store(at + 1, std::memory_order_release);
            }
        }
    }

    std::array<std::uint64_t, kRing> times{};
    std::array<float, kRing> levels{};
    std::atomic<std::uint64_t> written{0};

private:
    std::uint32_t quiet_ = 0;        // silent frames so far in the current run
    std::uint32_t quietBefore_ = 0;  // length of the silent run before the current sound
    std::uint32_t loud_ = 0;         // frames since the sound began
    int pendingLevelIn_ = -1;        // frames until the level is taken, -1: no mark pending
    std::uint64_t pendingTime_ = 0;
};

} // namespace jorvale::bench
