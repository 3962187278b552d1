#pragma once
// The newest five probe scores of the control link, their mean and the link class derived from them.
// A plain value owned by the session on its executor.

#include "Platform/Foundation/Duration.h"
#include "Shared/Protocol/LinkQuality.h"

#include <optional>
#include <vector>

namespace jorvale {

struct LinkQualityMonitor {
    static constexpr std::size_t capacity = 5;

    // Oldest first; each 100, 75, 45, 15 or 0.
    std::vector<int> samples;

    // Scores one probe: no reply 0, ≤ 45 ms 100, ≤ 120 ms 75, ≤ 250 ms 45, longer 15 (bounds compared exactly),
    // then keeps only the newest five.
    void record(std::optional<Duration> roundTrip);
    // Mean of the samples with the fraction discarded; absent without samples.
    std::optional<int> score() const;
    // typical with fewer than 3 samples; else good from 80, typical from 45, constrained below.
    LinkQuality quality() const;

    static int sampleValue(std::optional<Duration> roundTrip);

    bool operator==(const LinkQualityMonitor&) const = default;
};

} // namespace jorvale
