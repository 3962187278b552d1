/*
 * Turns durations into fractional milliseconds for the job's age and transform-time maxima.
 */
#include "Shared/AppCore/Sources/Application/AudioPipelineJob.h"

namespace jorvale {

// For example, 1 s and 5×10^17 attoseconds give 1000.0 + 500.0 = 1500.0.
double pipelineMilliseconds(Duration duration) {
    return static_cast<double>(duration.secondsComponent()) * 1000.0 +
           static_cast<double>(duration.attosecondsComponent()) / 1e15;
}

} // namespace jorvale
