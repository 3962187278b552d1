#pragma once
// Plain values of the speaker capture: the captured block and the read result, the capture wait
// estimate, the device buffer profile, the shared ring's publication cadence and the hand-off
// timeline. No clocks, threads or I/O: callers pass the current host ticks in.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/HostTime.h"
#include "Platform/Foundation/UUID.h"

namespace jorvale {

// A captured stereo block: interleaved samples (left, right), the continuous-clock instant after which
// it counts as expired, the frames lost before it, and its device input frame (positioned capture).
struct SpeakerCaptureBlock {
    std::vector<float> samples;
    Instant expiresAt;
    std::uint64_t droppedBefore = 0;
    std::optional<std::uint64_t> deviceInputFrame;

    std::uint64_t frames() const { return samples.size() / 2; }
    bool operator==(const SpeakerCaptureBlock&) const = default;
};

// What a capture read gives: a block for the request, a shorter block (a source or a frame-aligned
// continuation delivered fewer frames), a wait, or a count of frames discarded as expired.
struct SpeakerCaptureRead {
    enum class Kind { block, partial, wait, expired };
    Kind kind = Kind::wait;
    SpeakerCaptureBlock captured;
    Duration waitFor;
    std::uint64_t expiredFrames = 0;

    static SpeakerCaptureRead block(SpeakerCaptureBlock b) { return {Kind::block, std::move(b), {}, 0}; }
    static SpeakerCaptureRead partial(SpeakerCaptureBlock b) { return {Kind::partial, std::move(b), {}, 0}; }
    static SpeakerCaptureRead wait(Duration d) { return {Kind::wait, {}, d, 0}; }
    static SpeakerCaptureRead expired(std::uint64_t frames) { return {Kind::expired, {}, {}, frames}; }
};

// The wait estimate of capture reads: when the next device callback is due for the missing frames.
struct AudioCaptureRetry {
    enum class Window { short_, thirtyMillisecondBlock };

    static double microsecondsPerTick(platform::HostTimebase timebase = platform::hostTimebase()) {
        return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) / 1000.0;
    }
    static constexpr std::int64_t capMicroseconds(Window window) {
        return window == Window::thirtyMillisecondBlock ? 32'000 : 8'000;
    }

    // lastCallbackTicks T, callbackFrames c, missingFrames m, now in host ticks.
    static Duration estimate(std::uint64_t lastCallbackTicks, std::uint32_t callbackFrames, std::uint32_t missingFrames,
                             std::uint64_t now, std::int64_t capUs, double microsecondsPerTick) {
        const Duration fallback = Duration::milliseconds(1);
        if (lastCallbackTicks == 0 || lastCallbackTicks > now) {
            return fallback;
        }
        const double elapsed = static_cast<double>(now - lastCallbackTicks) * microsecondsPerTick;
        if (elapsed > 24'000.0 || missingFrames == 0 || callbackFrames < 48 || callbackFrames > 576) {
            return fallback;
        }
        const std::int64_t period = static_cast<std::int64_t>(callbackFrames) * 1'000'000 / 48'000;
        const auto e = static_cast<std::int64_t>(elapsed);
        if (2 * period < e) {
            return fallback;
        }
        const std::int64_t callbacks = (missingFrames + callbackFrames - 1) / callbackFrames;
        const std::int64_t d = period * callbacks + 300;
        if (e + 500 >= d) {
            return fallback;
        }
        return Duration::microseconds(std::min(d - e, capUs));
    }
};

// The device buffer frame size the capture asks for, from the integer "speakerHALBufferFrames".
enum class SpeakerHALBufferProfile : std::uint32_t { frames128 = 128, frames256 = 256, frames512 = 512 };

inline std::optional<SpeakerHALBufferProfile> speakerHALBufferProfile(std::int64_t configured) {
    switch (configured) {
    case 128:
        return SpeakerHALBufferProfile::frames128;
    case 256:
        return SpeakerHALBufferProfile::frames256;
    case 512:
        return SpeakerHALBufferProfile::frames512;
    default:
        return std::nullopt;
    }
}

// The publication rhythm of a shared ring's writer, learnt from the slots the reader takes.
struct SharedSpeakerWakeCadence {
    double microsecondsPerTick = 0.001;
    std::uint64_t publishedAt = 0;
    std::uint32_t slotFrames = 0;
    bool hasRegularPeriod = false;

    void record(std::uint64_t publication, std::uint32_t frames) {
        if (publication == publishedAt) {
            return;
        }
        const double expected = static_cast<double>(frames) * 1'000'000.0 / 48'000.0;
        hasRegularPeriod = publishedAt != 0 && publishedAt < publication && frames == slotFrames &&
                           std::abs(static_cast<double>(publication - publishedAt) * microsecondsPerTick - expected) <=
                               1'000.0;
        publishedAt = publication;
        slotFrames = frames;
    }

    Duration delay(std::uint64_t now) const {
        const Duration fallback = Duration::milliseconds(2);
        if (now < publishedAt || !hasRegularPeriod) {
            return fallback;
        }
        const double elapsed = static_cast<double>(now - publishedAt) * microsecondsPerTick;
        if (elapsed > 24'000.0 || slotFrames < 48 || slotFrames > 576) {
            return fallback;
        }
        const std::int64_t period = static_cast<std::int64_t>(slotFrames) * 1'000'000 / 48'000;
        const auto e = static_cast<std::int64_t>(elapsed);
        if (2 * period < e) {
            return fallback;
        }
        const std::int64_t d = period + 300;
        if (e + 500 >= d) {
            return fallback;
        }
        return Duration::microseconds(std::min<std::int64_t>(d - e, 4'000));
    }
};

// Where a tap or shared-ring source lies against the device input: device frame = source frame +
// inputLookbackFrames, valid for one capture generation.
struct SpeakerCaptureHandoffTimeline {
    UUID generation;
    std::uint32_t inputLookbackFrames = 0;

    // The device frame of a source frame; none when it would not fit in 64 bits.
    std::optional<std::uint64_t> deviceFrame(std::uint64_t sourceFrame) const {
        if (sourceFrame > std::numeric_limits<std::uint64_t>::max() - inputLookbackFrames) return std::nullopt;
        return sourceFrame + inputLookbackFrames;
    }
};

} // namespace jorvale
