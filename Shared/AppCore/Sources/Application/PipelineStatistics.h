#pragma once
// Counters of one pipeline run; zero at creation and at every start.

#include <cstddef>
#include <cstdint>

namespace jorvale {

struct PipelineStatistics {
    std::uint64_t acceptedFrames = 0;   // frames of every submission that passed the checks
    std::uint64_t completedFrames = 0;  // frames whose sink call returned while their run was current
    std::uint64_t blocks = 0;
    std::ptrdiff_t inputHighWater = 0;   // as reported by the last successful submission
    std::ptrdiff_t outputHighWater = 0;  // as reported by the last hand-over; 0 in serial mode
    double maximumAgeMS = 0;             // submission to the end of the sink call
    double maximumTransformMS = 0;

    bool operator==(const PipelineStatistics&) const = default;
};

} // namespace jorvale
