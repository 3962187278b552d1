#pragma once
// Ten-band spectrum of the audio that currently flows, for the spectrum view.
//
// 1. PCM enters only through AudioWaveformMonitor::record (ingest), on the threads that deliver
//    audio; it is refused at once while nobody subscribes.
// 2. subscribe/unsubscribe and the reads run on the main thread. The first subscriber starts a
//    34 ms analysis cadence on the monitor's own worker thread, sleeping on the tick clock its owner
//    passes (the system uptime by default); the last one stops it and bumps the generation, so a tick
//    still queued from the old cadence does nothing.
// 3. All state is under one mutex, held only to copy at most 1,024 frames; the FFT runs outside it
//    on the cadence's own buffers. An analysis is published only when neither the generation nor the
//    revision (mode change, epoch change, format change) moved meanwhile.
// 4. Destroying the monitor stops the cadence and joins the worker before anything else goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/Pipeline/AudioMonitorChannel.h"
#include "Shared/Pipeline/AudioSpectrumAnalyzer.h"
#include "Shared/Pipeline/AudioSpectrumFrame.h"
#include "Shared/Pipeline/AudioSpectrumWindow.h"

namespace jorvale {

class AudioSpectrumMonitor final {
public:
    struct Dependencies {
        // Monotonic uptime in nanoseconds (the clock the intake's `now` comes from).
        std::function<std::uint64_t()> uptimeNanoseconds;
        // The clock the analysis cadence sleeps on; the system uptime when null.
        platform::Clock* tickClock = nullptr;
        static Dependencies live();
    };

    static constexpr Duration kTickInterval = Duration::milliseconds(34);

    static constexpr std::uint64_t kAudibleWindowNS = 150'000'000;
    static constexpr float kAudiblePeak = 0.018f;

    explicit AudioSpectrumMonitor(Dependencies dependencies = Dependencies::live());
    ~AudioSpectrumMonitor();
    AudioSpectrumMonitor(const AudioSpectrumMonitor&) = delete;
    AudioSpectrumMonitor& operator=(const AudioSpectrumMonitor&) = delete;

    void subscribe(const UUID& id, AudioUseMode mode);
    void unsubscribe(const UUID& id);
    // Forgets the window of a finished stream epoch. Any thread.
    void clear(std::uint64_t epoch);

    // One interleaved block of a stream; `frame` is its first frame's index on the stream,
    // `peak` its peak estimate and `nowNS` the uptime when it was recorded.
    void ingest(std::span<const float> samples, AudioMonitorChannel channel, std::uint64_t epoch,
                std::uint32_t rateHz, int channels, std::uint64_t frame, float peak, std::uint64_t nowNS);

    AudioSpectrumFrame frame() const;
    int analysisCount() const;

    // Copies of the state the analysis works from: the window of one stream, and the revision that
    // moves on every mode, epoch or format change. Any thread.
    AudioSpectrumWindow window(AudioMonitorChannel channel) const;
    std::uint64_t revision() const;

private:
    struct State {
        AudioSpectrumWindow microphone;
        AudioSpectrumWindow speaker;
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        AudioUseMode mode = AudioUseMode::duplex;
        AudioSpectrumFrame frame;
        int analysisCount = 0;

        AudioSpectrumWindow& window(AudioMonitorChannel channel) {
            return channel == AudioMonitorChannel::microphone ? microphone : speaker;
        }
    };

    struct SpectrumConsumer {
        std::unique_ptr<AudioSpectrumAnalyzer> analyzer;  // made on first use
        std::vector<float> window = std::vector<float>(AudioSpectrumWindow::kFrames * 2, 0.0f);
    };

    void analyze(std::uint64_t generation, SpectrumConsumer& consumer);
    // The analysis cadence of one generation, on the worker until it is cancelled.
    asio::awaitable<void> ticks(std::uint64_t generation);

    Dependencies dependencies_;
    mutable std::mutex mutex_;
    State state_;
    std::atomic<bool> acceptingPCM_{false};

    asio::io_context worker_;
    asio::executor_work_guard<asio::io_context::executor_type> workerGuard_;
    std::thread workerThread_;

    std::unordered_set<UUID> clients_;
    struct Cadence;                    // the running cadence's task (kept out of this header, which Qt views include)
    std::unique_ptr<Cadence> cadence_;  // while somebody subscribes
};

} // namespace jorvale
