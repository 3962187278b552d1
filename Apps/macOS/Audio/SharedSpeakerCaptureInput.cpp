// The lease of a broker's ring and the reader of a shared PCM ring.
#include "Apps/macOS/Audio/SharedSpeakerCaptureInput.h"

#include <algorithm>

#include <unistd.h>

#include "Apps/macOS/Audio/VirtualSpeakerCaptureDetail.h"

namespace jorvale {

using namespace speaker_capture;

// Closes the descriptor unless its user already did so through closeFile().
SharedSpeakerPCMLease::~SharedSpeakerPCMLease() { closeFile(); }

void SharedSpeakerPCMLease::closeFile() {
    if (fd >= 0) {
        ::close(fd);
        // Clearing the number makes a second call, such as the destructor's after an early close,
        // do nothing instead of closing a descriptor number the process may have reused.
        fd = -1;
    }
}

SharedSpeakerCaptureInput::SharedSpeakerCaptureInput(JVSpeakerPCMInput* input, platform::Clock& clock)
    : input_(input), clock_(clock), scratch_(2 * JV_SHARED_PCM_SLOT_FRAMES, 0.0f), timebase_(platform::hostTimebase()) {
    cadence_.microsecondsPerTick = static_cast<double>(timebase_.numer) / static_cast<double>(timebase_.denom) / 1000.0;
}

std::shared_ptr<SharedSpeakerCaptureInput> SharedSpeakerCaptureInput::open(int descriptor, std::uint64_t generation,
                                                                            platform::Clock& clock) {
    const platform::HostTimebase tb = platform::hostTimebase();
    // Refused before the ring is opened: the constructor divides by denom, and a zero numer would
    // make every tick last no time.
    if (tb.numer == 0 || tb.denom == 0) {
        return nullptr;
    }
    JVSpeakerPCMInput* input = jv_speaker_pcm_input_open(descriptor, generation);
    if (input == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<SharedSpeakerCaptureInput>(new SharedSpeakerCaptureInput(input, clock));
}

std::shared_ptr<SharedSpeakerCaptureInput> SharedSpeakerCaptureInput::forDeviceTap(platform::Clock& clock) {
    JVSpeakerPCMInput* input = jv_speaker_pcm_input_create_tap();
    if (input == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<SharedSpeakerCaptureInput>(new SharedSpeakerCaptureInput(input, clock));
}

SharedSpeakerCaptureInput::~SharedSpeakerCaptureInput() {
    // A proc that may still write into the ring keeps it allocated.
    if (!registeredWithHAL) {
        jv_speaker_pcm_input_close(input_);
    }
}

SharedSpeakerCaptureInput::Read SharedSpeakerCaptureInput::read(std::uint32_t upTo,
                                                                std::optional<std::uint64_t> nextSourceFrame) {
    // The two clocks are sampled side by side so that an age measured in host ticks can be turned
    // into an expiry instant on clock_.
    const Instant nowInstant = clock_.now();
    const std::uint64_t now = platform::hostTicksNow();
    const std::uint64_t window = platform::nanosecondsToHostTicks(kLifetimeNS, timebase_);
    // The subtraction stops at 0 when the host tick count is still below the window, instead of
    // wrapping to a huge minimum.
    const std::uint64_t minimum = now - std::min(window, now);
    // At most one slot is requested per call, because scratch_ holds one slot of stereo floats; a
    // larger request comes back short.
    JVSpeakerPCMRead r = jv_speaker_pcm_input_read(input_, nextSourceFrame.has_value(), nextSourceFrame.value_or(0),
                                                   minimum, scratch_.data(),
                                                   std::min<std::uint32_t>(upTo, JV_SHARED_PCM_SLOT_FRAMES));
    if (r.status == JVSpeakerPCMReadEmpty) {
        return {ReadKind::waiting, {}};
    }
    if (r.status != JVSpeakerPCMReadFrames) {
        return {ReadKind::fallback, {}};
    }
    // The slot's full length is recorded, not the frames returned, so a partial read does not
    // distort the writer's period.
    cadence_.record(r.hostTime, r.slotFrames);
    const std::uint64_t age = platform::hostTicksToNanoseconds(now - std::min(r.hostTime, now), timebase_);
    SpeakerCaptureBlock block;
    block.samples.assign(scratch_.begin(), scratch_.begin() + 2 * static_cast<std::ptrdiff_t>(r.frames));
    // A block 5 ms old expires 5 ms sooner than a fresh one. A host time later than now counts as
    // age 0, and an age at or past the lifetime gives nowInstant itself.
    block.expiresAt =
        nowInstant + Duration::nanoseconds(static_cast<std::int64_t>(kLifetimeNS - std::min(age, kLifetimeNS)));
    block.droppedBefore = 0;
    block.deviceInputFrame = r.sourceFrame;
    return {ReadKind::captured, std::move(block)};
}

} // namespace jorvale
