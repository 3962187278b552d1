/*
 * Keeps a rolling window of PCM for each stream and, while there are subscribers, turns the
 * audible one into a spectrum frame on a worker thread. ingest fills a ring, ticks wakes at a
 * steady pace and calls analyze, and analyze picks the source, copies its ring, runs the FFT and
 * stores the result that frame returns. The generation marks a whole cadence as stale, the
 * revision a single result. clients_ and cadence_ are outside the mutex, so subscribe and
 * unsubscribe must stay on one thread.
 */
#include "Shared/Pipeline/AudioSpectrumMonitor.h"

#include <limits>

#include <pthread.h>

#include "Platform/Foundation/Task.h"

namespace jorvale {

struct AudioSpectrumMonitor::Cadence {
    platform::Task<void> task;
};

AudioSpectrumMonitor::Dependencies AudioSpectrumMonitor::Dependencies::live() {
    return Dependencies{[] {
        const auto now = platform::SystemUptimeClock::shared().now().sinceOrigin().toNanoseconds();
        // A negative reading becomes 0; cast directly it would turn into a huge unsigned time.
        return static_cast<std::uint64_t>(now < 0 ? 0 : now);
    }, &platform::SystemUptimeClock::shared()};
}

// The work guard keeps run() from returning while no cadence is queued. The thread is started
// after worker_ and the guard exist, because it uses the context at once.
AudioSpectrumMonitor::AudioSpectrumMonitor(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      workerGuard_(asio::make_work_guard(worker_)),
      workerThread_([this] {
          pthread_setname_np(pthread_self(), "com.kelvane.spe");
          worker_.run();
      }) {}

AudioSpectrumMonitor::~AudioSpectrumMonitor() {
    acceptingPCM_.store(false);
    if (cadence_) {
        cadence_->task.cancel();
    }
    // The worker ends by itself once the cancelled cadence has ended.
    workerGuard_.reset();
    workerThread_.join();
}

// The newest mode applies to all subscribers, and subscribing the same id again counts once.
void AudioSpectrumMonitor::subscribe(const UUID& id, AudioUseMode mode) {
    clients_.insert(id);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (mode != state_.mode) {
            state_.mode = mode;
            // Audio gathered before the mode change is dropped, and the revision step makes an FFT
            // already under way discard its result.
            state_.microphone.resetPosition();
            state_.speaker.resetPosition();
            ++state_.revision;
            state_.frame = AudioSpectrumFrame::quiet();
        }
        generation = state_.generation;
    }
    if (cadence_) {
        return;
    }
    acceptingPCM_.store(true);
    cadence_ = std::make_unique<Cadence>(Cadence{platform::Task<void>::start(worker_.get_executor(), ticks(generation))});
}

void AudioSpectrumMonitor::unsubscribe(const UUID& id) {
    if (clients_.erase(id) == 0 || !clients_.empty()) {
        return;
    }
    // The flag falls before the lock is taken. ingest tests it again under the lock, so no block
    // can refill the windows after the reset below.
    acceptingPCM_.store(false);
    {
        std::lock_guard lock(mutex_);
        ++state_.generation;
        state_.microphone.resetPosition();
        state_.speaker.resetPosition();
        state_.frame = AudioSpectrumFrame::quiet();
    }
    // The cancellation reaches the cadence on the worker; a tick already under way finds the generation moved.
    if (cadence_) {
        cadence_->task.cancel();
        cadence_.reset();
    }
}

asio::awaitable<void> AudioSpectrumMonitor::ticks(std::uint64_t generation) {
    platform::Clock& clock = dependencies_.tickClock ? *dependencies_.tickClock : platform::SystemUptimeClock::shared();
    // Lives in the coroutine, so one cadence reuses its analyzer and copy buffer, and no other
    // thread touches them.
    SpectrumConsumer consumer;
    Instant at = clock.now();
    for (;;) {
        // Ends with CancellationError once the cadence is cancelled.
        co_await clock.sleepUntil(at);
        analyze(generation, consumer);
        // Fixed cadence; a tick that ran late does not make the next ones late.
        at = at + kTickInterval;
        const Instant now = clock.now();
        // If the tick due at 0 ms ends at 50 ms, the one due at 34 ms is moved to 50 ms and runs
        // at once; ticks missed in a long stall are skipped, not run in a burst.
        if (at < now) {
            at = now;
        }
    }
}

void AudioSpectrumMonitor::clear(std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    bool cleared = false;
    // A window that holds no epoch, or another one, is left alone; clearing an unknown epoch
    // changes nothing.
    if (state_.microphone.epoch == epoch) {
        state_.microphone.clear();
        cleared = true;
    }
    if (state_.speaker.epoch == epoch) {
        state_.speaker.clear();
        cleared = true;
    }
    if (cleared) {
        ++state_.revision;
        state_.frame = AudioSpectrumFrame::quiet();
    }
}

void AudioSpectrumMonitor::ingest(std::span<const float> samples, AudioMonitorChannel channel, std::uint64_t epoch,
                                  std::uint32_t rateHz, int channels, std::uint64_t frame, float peak,
                                  std::uint64_t nowNS) {
    // Cheap test without the lock, so audio threads do not contend for the mutex while nobody
    // subscribes.
    if (!acceptingPCM_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (!acceptingPCM_.load()) {
        return;
    }
    AudioSpectrumWindow& window = state_.window(channel);
    // A malformed block, such as an odd number of samples for stereo, is dropped before it can
    // touch the window.
    if ((channels != 1 && channels != 2) || rateHz == 0 || samples.size() < static_cast<std::size_t>(channels) ||
        samples.size() % static_cast<std::size_t>(channels) != 0) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(channels);
    const std::uint64_t frames = samples.size() / stride;
    // A late block of a retired epoch would otherwise displace the stream that followed it. The
    // second test keeps frame + frames from overflowing.
    if (window.hasRetired(epoch) || frame > std::numeric_limits<std::uint64_t>::max() - frames) {
        return;
    }
    bool reset = false;
    if (!window.epoch || *window.epoch != epoch) {
        window.clear();
        reset = true;
    } else if (window.rate != rateHz || window.channels != channels) {
        // Stored frames are laid out for the old channel count and rate, so they cannot be mixed
        // with the new format. The block is taken whatever its frame index.
        window.lastAudible.reset();
        window.cursor = 0;
        window.count = 0;
        reset = true;
    } else if (window.nextFrame && frame < *window.nextFrame) {
        return;  // late or overlapping audio
    } else if (!window.nextFrame || frame > *window.nextFrame) {
        // After a gap or a position reset the ring starts again, so an analysis covers only
        // contiguous frames. The last audible time stays, and the frame on show is not reset.
        window.cursor = 0;
        window.count = 0;
    }
    window.epoch = epoch;
    window.rate = rateHz;
    window.channels = channels;
    window.nextFrame = frame + frames;
    if (peak > kAudiblePeak) {
        window.lastAudible = nowNS;
    }

    constexpr std::size_t ring = AudioSpectrumWindow::kFrames;
    std::size_t start = window.cursor;
    std::size_t copied = static_cast<std::size_t>(frames);
    std::size_t sourceFrame = 0;
    // A block that covers the ring replaces it: of 1,500 frames the first 476 are skipped and the
    // last 1,024 fill slots 0 to 1,023.
    if (frames > ring - 1) {
        start = 0;
        copied = ring;
        sourceFrame = static_cast<std::size_t>(frames) - ring;
    }
    for (std::size_t i = 0; i < copied; ++i) {
        const std::size_t slot = (start + i) % ring;
        for (std::size_t c = 0; c < stride; ++c) {
            window.storage[slot * stride + c] = samples[(sourceFrame + i) * stride + c];
        }
    }
    // With the cursor at 1,000, a block of 100 frames fills slots 1,000 to 1,023 and then 0 to 75,
    // leaving the cursor at 76.
    window.cursor = (start + copied) % ring;
    window.count = std::min<std::size_t>(window.count + static_cast<std::size_t>(frames), ring);

    if (reset) {
        ++state_.revision;
        state_.frame = AudioSpectrumFrame::quiet();
    }
}

void AudioSpectrumMonitor::analyze(std::uint64_t generation, SpectrumConsumer& consumer) {
    std::unique_lock lock(mutex_);
    if (!acceptingPCM_.load() || generation != state_.generation) {
        return;
    }
    const std::uint64_t now = dependencies_.uptimeNanoseconds();
    const auto audible = [now](const AudioSpectrumWindow& window) {
        // The order test comes before the subtraction, which would wrap for a time later than now.
        return window.lastAudible && now >= *window.lastAudible && now - *window.lastAudible < kAudibleWindowNS;
    };
    AudioSpectrumSource source = AudioSpectrumSource::quiet;
    switch (state_.mode.value()) {
    case AudioUseMode::microphone:
        if (audible(state_.microphone)) source = AudioSpectrumSource::microphone;
        break;
    case AudioUseMode::speaker:
        if (audible(state_.speaker)) source = AudioSpectrumSource::speaker;
        break;
    case AudioUseMode::duplex:
        // The microphone wins when both streams are audible.
        if (audible(state_.microphone)) {
            source = AudioSpectrumSource::microphone;
        } else if (audible(state_.speaker)) {
            source = AudioSpectrumSource::speaker;
        }
        break;
    }
    if (source == AudioSpectrumSource::quiet) {
        state_.frame = AudioSpectrumFrame::quiet();
        return;
    }
    const AudioSpectrumWindow& window =
        source == AudioSpectrumSource::microphone ? state_.microphone : state_.speaker;
    const std::size_t stride = static_cast<std::size_t>(window.channels);
    if (window.count == AudioSpectrumWindow::kFrames && consumer.window.size() >= AudioSpectrumWindow::kFrames * stride) {
        std::size_t out = 0;
        // In a full ring the cursor points at the oldest frame, so copying from there to the end
        // and then from slot 0 puts the frames in time order.
        for (std::size_t slot = window.cursor; slot < AudioSpectrumWindow::kFrames; ++slot) {
            for (std::size_t c = 0; c < stride; ++c) consumer.window[out++] = window.storage[slot * stride + c];
        }
        for (std::size_t slot = 0; slot < window.cursor; ++slot) {
            for (std::size_t c = 0; c < stride; ++c) consumer.window[out++] = window.storage[slot * stride + c];
        }
        // Counts windows copied for analysis, including those whose result is later dropped.
        ++state_.analysisCount;
        // Taken before the unlock, since window refers to shared state that ingest may change
        // while the FFT runs.
        const std::uint64_t revision = state_.revision;
        const std::uint32_t rate = window.rate;
        const int channels = window.channels;
        lock.unlock();
        if (!acceptingPCM_.load()) {
            return;
        }
        if (!consumer.analyzer) {
            consumer.analyzer = std::make_unique<AudioSpectrumAnalyzer>();
        }
        std::vector<float> levels = consumer.analyzer->levels(
            std::span<const float>(consumer.window).first(AudioSpectrumWindow::kFrames * stride), rate, channels);
        lock.lock();
        if (state_.generation == generation && state_.revision == revision) {
            state_.frame = AudioSpectrumFrame{source, std::move(levels)};
        }
        return;
    }
    // The ring is still filling. A new source is shown with no levels yet; the same source keeps
    // its last levels.
    if (state_.frame.source != source) {
        state_.frame = AudioSpectrumFrame{source, {}};
    }
}

AudioSpectrumFrame AudioSpectrumMonitor::frame() const {
    std::lock_guard lock(mutex_);
    return state_.frame;
}

int AudioSpectrumMonitor::analysisCount() const {
    std::lock_guard lock(mutex_);
    return state_.analysisCount;
}

AudioSpectrumWindow AudioSpectrumMonitor::window(AudioMonitorChannel channel) const {
    std::lock_guard lock(mutex_);
    return channel == AudioMonitorChannel::microphone ? state_.microphone : state_.speaker;
}

std::uint64_t AudioSpectrumMonitor::revision() const {
    std::lock_guard lock(mutex_);
    return state_.revision;
}

} // namespace jorvale
