/*
 * Maps each probe's round trip to a score, keeps a short sliding window and classes the link by
 * the window's mean. Scores of 100, 75 and 75 average to 83, which is good.
 */
#include "Shared/Protocol/LinkQualityMonitor.h"

#include <numeric>

namespace jorvale {

int LinkQualityMonitor::sampleValue(std::optional<Duration> roundTrip) {
    if (!roundTrip) return 0;
    if (*roundTrip <= Duration::milliseconds(45)) return 100;
    if (*roundTrip <= Duration::milliseconds(120)) return 75;
    if (*roundTrip <= Duration::milliseconds(250)) return 45;
    return 15;
}

void LinkQualityMonitor::record(std::optional<Duration> roundTrip) {
    if (samples.size() >= capacity) {
        // Leaves room for the new sample: a full window of 5 loses its oldest one.
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - capacity + 1));
    }
    samples.push_back(sampleValue(roundTrip));
}

std::optional<int> LinkQualityMonitor::score() const {
    if (samples.empty()) return std::nullopt;
    return std::accumulate(samples.begin(), samples.end(), 0) / static_cast<int>(samples.size());
}

LinkQuality LinkQualityMonitor::quality() const {
    if (samples.size() < 3) return LinkQuality::typical;
    // Dereferencing is valid because the size check above rules out an empty window.
    int value = *score();
    if (value >= 80) return LinkQuality::good;
    if (value >= 45) return LinkQuality::typical;
    return LinkQuality::constrained;
}

} // namespace jorvale
