#pragma once
// Which decoded microphone audio may reach the virtual microphone output: only packets of the one session
// that the runtime accepts media from, and only of the epoch the output plays. The same session test lets the
// speaker's playback reports go straight to the sender.
//
// 1. The runtime sets it on its main executor after every change of its state; the session's audio and
//    speaker report callbacks read it on the session's own executor. Lock-free: two atomics, no allocation.
// 2. A session is named by its address, compared and never dereferenced here.

#include <atomic>
#include <cstdint>
#include <optional>

namespace jorvale {

class MicrophoneAudioGate {
public:
    // The session whose media is accepted (none: no session) and the epoch the output plays (none: none).
    void set(const void* session, std::optional<std::uint64_t> epoch) {
        epoch_.store(epoch.value_or(0), std::memory_order_release);
        session_.store(session, std::memory_order_release);
    }

    // Whether media is accepted from `session` at all, whatever the output plays.
    bool acceptsSession(const void* session) const {
        return session != nullptr && session_.load(std::memory_order_acquire) == session;
    }

    bool admits(const void* session, std::uint64_t epoch) const {
        if (session == nullptr || session_.load(std::memory_order_acquire) != session) return false;
        const std::uint64_t playing = epoch_.load(std::memory_order_acquire);
        return playing != 0 && playing == epoch;
    }

private:
    std::atomic<const void*> session_{nullptr};
    std::atomic<std::uint64_t> epoch_{0};
};

} // namespace jorvale
