#pragma once
// A cancellable sleep on a strict timer, for the waits that capture reads return.
//
// 1. One sleep at a time: the owner sleeps from one task. sleep() may be awaited from any executor.
// 2. Strict, zero leeway: a wake before the deadline re-arms the timer instead of resuming.
// 3. The first cancelled sleep ends promptly with CancellationError and retires the timer: every later
//    sleep ends at once with CancellationError, without waiting.

#include <atomic>
#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/SerialQueue.h"

namespace jorvale {

class SpeakerCaptureWakeTimer {
public:
    static constexpr const char* kQueueLabel = "com.jorvale.speaker.capture-wakeup";

    explicit SpeakerCaptureWakeTimer(const asio::any_io_executor& executor);
    ~SpeakerCaptureWakeTimer();
    SpeakerCaptureWakeTimer(const SpeakerCaptureWakeTimer&) = delete;
    SpeakerCaptureWakeTimer& operator=(const SpeakerCaptureWakeTimer&) = delete;

    asio::awaitable<void> sleep(Duration duration);
    bool cancelled() const { return cancelled_.load(); }

private:
    platform::SerialQueue queue_;
    asio::steady_timer timer_;
    std::atomic<bool> cancelled_{false};
};

} // namespace jorvale
