// The speaker capture's reads of the device input: the queued frames, trims and expiry discards, the wait
// estimate, a captured block with its expiry and device frame, and the sender's read with its checks of
// block size, backlog and end. On the capture's strand.
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCaptureDetail.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using namespace speaker_capture;

std::uint64_t VirtualSpeakerCapture::queuedFramesNow() const {
    // While a shared input is in use, its ring holds the backlog that matters. After it is
    // retired, the device queue counts again, at two samples per frame.
    if (sharedHandoff_ && sharedHandoff_->input) {
        return jv_speaker_pcm_input_available(sharedHandoff_->input->handle());
    }
    return resources_.queue != nullptr ? jv_queue_count(resources_.queue) / 2 : 0;
}

asio::awaitable<std::uint64_t> VirtualSpeakerCapture::queuedFrames() {
    co_return co_await onStrand(valueBody([this] { return queuedFramesNow(); }));
}

asio::awaitable<std::uint64_t> VirtualSpeakerCapture::trim(std::uint32_t keeping) {
    co_return co_await onStrand(valueBody([this, keeping]() -> std::uint64_t {
        // During a hand-off the queue is positioned by source frame, and that includes the
        // continuation on the device input. Trimming here would open a gap in that sequence, so
        // nothing is dropped.
        if (sharedHandoff_ || resources_.queue == nullptr) {
            return 0;
        }
        // Frames become samples, and a value whose double would not fit in 32 bits is capped at
        // the maximum instead of wrapping to a small number: 480 frames keep 960 samples,
        // 3,000,000,000 keep everything.
        const std::uint32_t keep = keeping > std::numeric_limits<std::uint32_t>::max() / 2
                                       ? std::numeric_limits<std::uint32_t>::max()
                                       : keeping * 2;
        const std::uint32_t k = jv_queue_trim(resources_.queue, keep);
        // The expected index moves along with a deliberate drop; otherwise the next read would see
        // a discontinuity and, where gaps are not allowed, fail.
        if (nextCaptureSample_) {
            *nextCaptureSample_ += k;
        }
        return k / 2;
    }));
}

// Drops samples in two passes and counts them apart, in frames: first those older than the window,
// then, if `reserving` is set, those that would expire within that many nanoseconds. It does
// nothing during a hand-off.
SpeakerCaptureSource::CreditRecoveryDrops VirtualSpeakerCapture::discardExpiredNow(std::uint64_t reserving) {
    CreditRecoveryDrops out;
    if (sharedHandoff_ || resources_.queue == nullptr) {
        return out;
    }
    const std::uint64_t now = platform::hostTicksNow();
    const std::uint64_t window = windowTicks();
    // With fewer ticks than one window since the clock's origin nothing can be too old, and the
    // unsigned subtraction below would wrap.
    if (now < window) {
        return out;
    }
    const std::uint32_t k = jv_queue_discard_before(resources_.queue, now - window);
    if (nextCaptureSample_) {
        *nextCaptureSample_ += k;
    }
    out.expired = k / 2;
    if (reserving > 0) {
        // Capped at the lifetime so that the subtraction below cannot wrap. A reserve of 1,000,000
        // ns puts the cut at samples with less than 1 ms of their lifetime left.
        reserving = std::min(reserving, kLifetimeNS);
        const std::uint64_t bound = now - platform::nanosecondsToHostTicks(kLifetimeNS - reserving, timebase_);
        const std::uint32_t k2 = jv_queue_discard_before(resources_.queue, bound);
        if (nextCaptureSample_) {
            *nextCaptureSample_ += k2;
        }
        out.reserve = k2 / 2;
    }
    return out;
}

asio::awaitable<std::uint64_t> VirtualSpeakerCapture::discardExpired() {
    co_return co_await onStrand(valueBody([this] { return discardExpiredNow(0).expired; }));
}

asio::awaitable<SpeakerCaptureSource::CreditRecoveryDrops> VirtualSpeakerCapture::discardOnCreditRecovery() {
    // The reserve of 1 ms also removes samples that are still valid but about to expire, and
    // reports them separately from the expired ones.
    co_return co_await onStrand(valueBody([this] { return discardExpiredNow(1'000'000); }));
}

Duration VirtualSpeakerCapture::captureWait(std::uint32_t frames, std::int64_t capUs) const {
    // The caller must have checked that the queue exists. The packed result has the missing count
    // in its high 32 bits and the callback size in its low ones: 0x6000000200 means 96 missing and
    // a callback of 512.
    const JVQueueWait w = jv_queue_capture_wait(resources_.queue, frames, 2);
    const auto missing = static_cast<std::uint32_t>(w.packed >> 32);
    const auto callback = static_cast<std::uint32_t>(w.packed & 0xFFFFFFFFu);
    return AudioCaptureRetry::estimate(w.ticks, callback, missing, platform::hostTicksNow(), capUs,
                                       AudioCaptureRetry::microsecondsPerTick(timebase_));
}

// Takes up to `frames` stereo frames off the queue and works out the block's expiry, device frame
// and preceding loss. With gaps allowed a short read is accepted, so callers must look at the
// block's own frame count.
SpeakerCaptureBlock VirtualSpeakerCapture::readCapturedBlock(std::uint32_t frames, bool allowCaptureGaps) {
    std::vector<float> buffer(static_cast<std::size_t>(frames) * 2, 0.0f);
    std::uint64_t t = 0;
    std::uint64_t i = 0;
    const std::uint32_t n = jv_queue_read_capture(resources_.queue, reinterpret_cast<std::uint32_t*>(buffer.data()),
                                                  frames * 2, &t, &i);
    // With no expected index, as after a hand-off alignment, the first sample read sets it and no
    // loss is reported.
    const std::uint64_t expected = nextCaptureSample_.value_or(i);
    // Samples must come in whole stereo pairs and must not run backwards. An odd count or an odd
    // jump would swap the left and right channels from here on.
    if (n == 0 || (n & 1) != 0 || i < expected || ((i - expected) & 1) != 0) {
        throw MicError("立体声采集帧不完整");
    }
    if (!allowCaptureGaps && (i != expected || n != frames * 2)) {
        throw MicError("扬声器采集出现不连续");
    }
    buffer.resize(n);
    nextCaptureSample_ = i + n;
    // The age runs from the capture time of the samples and not from this read, so time spent in
    // the queue uses up lifetime. A capture time ahead of now counts as age zero.
    const std::uint64_t now = platform::hostTicksNow();
    const double age =
        static_cast<double>(now > t ? now - t : 0) * static_cast<double>(timebase_.numer) / timebase_.denom;
    // An overaged block gets -1 ns, which puts its expiry just before now, so it is already
    // expired however old it is.
    const double remaining = std::max(static_cast<double>(kLifetimeNS) - age, -1.0);
    SpeakerCaptureBlock block;
    block.samples = std::move(buffer);
    block.expiresAt = clock_.now() + Duration::nanoseconds(static_cast<std::int64_t>(remaining));
    if (resources_.sourceClock != nullptr) {
        std::uint64_t frame = 0;
        if (jv_speaker_capture_input_frame(resources_.sourceClock, i, &frame)) {
            block.deviceInputFrame = frame;
        }
    }
    // Samples to frames: expected index 960 and actual index 1160 give 100 dropped frames.
    block.droppedBefore = (i - expected) / 2;
    return block;
}

asio::awaitable<std::optional<SpeakerCaptureBlock>> VirtualSpeakerCapture::read(std::uint32_t frames,
                                                                                bool allowCaptureGaps) {
    co_return co_await onStrand(valueBody([this, frames, allowCaptureGaps]() -> std::optional<SpeakerCaptureBlock> {
        if (frames == 0 || frames > kMaximumBlockFrames) {
            throw MicError("不支持的扬声器采集块长");
        }
        if (resources_.queue == nullptr) {
            throw MicError("扬声器采集已结束");
        }
        // Too few samples is not an error here: the queue is left untouched and the caller gets an
        // empty result.
        if (jv_queue_count(resources_.queue) < frames * 2) {
            return std::nullopt;
        }
        return readCapturedBlock(frames, allowCaptureGaps);
    }));
}

asio::awaitable<SpeakerCaptureRead> VirtualSpeakerCapture::readForSend(std::uint32_t frames, bool allowCaptureGaps,
                                                                       bool predictsWait,
                                                                       AudioCaptureRetry::Window waitWindow,
                                                                       bool discardExpiredBeforeRead) {
    // The body is a coroutine of its own because it suspends at the cancellation check.
    co_return co_await onStrand(
        readForSendBody(frames, allowCaptureGaps, predictsWait, waitWindow, discardExpiredBeforeRead));
}

// Tries the sources in order: a tap that is to be verified, a hand-off in progress, then the plain
// device queue. The first two return early when they have a block or a wait; otherwise control
// falls through to the next.
asio::awaitable<SpeakerCaptureRead> VirtualSpeakerCapture::readForSendBody(std::uint32_t frames, bool allowCaptureGaps,
                                                                           bool predictsWait,
                                                                           AudioCaptureRetry::Window waitWindow,
                                                                           bool discardExpiredBeforeRead) {
    assertOnStrand("VirtualSpeakerCapture::readForSend");
    if (frames == 0 || frames > kMaximumBlockFrames) {
        throw MicError("不支持的扬声器采集块长");
    }
    if (resources_.queue == nullptr) {
        throw MicError("扬声器采集已结束");
    }
    // The acquisition gets one look. If it is still pending at the first send read it is
    // cancelled, so that sending never waits for the tap.
    if (tapAcquisition_) {
        auto result = tapAcquisition_->takeIfReady();
        if (result.kind != SpeakerTapAcquisition::ResultKind::pending) {
            deviceTap_ = result.capture;
        } else {
            tapAcquisition_->cancel();
            speakerCaptureLog().notice("Virtual speaker Tap registration not ready; continuing on HAL input");
        }
        tapAcquisition_.reset();
    }
    co_await platform::checkCancellation();
    bool handoffEnded = false;
    if (!sharedHandoff_ && deviceTap_) {
        if (auto r = verifyDeviceTap(frames)) {
            co_return std::move(*r);
        }
    }
    if (sharedHandoff_) {
        // Switching sources relies on the caller being able to accept partial blocks and gaps.
        if (!allowCaptureGaps) {
            throw MicError("共享采集须使用回执信用");
        }
        if (auto r = readFromSharedHandoff(frames, predictsWait)) {
            co_return std::move(*r);
        }
        handoffEnded = true;
    }
    // A caller that allows no gaps must not lose samples unnoticed, so any change from the drop
    // count kept in preparationDrops_ ends the read.
    if (!handoffEnded && !allowCaptureGaps && jv_queue_dropped(resources_.queue) != preparationDrops_) {
        throw MicError("扬声器采集积压超过 80 ms，已停止");
    }
    if (allowCaptureGaps && discardExpiredBeforeRead) {
        // The loss is returned by itself, without audio, so the caller can account for it before
        // it asks for the next block.
        const std::uint64_t e = discardExpiredNow(0).expired;
        if (e > 0) {
            co_return SpeakerCaptureRead::expired(e);
        }
    }
    if (predictsWait) {
        // A missing count of zero means the block can be read now. Otherwise the wait is estimated
        // from the capture timing, up to the cap of the given window.
        const JVQueueWait w = jv_queue_capture_wait(resources_.queue, frames, 2);
        if ((w.packed >> 32) != 0) {
            co_return SpeakerCaptureRead::wait(captureWait(frames, AudioCaptureRetry::capMicroseconds(waitWindow)));
        }
    } else if (jv_queue_count(resources_.queue) < frames * 2) {
        co_return SpeakerCaptureRead::wait(Duration::milliseconds(1));
    }
    co_return SpeakerCaptureRead::block(readCapturedBlock(frames, allowCaptureGaps));
}

} // namespace jorvale
