#pragma once
// Faults a test can tell the network layer to raise where the system would: a listener's accept attempts
// fail with the given errors before the socket is asked for a connection.
//
// 1. failAccepts(error, count): `count` accept attempts of the listener built with these faults end with
//    `error` at once, as the kernel reports a lack of descriptors or a broken listening socket; an accept
//    already waiting for a connection is woken to meet the first of them. passAccepts(count) lets that many
//    attempts go to the socket first. Both queue up in call order.
// 2. attempts() are the times (steady clock) at which a listener took a fault, oldest first; acceptAttempts()
//    counts every attempt that asked.
// 3. Errors are the socket layer's own codes (asio::error, or a value in asio::error::get_system_category()),
//    as a real accept would report them.
// 4. Thread-safe; a listener reads it on its network strand.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace jorvale::platform {

class NetworkFaults {
public:
    void failAccepts(std::error_code error, std::size_t count = 1) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < count; ++i) accepts_.push_back(error);
            wake = wake_;
        }
        if (wake) wake();
    }

    // Set by the listener when it starts: wakes its waiting accept.
    void setWake(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    void passAccepts(std::size_t count) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) accepts_.push_back(std::nullopt);
    }

    // The error of this accept attempt, if one is due (the listener asks before every attempt).
    std::optional<std::error_code> takeAcceptFault() {
        std::lock_guard lock(mutex_);
        ++acceptAttempts_;
        if (accepts_.empty()) return std::nullopt;
        std::optional<std::error_code> error = accepts_.front();
        accepts_.pop_front();
        if (error) attempts_.push_back(std::chrono::steady_clock::now());
        return error;
    }

    std::size_t pendingAcceptFaults() const {
        std::lock_guard lock(mutex_);
        return accepts_.size();
    }

    // Every accept attempt that asked, faulted or not.
    std::size_t acceptAttempts() const {
        std::lock_guard lock(mutex_);
        return acceptAttempts_;
    }

    std::vector<std::chrono::steady_clock::time_point> attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::error_code>> accepts_;
    std::vector<std::chrono::steady_clock::time_point> attempts_;
    std::size_t acceptAttempts_ = 0;
    std::function<void()> wake_;
};

} // namespace jorvale::platform
