/*
 * Plays a scripted connection: setters store values under one mutex and the matching getters
 * return copies, so a test can change the connection between two polls of the code it exercises.
 * Cancelling raises a counter and leaves the state alone, which lets a test prove that some code
 * did not cancel. Starting it does nothing, so the state moves only through setState.
 */
#pragma once
// A session transport whose state, path and endpoint the test sets; it sends and receives nothing.

#include <mutex>

#include "Shared/Networking/SessionTransport.h"

namespace jorvale::testing {

class FakeSessionTransport final : public SessionTransport {
public:
    void setState(State state, std::optional<platform::NetworkError> error = std::nullopt) {
        std::lock_guard lock(mutex_);
        state_ = StateValue{state, std::move(error)};
    }
    void setPath(std::optional<platform::NetworkPath> path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    void setEndpoint(std::optional<platform::NetworkEndpoint> endpoint) {
        std::lock_guard lock(mutex_);
        endpoint_ = std::move(endpoint);
    }
    int cancelCount() const {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

    void start(asio::any_io_executor) override {}
    void cancel() override {
        std::lock_guard lock(mutex_);
        ++cancels_;
    }
    StateValue state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::optional<platform::NetworkPath> currentPath() const override {
        std::lock_guard lock(mutex_);
        return path_;
    }
    std::optional<platform::NetworkEndpoint> endpoint() const override {
        std::lock_guard lock(mutex_);
        return endpoint_;
    }
    // The completion is dropped without being called, so a coroutine that awaited it here would
    // not resume.
    void send(std::vector<std::uint8_t>, SendCompletion) override {}
    void receiveBytes(std::int64_t, ReceiveCompletion) override {}
    std::vector<std::uint8_t> pairingExporter() const override { return {}; }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    StateValue state_;
    std::optional<platform::NetworkPath> path_;
    std::optional<platform::NetworkEndpoint> endpoint_;
    int cancels_ = 0;
};

} // namespace jorvale::testing
