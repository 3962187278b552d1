// The real-time code of a bridge lane (BridgeLane.h): the ring's controller, its consumer, the audio
// server's IO proc and PipeWire's process callback and stream events.

#include "Platform/PipeWireBridge/BridgeLane.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace jorvale::platform::pipewire {
namespace {

constexpr double kMostCorrection = 300e-6; // the most the controller below moves the resampler's rate

// The resampler of the rate match takes over from PipeWire's pass-through at the stream's first cycle, while
// the ring still primes: switching it on moves once as many frames as its filter delays, and that must not
// come out of a primed ring (it would sit that much below its target from then on, and a single late device
// burst would run it dry).
void applyRate(Lane& lane) {
    lane.rate.store(lane.applied, std::memory_order_relaxed);
    if (spa_io_rate_match* match = lane.rateMatch.load(std::memory_order_acquire)) {
        // The resampler makes `rate` times as many output frames of each input frame: a full ring wants
        // fewer frames from the sink's resampler and more of the ring's frames taken by the source's.
        match->rate = 1.0 / lane.applied;
        SPA_FLAG_SET(match->flags, SPA_IO_RATE_MATCH_FLAG_ACTIVE);
    }
}

// The controller that steers PipeWire's resampler so the ring stays at its target: the fill is smoothed over
// about half a second of cycles and the rate is corrected in proportion to the smoothed error (a second of
// audio off target is 0.5 % faster or slower), within 300 ppm: more than two audio clocks commonly
// differ by, and little enough that what the desktop records or plays keeps its pitch (a 1 kHz tone stays
// within 0.3 Hz) while a ring that a stalled graph left a few cycles too full drains back in a minute or
// two. A ring that fills up makes the source consume faster and the sink deliver slower.
void steer(Lane& lane, std::uint32_t filled) {
    lane.fill.store(filled, std::memory_order_relaxed);
    if (!lane.primed.load(std::memory_order_relaxed)) {
        lane.average = -1; // the ring is filling up: nothing to steer yet
        applyRate(lane);
        return;
    }
    const double target = lane.target();
    lane.average = lane.average < 0 ? filled : lane.average + (filled - lane.average) * 0.02;
    const double error = (lane.average - target) / 48000.0; // seconds of audio off target
    const double correction = std::clamp(1.0 + error * 0.5, 1.0 - kMostCorrection, 1.0 + kMostCorrection);
    // Each change of the resampler's rate costs a small step in the phase of what it makes, so the rate in
    // force changes seldom: only when the ring is more than a device cycle (and at least a default one: a
    // device of short cycles feeds a graph of short cycles, whose wake-ups on a busy machine swing the
    // smoothed fill by more than one of them) off target, or when the ring has come back past the target
    // under a correction (in steps of 100 ppm). Two clocks that agree never change it; one that drifts by
    // 100 ppm changes it every few minutes.
    const double off = lane.average - target;
    const bool overshot = (lane.applied > 1.0 && off < 0) || (lane.applied < 1.0 && off > 0);
    const std::uint32_t tolerated = std::max(lane.deviceCycle.load(std::memory_order_relaxed), kDefaultDeviceCycleFrames);
    if (std::fabs(off) > tolerated || overshot) {
        lane.applied = std::round(correction * 1e4) / 1e4;
    }
    applyRate(lane);
}

// Consumer side of a ring: `n` frames into `out` (`stride` floats per frame, the ring's channels first),
// priming to the target after a start or a run dry, silence where nothing is there.
void consume(Lane& lane, float* out, std::uint32_t n, std::uint32_t stride, bool counts) {
    if (lane.flush.exchange(false, std::memory_order_acq_rel)) {
        lane.ring.skip(lane.ring.available());
        lane.primed.store(false, std::memory_order_relaxed);
    }
    const std::uint32_t filled = lane.ring.available();
    if (!lane.primed.load(std::memory_order_relaxed)) {
        if (filled < lane.target()) {
            std::memset(out, 0, sizeof(float) * n * stride);
            return;
        }
        // Start at the target: what a device burst brought beyond it would only be latency.
        lane.ring.skip(filled - lane.target());
        lane.primed.store(true, std::memory_order_relaxed);
    }
    if (counts) {
        const std::int64_t headroom = static_cast<std::int64_t>(lane.ring.available()) - n;
        if (headroom < lane.lowestHeadroom.load(std::memory_order_relaxed)) {
            lane.lowestHeadroom.store(headroom, std::memory_order_relaxed);
        }
    }
    std::uint32_t got = 0;
    if (stride == lane.channels) {
        got = lane.ring.read(out, n);
    } else {
        got = lane.ring.read(lane.scratch.data(), std::min<std::uint32_t>(n, kLaneRingFrames));
        for (std::uint32_t i = 0; i < got; ++i) {
            for (std::uint32_t c = 0; c < stride; ++c) {
                out[i * stride + c] = lane.scratch[i * lane.channels + std::min(c, lane.channels - 1)];
            }
        }
    }
    if (got < n) {
        std::memset(out + static_cast<std::size_t>(got) * stride, 0, sizeof(float) * (n - got) * stride);
        if (counts) {
            lane.inserted.fetch_add(n - got, std::memory_order_relaxed);
            lane.runsDry.fetch_add(1, std::memory_order_relaxed);
            // Late wake-ups: prime again with more slack.
            const std::uint32_t step = lane.deviceCycle.load(std::memory_order_relaxed) / 2;
            const std::uint32_t most = std::max(8 * step, 4 * kDefaultDeviceCycleFrames);
            lane.margin.store(std::min(lane.margin.load(std::memory_order_relaxed) + step, most),
                              std::memory_order_relaxed);
        }
        lane.primed.store(false, std::memory_order_relaxed);
    }
}

// The device's timeline at a cycle of `n` frames stamped `time` (the input's time for the microphone, the
// output's for the speaker): a cycle that starts past where the last one ended leaves out what lies between,
// which the ring never sees (the audio server skipped cycles it woke too late for, or this proc missed them).
void followTimeline(Lane& lane, const AudioTimeStamp* time, std::uint32_t n) {
    if (time == nullptr || (time->mFlags & kAudioTimeStampSampleTimeValid) == 0) {
        return;
    }
    if (lane.nextSampleTime >= 0 && time->mSampleTime > lane.nextSampleTime) {
        lane.skipped.fetch_add(static_cast<std::uint64_t>(time->mSampleTime - lane.nextSampleTime),
                               std::memory_order_relaxed);
    }
    lane.nextSampleTime = time->mSampleTime + n;
}

} // namespace

OSStatus laneIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                    AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
    auto& lane = *static_cast<Lane*>(data);
    const bool running = lane.streaming.load(std::memory_order_acquire);
    if (lane.toDesktop) {
        if (in == nullptr || in->mNumberBuffers == 0 || in->mBuffers[0].mData == nullptr) {
            return 0;
        }
        const AudioBuffer& b = in->mBuffers[0];
        const std::uint32_t ch = b.mNumberChannels;
        if (ch == 0 || ch > kLaneMaxChannels) {
            return 0;
        }
        const std::uint32_t n = std::min<std::uint32_t>(b.mDataByteSize / (4 * ch), kLaneRingFrames);
        if (n > 0) {
            lane.deviceCycle.store(n, std::memory_order_relaxed);
        }
        followTimeline(lane, inputTime, n);
        if (!running) {
            return 0;
        }
        const auto* src = static_cast<const float*>(b.mData);
        for (std::uint32_t i = 0; i < n; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < ch; ++c) {
                sum += src[i * ch + c];
            }
            lane.scratch[i] = sum / static_cast<float>(ch);
        }
        const std::uint32_t stored = lane.ring.write(lane.scratch.data(), n);
        lane.dropped.fetch_add(n - stored, std::memory_order_relaxed);
        // The data thread learns whether the stream drives when woken: led, the graph's own cycles say so.
        const std::uint32_t processed = lane.processed.load(std::memory_order_relaxed);
        const bool led = !lane.driving.load(std::memory_order_relaxed) && processed != lane.processedAtLastWake;
        lane.processedAtLastWake = processed;
        if (lane.wakeFd >= 0 && !led) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(lane.wakeFd, &one, sizeof one);
        }
        return 0;
    }
    if (out == nullptr || out->mNumberBuffers == 0 || out->mBuffers[0].mData == nullptr) {
        return 0;
    }
    AudioBuffer& b = out->mBuffers[0];
    const std::uint32_t ch = b.mNumberChannels;
    if (ch == 0 || ch > kLaneMaxChannels) {
        return 0;
    }
    const std::uint32_t n = b.mDataByteSize / (4 * ch);
    if (n > 0) {
        lane.deviceCycle.store(std::min(n, kLaneRingFrames / 4), std::memory_order_relaxed);
    }
    followTimeline(lane, outputTime, n);
    auto* dst = static_cast<float*>(b.mData);
    if (!running) {
        std::memset(dst, 0, sizeof(float) * n * ch);
        lane.primed.store(false, std::memory_order_relaxed);
        return 0;
    }
    consume(lane, dst, n, ch, true);
    return 0;
}

namespace {

// A cycle of the graph the source drives: the oldest quantum of the ring. A backlog of more than three
// device cycles or quanta beyond this cycle's (the data thread or the graph held still) is dropped, so the
// delay cannot grow for good.
void drive(Lane& lane, float* out, std::uint32_t n) {
    if (lane.flush.exchange(false, std::memory_order_acq_rel)) {
        lane.ring.skip(lane.ring.available());
        lane.primed.store(false, std::memory_order_relaxed);
    }
    if (spa_io_rate_match* match = lane.rateMatch.load(std::memory_order_acquire)) {
        match->rate = 1.0; // one clock: nothing to match
        SPA_FLAG_CLEAR(match->flags, SPA_IO_RATE_MATCH_FLAG_ACTIVE);
    }
    lane.applied = 1.0;
    lane.average = -1;
    lane.rate.store(1.0, std::memory_order_relaxed);
    const std::uint32_t filled = lane.ring.available();
    lane.fill.store(filled, std::memory_order_relaxed);
    const std::uint32_t burst = lane.deviceCycle.load(std::memory_order_relaxed);
    if (filled > n + 3 * std::max(burst, n)) {
        const std::uint32_t extra = filled - n;
        lane.ring.skip(extra);
        if (lane.primed.load(std::memory_order_relaxed)) {
            lane.dropped.fetch_add(extra, std::memory_order_relaxed); // not what piled up before the graph ran
        }
    }
    const std::uint32_t got = lane.ring.read(out, n);
    if (got < n) {
        std::memset(out + got, 0, sizeof(float) * (n - got));
        // Cycles before the first whole quantum (PipeWire starts the graph as the stream starts) are
        // the start's silence, not a gap.
        if (lane.primed.load(std::memory_order_relaxed)) {
            lane.inserted.fetch_add(n - got, std::memory_order_relaxed);
            lane.runsDry.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        lane.primed.store(true, std::memory_order_relaxed);
    }
}

// PipeWire's side of a lane, on its data thread.
void onProcess(void* data) {
    auto& lane = *static_cast<Lane*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(lane.stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& d = buffer->buffer->datas[0];
    if (d.data == nullptr) {
        pw_stream_queue_buffer(lane.stream, buffer);
        return;
    }
    const std::uint32_t stride = sizeof(float) * lane.channels;
    if (lane.toDesktop) {
        std::uint32_t n = d.maxsize / stride;
        if (buffer->requested != 0) {
            n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(buffer->requested));
        } else if (spa_io_rate_match* match = lane.rateMatch.load(std::memory_order_acquire); match && match->size) {
            n = std::min(n, match->size);
        } else {
            n = std::min(n, lane.quantum.load(std::memory_order_relaxed));
        }
        lane.quantum.store(n, std::memory_order_relaxed);
        lane.processed.fetch_add(1, std::memory_order_relaxed);
        const bool driving = pw_stream_is_driving(lane.stream);
        lane.driving.store(driving, std::memory_order_relaxed);
        if (driving) {
            drive(lane, static_cast<float*>(d.data), n);
        } else {
            const std::uint32_t filled = lane.ring.available();
            consume(lane, static_cast<float*>(d.data), n, lane.channels, true);
            steer(lane, filled);
        }
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = n * stride;
    } else {
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - std::min(d.chunk->offset, d.maxsize));
        const std::uint32_t n = size / stride;
        if (n > 0) {
            lane.quantum.store(n, std::memory_order_relaxed);
        }
        const auto* src = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
        const std::uint32_t stored = lane.ring.write(src, n);
        lane.dropped.fetch_add(n - stored, std::memory_order_relaxed);
        // Measured where the device side primes it: at the top of the swing.
        steer(lane, lane.ring.available());
    }
    pw_stream_queue_buffer(lane.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto& lane = *static_cast<Lane*>(data);
    const bool running = state == PW_STREAM_STATE_STREAMING;
    if (running && !lane.streaming.load()) {
        lane.flush.store(true, std::memory_order_release);
    }
    lane.streaming.store(running, std::memory_order_release);
}

void onIOChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto& lane = *static_cast<Lane*>(data);
    if (id == SPA_IO_RateMatch) {
        lane.rateMatch.store(size >= sizeof(spa_io_rate_match) ? static_cast<spa_io_rate_match*>(area) : nullptr,
                             std::memory_order_release);
    }
}

// A cycle of the graph the source drives when the ring holds a quantum, and the next one a quantum later
// while it still does (data thread).
void paceCycles(Lane& lane) {
    if (lane.stream == nullptr) {
        return;
    }
    const bool driving = pw_stream_is_driving(lane.stream);
    lane.driving.store(driving, std::memory_order_relaxed);
    const std::uint32_t quantum = lane.quantum.load(std::memory_order_relaxed);
    if (!driving || quantum == 0 || lane.ring.available() < quantum) {
        return;
    }
    pw_stream_trigger_process(lane.stream);
    if (lane.pace != nullptr && lane.ring.available() >= quantum && lane.streamRate > 0) {
        const auto ns = static_cast<long>(1e9 * quantum / lane.streamRate);
        timespec in{ns / 1000000000L, ns % 1000000000L};
        pw_loop_update_timer(lane.dataLoop, lane.pace, &in, nullptr, false);
    }
}

} // namespace

void laneWake(void* data, int fd, std::uint32_t) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);
    paceCycles(*static_cast<Lane*>(data));
}

void lanePace(void* data, std::uint64_t) { paceCycles(*static_cast<Lane*>(data)); }

const pw_stream_events kLaneStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.io_changed = onIOChanged;
    e.process = onProcess;
    return e;
}();

} // namespace jorvale::platform::pipewire
