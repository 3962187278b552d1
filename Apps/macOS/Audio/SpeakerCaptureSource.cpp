// The sender's single-holder gate of the capture.
#include "Apps/macOS/Audio/SpeakerCaptureSource.h"

#include "Shared/Protocol/MicError.h"

namespace jorvale {

std::shared_ptr<SpeakerCaptureSource> SpeakerCaptureOwner::acquire(
    const std::function<std::shared_ptr<SpeakerCaptureSource>()>& make) {
    if (capture) {
        throw MicError(stopFailure.value_or("扬声器采集仍在使用"));
    }
    // If make() throws or returns null, capture stays empty and the next acquire() may try again.
    capture = make();
    return capture;
}

void SpeakerCaptureOwner::stopped(const std::shared_ptr<SpeakerCaptureSource>& which,
                                  const std::optional<std::string>& failure) {
    // A late stop report for an earlier capture must not release the one held now.
    if (capture != which) {
        return;
    }
    if (failure) {
        // capture stays set, so acquire() throws this text until a later stop succeeds.
        stopFailure = failure;
    } else {
        capture.reset();
        stopFailure.reset();
    }
}

} // namespace jorvale
