/*
 * Resets the ring's bookkeeping: clear also retires the epoch so that its late blocks can be
 * recognised, while resetPosition keeps the epoch so that its stream can go on.
 */
#include "Shared/Pipeline/AudioSpectrumWindow.h"

#include <algorithm>

namespace jorvale {

void AudioSpectrumWindow::clear() {
    if (epoch) {
        // Drops the oldest entry to keep the list bounded.
        if (retiredEpochs.size() >= kRetiredEpochLimit) {
            retiredEpochs.erase(retiredEpochs.begin());
        }
        retiredEpochs.push_back(*epoch);
    }
    epoch.reset();
    nextFrame.reset();
    lastAudible.reset();
    cursor = 0;
    count = 0;
}

void AudioSpectrumWindow::resetPosition() {
    cursor = 0;
    count = 0;
    nextFrame.reset();
    lastAudible.reset();
}

bool AudioSpectrumWindow::hasRetired(std::uint64_t value) const {
    return std::find(retiredEpochs.begin(), retiredEpochs.end(), value) != retiredEpochs.end();
}

} // namespace jorvale
