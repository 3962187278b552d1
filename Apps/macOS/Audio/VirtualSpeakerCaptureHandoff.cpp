// The speaker capture's hand-off between a better source and the device input: the timeline that places a
// source frame on the device input, the frame-aligned device reads, the device tap's acquisition and
// verification, the promotion of a prepared shared ring, and the reads from the source with the continuation
// on the device input when it stalls or fails. On the capture's strand.
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCaptureDetail.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using namespace speaker_capture;

namespace {

// The device frame of a source frame on the timeline; a frame number past 64 bits ends the hand-off.
std::uint64_t deviceFrameOf(const SpeakerCaptureHandoffTimeline& timeline, std::uint64_t source) {
    const std::optional<std::uint64_t> frame = timeline.deviceFrame(source);
    if (!frame) throw MicError("扬声器源帧号溢出");
    return *frame;
}

} // namespace

void VirtualSpeakerCapture::checkCurrent(const SpeakerCaptureHandoffTimeline& timeline) const {
    // A timeline holds only for the capture generation it was made in. The mismatch is a
    // CancellationError and not a MicError so that verifyDeviceTap rethrows it instead of counting
    // it as a failed comparison.
    if (timeline.generation != generation_) {
        throw platform::CancellationError();
    }
}

// Builds a timeline only after the running device has confirmed the lookback the caller assumes.
// Without a source clock or a device there is nothing to check against, so it throws and no
// timeline is handed out.
SpeakerCaptureHandoffTimeline VirtualSpeakerCapture::handoffTimelineNow(std::uint32_t expected) {
    if (resources_.sourceClock == nullptr || resources_.device == 0) {
        throw MicError("扬声器采集的输入回看无法核对");
    }
    AudioObjectPropertyAddress address{kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput,
                                       kAudioObjectPropertyElementMain};
    std::uint32_t latency = 0;
    std::uint32_t size = sizeof latency;
    // All three must hold: the call succeeded, the device filled the whole 32-bit value, and the
    // value equals the expected one. A different latency would place every source frame on the
    // wrong device frame.
    if (hardware_.getPropertyData(resources_.device, &address, 0, nullptr, &size, &latency) != 0 ||
        size != sizeof latency || latency != expected) {
        throw MicError("扬声器采集的输入回看无法核对");
    }
    // The current generation is stamped in, so checkCurrent rejects this timeline once the
    // capture's generation changes.
    return SpeakerCaptureHandoffTimeline{generation_, expected};
}

asio::awaitable<SpeakerCaptureHandoffTimeline> VirtualSpeakerCapture::handoffTimeline(std::uint32_t expected) {
    co_return co_await onStrand(valueBody([this, expected] { return handoffTimelineNow(expected); }));
}

// Moves the device input up to the device frame of source frame `before`, so that audio already
// delivered from the better source is not delivered again after a fallback.
void VirtualSpeakerCapture::trimHandoffOverlapNow(const SpeakerCaptureHandoffTimeline& timeline, std::uint64_t before) {
    checkCurrent(timeline);
    const std::uint64_t f = deviceFrameOf(timeline, before);
    if (resources_.sourceClock == nullptr) {
        throw platform::CancellationError();
    }
    // Only an unavailable clock is an error here. A pending or gap result is let through, because
    // readForHandoffNow aligns again and judges those cases when the device input is really
    // needed.
    if (jv_speaker_capture_align_input_frame(resources_.sourceClock, f) == JVCaptureAlignmentUnavailable) {
        throw MicError("扬声器采集的设备时钟已变化");
    }
}

asio::awaitable<void> VirtualSpeakerCapture::trimHandoffOverlap(SpeakerCaptureHandoffTimeline timeline,
                                                                std::uint64_t before) {
    co_return co_await onStrand(voidBody([this, timeline, before] { trimHandoffOverlapNow(timeline, before); }));
}

// Reads up to `n` device frames that begin exactly at source frame `s`. The result is a wait, a
// full block or a partial one; a gap, a lost clock or an expired sample throws, since the
// continuation could then not be seamless.
SpeakerCaptureRead VirtualSpeakerCapture::readForHandoffNow(const SpeakerCaptureHandoffTimeline& timeline,
                                                            std::uint64_t s, std::uint32_t n, bool predictsWait,
                                                            bool requiresCompleteRead) {
    checkCurrent(timeline);
    const std::uint64_t f = deviceFrameOf(timeline, s);
    if (resources_.sourceClock == nullptr || resources_.queue == nullptr) {
        throw platform::CancellationError();
    }
    if (n == 0 || n > kMaximumBlockFrames) {
        throw MicError("不支持的扬声器采集块长");
    }
    switch (jv_speaker_capture_align_input_frame(resources_.sourceClock, f)) {
    case JVCaptureAlignmentGap:
        throw MicError("扬声器采集接续出现源帧缺口");
    case JVCaptureAlignmentUnavailable:
        throw MicError("扬声器采集的设备时钟已变化");
    case JVCaptureAlignmentPending:
        // The device input has not reached frame `f` yet. A predicting caller gets the estimate
        // for a single frame, others poll again after 1 ms.
        return SpeakerCaptureRead::wait(predictsWait ? captureWait(1, kShortCapUs) : Duration::milliseconds(1));
    default:
        break;
    }
    // The alignment may have moved the queue's read position, so the old expected sample index no
    // longer applies. Without the reset, readCapturedBlock would report the jump as dropped frames
    // or reject it.
    nextCaptureSample_.reset();
    // The queue counts interleaved stereo samples: 960 queued samples are 480 frames.
    const std::uint32_t available = jv_queue_count(resources_.queue) / 2;
    const bool isShort = available < n;
    // Must come before the read: a caller that needs all `n` frames waits while the queued ones
    // stay in place, and can ask again for the same `s`.
    if (requiresCompleteRead && isShort) {
        return SpeakerCaptureRead::wait(captureWait(n, kShortCapUs));
    }
    SpeakerCaptureBlock block = readCapturedBlock(isShort ? available : n, true);
    // The alignment is checked once more on the data itself: the block must start at exactly `f`
    // and still have lifetime left.
    if (!block.deviceInputFrame || *block.deviceInputFrame != f || !(block.expiresAt > clock_.now())) {
        throw MicError("扬声器接续样本已过期或设备时钟已变化");
    }
    if (block.frames() == n) {
        return SpeakerCaptureRead::block(std::move(block));
    }
    return SpeakerCaptureRead::partial(std::move(block));
}

asio::awaitable<SpeakerCaptureRead> VirtualSpeakerCapture::readForHandoff(SpeakerCaptureHandoffTimeline timeline,
                                                                          std::uint64_t nextSourceFrame,
                                                                          std::uint32_t upTo, bool predictsWait,
                                                                          bool requiresCompleteRead) {
    co_return co_await onStrand(valueBody([this, timeline, nextSourceFrame, upTo, predictsWait, requiresCompleteRead] {
        return readForHandoffNow(timeline, nextSourceFrame, upTo, predictsWait, requiresCompleteRead);
    }));
}

asio::awaitable<void> VirtualSpeakerCapture::prepareDeviceTap() {
    co_await onStrand(voidBody([this] {
        // A repeated call is harmless: it returns at once if a tap exists or is being acquired,
        // and also if the tap is disabled or the source clock is gone.
        if (!enablesDeviceTap_ || resources_.sourceClock == nullptr || deviceTap_ || tapAcquisition_) {
            return;
        }
        (void)handoffTimelineNow(kExpectedLookbackFrames);
        // The timeline made just above is discarded. It is made for its checks, so a device with
        // an unexpected lookback throws before any tap registration starts.
        tapAcquisition_ =
            SpeakerTapAcquisition::make(kSpeakerDeviceUID, tapStart_, tapQueue_, hardware_, clock_);
    }));
}

asio::awaitable<void> VirtualSpeakerCapture::promotePreparedSharedPCM() {
    co_await onStrand(voidBody([this] {
        if (!preparedSharedPCM_) {
            return;
        }
        // Taken out of the member first, so a prepared ring is used at most once. If it is not
        // promoted below, it is released when this body ends.
        PreparedSharedPCM prepared = std::move(*preparedSharedPCM_);
        preparedSharedPCM_.reset();
        std::optional<SpeakerCaptureHandoffTimeline> timeline;
        try {
            timeline = handoffTimelineNow(kExpectedLookbackFrames);
        } catch (const MicError&) {
        }
        // Promotion needs a verified timeline, no hand-off in progress, and no expected next
        // sample, which would mean that device reads are already under way.
        if (timeline && !sharedHandoff_ && !nextCaptureSample_) {
            jv_speaker_pcm_input_discard_preparation(prepared.input->handle());
            sharedPCMLease_ = std::move(prepared.lease);
            // The next source frame stays empty until the first captured block supplies it. If
            // none arrives before the stall deadline, readFromSharedHandoff drops the hand-off and
            // normal device reads go on.
            sharedHandoff_ = SharedHandoff{*timeline, std::move(prepared.input), std::nullopt,
                                           clock_.now() + Duration::milliseconds(kStallWindowMS)};
            return;
        }
        speakerCaptureLog().notice("Shared speaker PCM clock unavailable; continuing on HAL input");
    }));
}

// Compares one block from the tap with the same frames from the device input, and switches to the
// tap only if they match. An empty result tells readForSendBody to go on with the device input; a
// wait keeps the progress in tapVerification_ for the next call.
std::optional<SpeakerCaptureRead> VirtualSpeakerCapture::verifyDeviceTap(std::uint32_t frames) {
    TapVerification v;
    if (tapVerification_) {
        v = *tapVerification_;
    } else {
        try {
            v.timeline = handoffTimelineNow(kExpectedLookbackFrames);
        } catch (const MicError&) {
            releaseDeviceTap();
            return std::nullopt;
        }
        // The deadline is set once, on the first attempt, and is stored with the progress, so
        // repeated waits cannot extend it.
        v.deadline = clock_.now() + Duration::milliseconds(kTapVerificationMS);
    }
    if (!(clock_.now() < v.deadline)) {
        releaseDeviceTap();
        return std::nullopt;
    }
    auto tap = deviceTap_;
    // The witness is read from the tap once and kept across waits. Reading again on each call
    // would skip tap frames that the device input has yet to confirm.
    if (!v.witness) {
        auto r = tap->input->read(std::min(frames, kTapVerificationFrames), std::nullopt);
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::waiting) {
            tapVerification_ = v;
            return SpeakerCaptureRead::wait(Duration::milliseconds(2));
        }
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::fallback) {
            releaseDeviceTap();
            return std::nullopt;
        }
        v.witness = std::move(r.block);
    }
    if (!v.witness->deviceInputFrame) {
        releaseDeviceTap();
        return std::nullopt;
    }
    const std::uint64_t s = *v.witness->deviceInputFrame;
    const auto m = static_cast<std::uint32_t>(v.witness->frames());
    bool verified = false;
    SpeakerCaptureRead h;
    try {
        // A complete read is required, so a device input that lags behind gives a wait and not a
        // short block that could never match.
        h = readForHandoffNow(v.timeline, s, m, true, true);
        if (h.kind == SpeakerCaptureRead::Kind::wait) {
            tapVerification_ = v;
            return h;
        }
        // The comparison is bit for bit, with no tolerance: even 0.0 against -0.0 counts as a
        // mismatch.
        verified = h.kind == SpeakerCaptureRead::Kind::block && h.captured.deviceInputFrame &&
                   h.captured.samples.size() == v.witness->samples.size() &&
                   std::memcmp(h.captured.samples.data(), v.witness->samples.data(),
                               v.witness->samples.size() * sizeof(float)) == 0;
    } catch (const platform::CancellationError&) {
        // A changed generation or a missing device resource ends the read. It says nothing about
        // whether the tap's samples are right, so it must not reach the handler below.
        throw;
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) {
        speakerCaptureLog().notice("Virtual speaker Tap frame or sample verification failed; using HAL input");
        releaseDeviceTap();
        discardNow();
        return std::nullopt;
    }
    // Both sources have now delivered frames `s` up to `s + m`, so the hand-off goes on at `s +
    // m`. With s = 4800 and m = 128 the next source frame is 4928.
    sharedHandoff_ = SharedHandoff{v.timeline, tap->input, s + m, clock_.now() + Duration::milliseconds(kStallWindowMS)};
    tapVerification_.reset();
    speakerCaptureLog().notice("Virtual speaker Tap active; HAL input remains ready for frame-aligned fallback");
    SpeakerCaptureBlock block = std::move(*v.witness);
    // The witness carries a source frame number, while the caller expects one on the device input.
    block.deviceInputFrame = h.captured.deviceInputFrame;
    if (m < frames) {
        return SpeakerCaptureRead::partial(std::move(block));
    }
    return SpeakerCaptureRead::block(std::move(block));
}

// Tells whether the device input can serve the whole request at once, so that a waiting shared
// ring can be given up before its stall deadline. It applies only to a leased shared ring that has
// already delivered a block, and only if the preference for it is set.
bool VirtualSpeakerCapture::canFinishFromLegacyInput(const SharedHandoff& handoff, std::uint32_t frames) {
    if (!prefersReadySharedFallback_ || !sharedPCMLease_ || !handoff.nextSourceFrame ||
        resources_.sourceClock == nullptr || resources_.queue == nullptr ||
        jv_queue_count(resources_.queue) / 2 < frames) {
        return false;
    }
    checkCurrent(handoff.timeline);
    const std::uint64_t f = deviceFrameOf(handoff.timeline, *handoff.nextSourceFrame);
    // Anything but an exact match, including a frame that is still pending, leaves the ring in
    // charge.
    if (jv_speaker_capture_align_input_frame(resources_.sourceClock, f) != JVCaptureAlignmentExact) {
        return false;
    }
    const std::uint64_t now = platform::hostTicksNow();
    const std::uint64_t window = windowTicks();
    // The oldest accepted capture time is one window ago. The subtraction stops at zero, because
    // the host tick count may still be smaller than the window.
    return jv_queue_has_fresh_capture_span(resources_.queue, frames * 2, now - std::min(now, window));
}

// Serves a read from the shared source while it delivers, and otherwise from the device input at
// the next source frame. An empty result means that no block ever fixed a position, so the caller
// reads the device input in the normal way.
std::optional<SpeakerCaptureRead> VirtualSpeakerCapture::readFromSharedHandoff(std::uint32_t frames,
                                                                               bool predictsWait) {
    if (!sharedHandoff_) {
        return std::nullopt;
    }
    // Work is done on a copy, which is written back only where the state changes. A wait therefore
    // leaves the next frame and the deadline as they were.
    SharedHandoff handoff = *sharedHandoff_;
    if (handoff.input) {
        auto r = handoff.input->read(frames, handoff.nextSourceFrame);
        const Instant now = clock_.now();
        bool retire = false;
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::captured) {
            SpeakerCaptureBlock& b = r.block;
            if (!b.deviceInputFrame) {
                throw MicError("共享采集缺少源帧号");
            }
            const std::uint64_t s = *b.deviceInputFrame;
            const std::uint64_t m = b.frames();
            const std::uint64_t e = s + m;
            // The device input follows each delivered block. For s = 4800 and m = 480 it is moved
            // to the device frame of 5280, where a fallback would continue.
            trimHandoffOverlapNow(handoff.timeline, e);
            checkCurrent(handoff.timeline);
            b.deviceInputFrame = deviceFrameOf(handoff.timeline, s);
            // True only for the first block of a promoted ring, so the notice is logged once. The
            // tap logs its own when it is verified.
            if (sharedPCMLease_ && !handoff.nextSourceFrame) {
                speakerCaptureLog().notice(
                    "Shared speaker PCM active; HAL input remains ready for frame-aligned fallback");
            }
            handoff.nextSourceFrame = e;
            // Each captured block renews the stall deadline.
            handoff.waitUntil = clock_.now() + Duration::milliseconds(kStallWindowMS);
            sharedHandoff_ = handoff;
            if (m == frames) {
                return SpeakerCaptureRead::block(std::move(b));
            }
            return SpeakerCaptureRead::partial(std::move(b));
        }
        if (r.kind == SharedSpeakerCaptureInput::ReadKind::waiting && now < handoff.waitUntil) {
            if (!canFinishFromLegacyInput(handoff, frames)) {
                Duration left = handoff.waitUntil.sinceOrigin() - now.sinceOrigin();
                if (left < Duration::zero()) {
                    left = Duration::zero();
                }
                const Duration d = predictsWait ? handoff.input->cadence().delay(platform::hostTicksNow())
                                                : Duration::milliseconds(2);
                // The wait never runs past the stall deadline: with 5 ms left and a predicted
                // delay of 8 ms, it is 5 ms.
                return SpeakerCaptureRead::wait(std::min(left, d));
            }
            retire = true;
        } else {
            retire = true;
        }
        if (retire) {
            // The inputs are compared before the hand-off's own is reset below; afterwards a tap
            // in use could no longer be recognised.
            if (deviceTap_ && deviceTap_->input == handoff.input) {
                releaseDeviceTap();
                speakerCaptureLog().notice("Virtual speaker Tap retired; continuing on HAL input");
            }
            if (sharedPCMLease_) {
                sharedPCMLease_.reset();
                speakerCaptureLog().notice("Shared speaker PCM retired; continuing on HAL input");
            }
            // Only the input goes. The timeline and the next source frame stay, so this call and
            // later ones continue on the device input without a jump.
            handoff.input.reset();
            sharedHandoff_ = handoff;
        }
    }
    if (handoff.nextSourceFrame) {
        const std::uint64_t s = *handoff.nextSourceFrame;
        SpeakerCaptureRead r = readForHandoffNow(handoff.timeline, s, frames, predictsWait, false);
        if (r.kind == SpeakerCaptureRead::Kind::block || r.kind == SpeakerCaptureRead::Kind::partial) {
            // Advances by the frames really read: after a partial block of 200 frames at 5280, the
            // next read starts at 5480. A wait changes nothing, so the same frame is asked for
            // again.
            handoff.nextSourceFrame = s + r.captured.frames();
            sharedHandoff_ = handoff;
        }
        return r;
    }
    // The source never delivered a block, so there is no frame to continue from.
    sharedHandoff_.reset();
    return std::nullopt;
}

} // namespace jorvale
