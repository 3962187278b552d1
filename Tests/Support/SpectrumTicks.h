#pragma once
// Drives a spectrum monitor's analysis cadence from a test: the monitor sleeps on a ManualClock the test
// passes as its tick clock, and each tick moves that clock to the pending deadline.
//
// 1. tickSpectrum(clock): waits until the cadence sleeps (one sleeper on the clock), moves the clock to its
//    deadline and waits until the monitor has analysed and gone back to sleep. False when no cadence sleeps
//    within the wait (nobody subscribes) or it does not come back.
// 2. spectrumCadenceStopped(clock): true once nothing sleeps on the clock any more (the last subscriber has
//    gone and its cadence has ended).
// 3. One monitor per clock: another sleeper on it would be taken for the cadence.

#include "Platform/Foundation/ManualClock.h"
#include "Tests/Support/Eventually.h"

namespace jorvale::testing {

inline bool tickSpectrum(platform::ManualClock& clock) {
    if (!eventually([&] { return clock.sleeperCount() == 1; })) return false;
    const auto due = clock.nextDeadline();
    if (!due) return false;
    clock.advanceTo(*due);
    return eventually([&] {
        const auto next = clock.nextDeadline();
        return clock.sleeperCount() == 1 && next && *next > *due;
    });
}

inline bool spectrumCadenceStopped(platform::ManualClock& clock) {
    return eventually([&] { return clock.sleeperCount() == 0; });
}

} // namespace jorvale::testing
